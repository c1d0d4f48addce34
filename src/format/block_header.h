// The block header: the block's pieces (file, length, preparation) and its
// sub-block table, followed by the sub-blocks themselves.
#pragma once

#include <cstdint>

#include "app/settings.h"
#include "bwt/subblock_frame.h"
#include "format/bitstream.h"
#include "format/block_records.h"
#include "format/file_entry.h"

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

// Creation: from the settings as the creation run has settled them.
BlockLayout creation_layout(const Settings& settings, uint32_t file_count);
// Extraction: from the settings the archive header restored (flag 1 = on).
BlockLayout extraction_layout(const Settings& settings, uint32_t file_count);

// Writes the header of the block in `block`, lowers each piece's file's
// `remaining`, fills the sub-block table and encodes every sub-block.
void write_block_header(BlockState& block, FileTable& files, const BlockLayout& layout,
                        BitWriter& bits, SubBlockEncoder& encoder);

enum class BlockReadResult { block_read, no_block, corrupt };

// Reads a block header and decodes its sub-blocks into block.block_buffer.
// `no_block`: the input ended at one of the header's end tests (the regular
// end of an archive). `corrupt`: the header or a sub-block cannot have been
// written by an encoder; nothing outside the tables and the buffer is touched.
BlockReadResult read_block_header(BlockState& block, FileTable& files, const BlockLayout& layout,
                                  BitReader& bits, SubBlockDecoder& decoder);

}  // namespace qep
