// A whole archive read through the library from memory: every block decoded,
// checked and handed out, as a program using the library would see it. Much
// faster than the extraction through files, so it reaches deep blocks.
#include <cstdint>
#include <cstdlib>

#include "qep/qep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qep::MemorySource source(data, size);
  qep::Reader reader(source);
  if (!reader.read_header().ok()) return 0;
  // Small blocks only, so each input stays quick.
  if (reader.info().block_size > (1u << 20)) return 0;
  if (!reader.reserve_memory().ok()) return 0;
  if (!reader.read_file_table().ok()) return 0;
  const qep::ArchiveInfo& info = reader.info();
  qep::Block block;
  for (;;) {
    const qep::Result r = reader.read_block(block);
    if (!r.ok()) break;
    for (const qep::Piece& p : block.pieces) {
      // Pieces always lie inside their file.
      if (p.file >= info.entries.size() ||
          uint64_t{p.offset} + p.length > info.entries[p.file].size) {
        std::abort();
      }
      volatile uint8_t touch = p.length > 0 ? p.data[p.length - 1] : 0;
      (void)touch;
    }
    if (block.input_ended) break;
  }
  return 0;
}
