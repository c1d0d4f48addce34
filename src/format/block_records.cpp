/*
 * Grows the tables of a block's pieces and sub-blocks in steps of 16, turning a failed allocation
 * into a result.
 */
#include "format/block_records.h"

#include <algorithm>
#include <new>

namespace qep {

Result grow_file_info(BlockState& block, uint32_t file_count) {
  const Result failed = Result::failure(Status::out_of_memory, "file info");
  size_t capacity = block.file_info.size();
  // With 40 files the sizes run 16, 32, 40; a further call fails, as there is no room left to
  // grow.
  size_t grown = std::min<size_t>(capacity + 16, file_count);
  if (grown <= capacity) return failed;
  try {
    block.file_info.resize(grown);
  } catch (const std::bad_alloc&) {
    return failed;
  }
  return Result::success();
}

Result add_sub_block(BlockState& block, const BlockInfo& info) {
  if (block.sub_block_count == block.block_info.size()) {
    try {
      block.block_info.resize(block.block_info.size() + 16);
    } catch (const std::bad_alloc&) {
      return Result::failure(Status::out_of_memory, "block info");
    }
  }
  block.block_info[block.sub_block_count++] = info;
  return Result::success();
}

}  // namespace qep
