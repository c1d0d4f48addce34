/*
 * Writes and reads back the archive's parameter header and its file table, and computes the check
 * value of a block's bytes. Each reader must take the fields in exactly the order its writer puts
 * them, since nothing in the stream labels them. The header passes through the bit layer and ends
 * on a byte boundary, so the table can follow on the byte streams beneath.
 */
#include "format/archive.h"

#include <new>
#include <string>
#include <utility>

#include "format/crc32.h"

namespace qep {

namespace {

// Reads a little-endian u32 a byte at a time from the archive.
inline uint32_t get_u32(ByteSource& in) {
  // Separate statements fix the order of the reads; within one expression the calls to get() could
  // run in any order.
  uint32_t v = in.get();
  v |= static_cast<uint32_t>(in.get()) << 8;
  v |= static_cast<uint32_t>(in.get()) << 16;
  v |= static_cast<uint32_t>(in.get()) << 24;
  return v;
}

}  // namespace

Result write_archive_header(BitWriter& bits, const ArchiveParams& p) {
  // The size field is 14 bits of 2048-byte units; anything else would spill
  // into the flags that follow.
  if (p.block_size % kBlockGranule != 0 || p.block_size > kMaxBlockSize) {
    return Result::failure(Status::internal, "block size not representable in the archive header");
  }
  const bool with_prep = !p.skip_preprocessing;
  bits.put_bits(p.block_size / kBlockGranule, 14);
  bits.put_bits(p.skip_preprocessing ? 1 : 0, 1);
  if (with_prep) {
    bits.put_bits(p.analysis ? 1 : 0, 1);
    bits.put_bits(p.sub_block_table ? 1 : 0, 1);
  }
  bits.put_bits(p.skip_sort ? 1 : 0, 1);
  if (!p.skip_sort) bits.put_bits(p.reverse_order ? 1 : 0, 1);
  bits.put_bits(p.skip_coding ? 1 : 0, 1);
  if (with_prep) {
    bits.put_bits(p.call_filter ? 1 : 0, 1);
    bits.put_bits(p.line_flags ? 1 : 0, 1);
  }
  // The fields take 17 to 22 bits depending on the flags, so padding to a whole byte gives 3 bytes
  // in every case.
  bits.finish();
  return Result::success();
}

ArchiveParams read_archive_header(BitReader& bits) {
  ArchiveParams p;
  p.block_size = bits.get_bits(14) * kBlockGranule;
  p.skip_preprocessing = bits.get_bits(1) != 0;
  const bool with_prep = !p.skip_preprocessing;
  if (with_prep) {
    p.analysis = bits.get_bits(1) != 0;
    p.sub_block_table = bits.get_bits(1) != 0;
  }
  p.skip_sort = bits.get_bits(1) != 0;
  if (!p.skip_sort) p.reverse_order = bits.get_bits(1) != 0;
  p.skip_coding = bits.get_bits(1) != 0;
  if (with_prep) {
    p.call_filter = bits.get_bits(1) != 0;
    p.line_flags = bits.get_bits(1) != 0;
  }
  // Drops the padding, so that the next field read starts on a fresh byte.
  bits.reset();
  return p;
}

Result write_file_table(OutputBuffer& out, const FileTable& files) {
  // Names are checked in a pass of their own, so an empty one is refused before any of the table
  // is written.
  for (const FileEntry& e : files) {
    if (e.name.empty()) return Result::failure(Status::internal, "empty name in the file table");
  }
  for (const FileEntry& e : files) {
    for (char ch : e.name) out.put(static_cast<uint8_t>(ch));
    out.put(0);
    out.put_u32(e.size);
    out.put_u32(e.time1);
    out.put_u32(e.time2);
  }
  out.put(0);
  return Result::success();
}

Result read_file_table(ByteSource& in, FileTable& files, uint64_t& total_size) {
  const Result cut = Result::failure(Status::input_ended, "file table");
  files.clear();
  total_size = 0;
  try {
    std::string name;
    for (;;) {
      uint8_t byte = in.get();
      if (in.at_end()) return cut;
      if (byte == 0) return Result::success();
      name.clear();
      // Past the end every byte reads as 255, so only that value needs the check.
      do {
        name.push_back(static_cast<char>(byte));
        byte = in.get();
        if (byte == 255 && in.at_end()) return cut;
      } while (byte != 0);
      FileEntry e;
      e.name = std::move(name);
      e.size = get_u32(in);
      e.time1 = get_u32(in);
      e.time2 = get_u32(in);
      // The end state stays set once reached, so this one test covers all twelve bytes read above.
      if (in.at_end()) return cut;
      e.remaining = e.size;
      e.state = kNotFiltered;
      total_size += e.size;
      files.push_back(std::move(e));
    }
  } catch (const std::bad_alloc&) {
    return Result::failure(Status::out_of_memory, "file structure");
  }
}

uint32_t block_check_value(const uint8_t* data, size_t n) {
  // Complementing the untouched register 0xFFFFFFFF would give 0, so the value 1 needs its own
  // case.
  if (n == 0) return 1;
  return ~crc32_update(0xFFFFFFFFu, data, n);
}

}  // namespace qep
