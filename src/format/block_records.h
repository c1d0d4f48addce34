// In-memory description of the block in hand: its pieces (one per file part)
// and its sub-blocks (the units sorted and coded on their own).
#pragma once

#include <cstdint>
#include <vector>

#include "qep/result.h"

namespace qep {

struct FileInfo {
  uint32_t length = 0;           // bytes of the piece as taken from its file
  uint32_t buffered_length = 0;  // bytes it occupies in the block buffer
  uint32_t file_index = 0;       // index in the file table (wider than 8 bits in memory)
  uint8_t filter_mode = 0;       // x86 call/jump filter mode, 0..3
  uint8_t fixed_lines = 0;       // text with lines of nearly even length
  uint8_t call_marker = 7;
  uint8_t jump_marker = 7;
};

struct BlockInfo {
  uint32_t offset = 0;  // first byte of the sub-block, from the start of the block buffer
  uint32_t length = 0;
  uint8_t forward = 1;  // 0: sorted on the reversed bytes
};

}  // namespace qep

namespace qep {

// The block in hand. The tables' sizes are their capacities; piece_count and
// sub_block_count say how many records the current block uses.
struct BlockState {
  uint8_t* block_buffer = nullptr;
  uint32_t block_length = 0;
  uint32_t piece_count = 0;
  std::vector<FileInfo> file_info;
  uint32_t sub_block_count = 0;
  std::vector<BlockInfo> block_info;
};

// Enlarges the piece table by 16 records, never beyond file_count;
// `out_of_memory` ("file info") when it cannot grow.
Result grow_file_info(BlockState& block, uint32_t file_count);

// Appends a sub-block record, enlarging the table by 16 records when full;
// `out_of_memory` ("block info") when it cannot grow.
Result add_sub_block(BlockState& block, const BlockInfo& info);

}  // namespace qep
