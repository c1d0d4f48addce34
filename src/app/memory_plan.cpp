#include "app/memory_plan.h"

#include <new>

#include "app/platform.h"
#include "format/error.h"

namespace qep {

namespace {

constexpr uint64_t kBucketBytes = 65538 * 4;
constexpr uint64_t kSlack = 1040;

uint64_t area_unit(uint32_t block_size, bool analysis_off) {
  return analysis_off ? block_size : uint64_t{block_size} + block_size / 4;
}

template <typename T>
void reserve_table(std::vector<T>& table, uint64_t records, const char* label) {
  try {
    table.resize(records);
  } catch (const std::bad_alloc&) {
    throw FatalError(std::string("Not enough memory for ") + label + "\n");
  }
}

void report_memory(const Settings& settings, uint64_t used, std::FILE* report) {
  if (settings.verbosity > 0 && report != nullptr) {
    std::fprintf(report, "Memory used: %u kb\n", static_cast<unsigned>(used / 1024));
  }
}

}  // namespace

uint64_t packing_area_bytes(uint32_t block_size, bool analysis_off) {
  return 8 * area_unit(block_size, analysis_off) + kSlack + kBucketBytes;
}

uint32_t shrink_block_size(uint32_t block_size) {
  uint32_t d = (block_size / 4 + 2048) / 2048 * 2048;
  return block_size > d ? block_size - d : 0;
}

PackingMemory reserve_packing_memory(Settings& settings, uint32_t file_count, uint64_t total_size,
                                     BlockState& block, std::FILE* report) {
  const bool analysis_off = settings.analysis == TriState::off;
  PackingMemory mem;
  for (;;) {
    mem.area_bytes = packing_area_bytes(settings.block_size, analysis_off);
    mem.area.reset(new (std::nothrow) uint8_t[mem.area_bytes]);
    if (mem.area) break;
    uint32_t smaller = settings.shrink_on_low_memory ? shrink_block_size(settings.block_size) : 0;
    if (smaller == 0) throw FatalError("Not enough memory for block\n");
    settings.block_size = smaller;
  }
  advise_large_pages(mem.area.get(), mem.area_bytes);
  const uint32_t s = settings.block_size;
  const uint64_t a = area_unit(s, analysis_off);
  mem.unit = static_cast<uint32_t>(a);
  uint8_t* base = mem.area.get();
  mem.work = reinterpret_cast<uint32_t*>(base);
  mem.sort.work = mem.work;
  mem.sort.work_bytes = 8 * a + kSlack;
  mem.sort.buckets = reinterpret_cast<uint32_t*>(base + 8 * a + kSlack);
  block.block_buffer = base + 7 * a + kSlack;

  // Twice the files an average block is expected to hold, at most all of them.
  uint64_t per_block = (uint64_t{s} + 1) * file_count / (total_size + 1);
  uint64_t file_records = std::min<uint64_t>(file_count, 2 * per_block);
  reserve_table(block.file_info, file_records, "file info");
  reserve_table(block.block_info, a / 2048 + 1, "block info");

  mem.memory_used = mem.area_bytes + block.file_info.size() * sizeof(FileInfo) +
                    block.block_info.size() * sizeof(BlockInfo);
  report_memory(settings, mem.memory_used, report);
  return mem;
}

UnpackingMemory reserve_unpacking_memory(const Settings& settings, BlockState& block,
                                         std::FILE* report) {
  const uint32_t s = settings.block_size;
  UnpackingMemory mem;
  mem.block_buffer.reset(new (std::nothrow) uint8_t[s == 0 ? 1 : s]);
  if (!mem.block_buffer) throw FatalError("Not enough memory for input file\n");
  mem.vector.reset(new (std::nothrow) uint32_t[(uint64_t{s} * 4 + kSlack) / 4]);
  if (!mem.vector) throw FatalError("Not enough memory for vector\n");
  advise_large_pages(mem.vector.get(), uint64_t{s} * 4 + kSlack);
  block.block_buffer = mem.block_buffer.get();
  reserve_table(block.file_info, 16, "file info");
  reserve_table(block.block_info, s / 2048 + 1, "block info");
  mem.memory_used = uint64_t{s} * 5 + kSlack + block.file_info.size() * sizeof(FileInfo) +
                    block.block_info.size() * sizeof(BlockInfo);
  report_memory(settings, mem.memory_used, report);
  return mem;
}

}  // namespace qep
