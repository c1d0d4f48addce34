#include "codec/memory_plan.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace qep {

namespace {

constexpr uint64_t kBucketBytes = 65538 * 4;
constexpr uint64_t kSlack = 1040;

uint64_t area_unit(uint32_t block_size, bool analysis_off) {
  return analysis_off ? block_size : uint64_t{block_size} + block_size / 4;
}

template <typename T>
Result reserve_table(std::vector<T>& table, uint64_t records, const char* label) {
  try {
    table.resize(records);
  } catch (const std::bad_alloc&) {
    return Result::failure(Status::out_of_memory, label);
  }
  return Result::success();
}

// Reserves `count` elements on a large-page boundary. Large pages are not
// asked for: where the host backs a virtual machine's memory in small pages
// and takes back what it frees, a fresh large page costs several times more
// to fault in than the small pages it replaces, and saves no translation
// misses (measured: 0.3-0.4 s against 0.1 s of system time for a 16 MiB
// block, 10-18% of the run, the sorts no faster). A system that gives large
// pages unasked still can. Null when the memory cannot be had.
template <typename T>
LargeArray<T> reserve_large(uint64_t count) {
  void* p = ::operator new[](count * sizeof(T), std::align_val_t{kLargePage}, std::nothrow);
  if (p == nullptr) return nullptr;
  return LargeArray<T>(static_cast<T*>(p));
}

}  // namespace

uint64_t packing_area_bytes(uint32_t block_size, bool analysis_off) {
  return 8 * area_unit(block_size, analysis_off) + kSlack + kBucketBytes;
}

uint32_t shrink_block_size(uint32_t block_size) {
  uint32_t d = (block_size / 4 + 2048) / 2048 * 2048;
  return block_size > d ? block_size - d : 0;
}

Result reserve_packing_memory(PackingPlan& plan, BlockState& block, PackingMemory& mem) {
  for (;;) {
    mem.area_bytes = packing_area_bytes(plan.block_size, plan.analysis_off);
    mem.area = reserve_large<uint8_t>(mem.area_bytes);
    if (mem.area) break;
    uint32_t smaller = plan.shrink_on_low_memory ? shrink_block_size(plan.block_size) : 0;
    if (smaller == 0) return Result::failure(Status::out_of_memory, "block");
    plan.block_size = smaller;
  }
  const uint32_t s = plan.block_size;
  const uint64_t a = area_unit(s, plan.analysis_off);
  mem.unit = static_cast<uint32_t>(a);
  uint8_t* base = mem.area.get();
  mem.work = reinterpret_cast<uint32_t*>(base);
  mem.sort.work = mem.work;
  mem.sort.work_bytes = 8 * a + kSlack;
  mem.sort.buckets = reinterpret_cast<uint32_t*>(base + 8 * a + kSlack);
  block.block_buffer = base + 7 * a + kSlack;

  // Twice the files an average block is expected to hold, at most all of them.
  uint64_t per_block = (uint64_t{s} + 1) * plan.file_count / (plan.total_size + 1);
  uint64_t file_records = std::min<uint64_t>(plan.file_count, 2 * per_block);
  if (Result r = reserve_table(block.file_info, file_records, "file info"); !r.ok()) return r;
  if (Result r = reserve_table(block.block_info, a / 2048 + 1, "block info"); !r.ok()) return r;

  mem.memory_used = mem.area_bytes + block.file_info.size() * sizeof(FileInfo) +
                    block.block_info.size() * sizeof(BlockInfo);
  return Result::success();
}

uint32_t packing_slots(uint32_t threads) { return threads <= 1 ? 1 : threads + 1; }
uint32_t unpacking_slots(uint32_t threads) { return threads <= 1 ? 1 : threads + 2; }

uint64_t packing_memory_for(uint32_t block_size, bool analysis_off, uint32_t threads) {
  const uint64_t sub_block_table = (area_unit(block_size, analysis_off) / 2048 + 1) * sizeof(BlockInfo);
  uint64_t per_slot = packing_area_bytes(block_size, analysis_off) + sub_block_table;
  if (threads > 1) per_slot += kHeaderBytes + coded_block_bytes(block_size);
  return per_slot * packing_slots(threads);
}

uint64_t unpacking_memory_for(uint32_t s, uint32_t threads) {
  const uint64_t per_slot = uint64_t{s} * 5 + kSlack + 16 * sizeof(FileInfo) +
                            (uint64_t{s} / 2048 + 1) * sizeof(BlockInfo);
  return per_slot * unpacking_slots(threads);
}

Result reserve_unpacking_memory(uint32_t s, BlockState& block, UnpackingMemory& mem) {
  mem.block_buffer.reset(new (std::nothrow) uint8_t[s == 0 ? 1 : s]);
  if (!mem.block_buffer) return Result::failure(Status::out_of_memory, "input file");
  mem.vector = reserve_large<uint32_t>((uint64_t{s} * 4 + kSlack) / 4);
  if (!mem.vector) return Result::failure(Status::out_of_memory, "vector");
  block.block_buffer = mem.block_buffer.get();
  if (Result r = reserve_table(block.file_info, 16, "file info"); !r.ok()) return r;
  if (Result r = reserve_table(block.block_info, s / 2048 + 1, "block info"); !r.ok()) return r;
  mem.memory_used = uint64_t{s} * 5 + kSlack + block.file_info.size() * sizeof(FileInfo) +
                    block.block_info.size() * sizeof(BlockInfo);
  return Result::success();
}

}  // namespace qep
