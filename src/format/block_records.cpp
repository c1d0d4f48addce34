#include "format/block_records.h"

#include <algorithm>
#include <new>

#include "format/error.h"

namespace qep {

void grow_file_info(BlockState& block, uint32_t file_count) {
  size_t capacity = block.file_info.size();
  size_t grown = std::min<size_t>(capacity + 16, file_count);
  if (grown <= capacity) throw FatalError("Not enough memory for file info\n");
  try {
    block.file_info.resize(grown);
  } catch (const std::bad_alloc&) {
    throw FatalError("Not enough memory for file info\n");
  }
}

void add_sub_block(BlockState& block, const BlockInfo& info) {
  if (block.sub_block_count == block.block_info.size()) {
    try {
      block.block_info.resize(block.block_info.size() + 16);
    } catch (const std::bad_alloc&) {
      throw FatalError("Not enough memory for block info\n");
    }
  }
  block.block_info[block.sub_block_count++] = info;
}

}  // namespace qep
