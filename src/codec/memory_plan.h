// The working memory of each run, reserved once before the first block.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>

#include "bwt/block_sort.h"
#include "format/block_records.h"
#include "qep/result.h"

namespace qep {

// Big working areas start on a large-page boundary, so that large pages, where
// the system gives them unasked, cover them whole (the sorts walk them at random).
inline constexpr size_t kLargePage = size_t{1} << 21;
struct LargeFree {
  void operator()(void* p) const { ::operator delete[](p, std::align_val_t{kLargePage}); }
};
template <typename T>
using LargeArray = std::unique_ptr<T[], LargeFree>;

// Creation: one area of 8*A + 263192 bytes (A = S + S/4, or S with analysis
// off) holding the coder work area, the sort's second array, the block buffer
// and the bucket table at fixed distances from each other.
struct PackingMemory {
  LargeArray<uint8_t> area;
  uint64_t area_bytes = 0;
  uint32_t unit = 0;            // A
  uint32_t* work = nullptr;     // coder work area, 4*A + 1040 bytes
  SortArea sort;                // work .. bucket table
  uint64_t memory_used = 0;     // bytes reserved here, tables included
};

struct UnpackingMemory {
  std::unique_ptr<uint8_t[]> block_buffer;  // S bytes
  LargeArray<uint32_t> vector;             // 4*S + 1040 bytes
  uint64_t memory_used = 0;
};

// Area size for block size S: 8*A + 263192.
uint64_t packing_area_bytes(uint32_t block_size, bool analysis_off);

// The -mu shrink step: the next smaller block size to try, or 0 when none.
uint32_t shrink_block_size(uint32_t block_size);

// What decides the creation area.
struct PackingPlan {
  uint32_t block_size = 0;      // lowered here under shrink_on_low_memory
  bool analysis_off = false;    // -x-: no room for analysis growth
  bool shrink_on_low_memory = false;
  uint32_t file_count = 0;
  uint64_t total_size = 0;
};

// Reserves the creation area (lowering plan.block_size under
// shrink_on_low_memory until it can be had), points block.block_buffer into
// it and gives the piece and sub-block tables their first capacity.
// `out_of_memory` names "block", "file info" or "block info".
Result reserve_packing_memory(PackingPlan& plan, BlockState& block, PackingMemory& mem);

// Extraction: block buffer, inverse-sort vector, 16 piece records and
// S/2048 + 1 sub-block records; `out_of_memory` names "input file",
// "vector", "file info" or "block info".
Result reserve_unpacking_memory(uint32_t block_size, BlockState& block, UnpackingMemory& mem);

// Several threads: every block in flight has an area (or a buffer and a
// vector) of its own. One thread is the single area of a serial run;
// creation keeps one block more than its workers in flight (the one being
// formed or coded), extraction two (the one being decoded and the one in the
// caller's hands).
uint32_t packing_slots(uint32_t threads);
uint32_t unpacking_slots(uint32_t threads);

// Bytes a creation header holds per block in flight beside the area: the
// block header is written into it as the block is formed.
inline constexpr uint64_t kHeaderBytes = 32768;
// Room for one block coded ahead of the writer: what a block of random
// bytes sorted anyway (-i) codes to stays within it.
inline uint64_t coded_block_bytes(uint32_t block_size) {
  return uint64_t{block_size} + block_size / 8 + 65536;
}

// The whole creation plan for `threads`: the areas, the sub-block tables and
// (above one thread) the header buffers; the piece tables, a few bytes per
// file, come on top.
uint64_t packing_memory_for(uint32_t block_size, bool analysis_off, uint32_t threads);
// The whole extraction plan for `threads`, tables included: exactly what
// reserve_unpacking_memory reserves, once per block in flight.
uint64_t unpacking_memory_for(uint32_t block_size, uint32_t threads);

}  // namespace qep
