// The block header: the block's pieces (file, length, preparation) and its
// sub-block table. The sub-blocks follow it; the frame codes them.
#pragma once

#include <cstdint>

#include "format/bitstream.h"
#include "format/block_records.h"
#include "format/file_entry.h"
#include "format/params.h"
#include "qep/result.h"

namespace qep {

// What decides the optional parts of every block header of an archive.
struct BlockLayout {
  uint32_t file_count = 0;
  uint32_t file_index_bits = 0;
  uint32_t block_size = 0;
  uint32_t block_size_bits = 0;
  bool skip_preprocessing = false;
  bool call_filter_on = false;     // pieces of 2048 bytes or more carry filter fields
  bool line_flag_on = false;       // pieces carry the 2-bit line field
  bool sub_block_table = false;    // headers carry sub-block lengths
  bool reverse_order = false;
};

BlockLayout block_layout(const ArchiveParams& params, uint32_t file_count);

// Writes the header of the block in `block` (ending with finish()), lowers
// each piece's file's `remaining` and fills the sub-block table.
Result write_block_header(BlockState& block, FileTable& files, const BlockLayout& layout,
                          BitWriter& bits);

// Reads a block header and its sub-block table (ending with reset()).
// `input_ended`: the input ended at one of the header's end tests (the
// regular end of an archive). `corrupt`: the header cannot have been written
// by an encoder; nothing outside the tables is touched.
Result read_block_header(BlockState& block, FileTable& files, const BlockLayout& layout,
                         BitReader& bits);

}  // namespace qep
