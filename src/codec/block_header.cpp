/*
 * Turns a block's piece list into a bit-packed header and back. Both directions take their field
 * widths and optional fields from the same BlockLayout and from each file's `remaining`, so none
 * of these widths is stored. Each piece lowers its file's `remaining`, which sets widths for later
 * headers: headers must be read in the order they were written, starting from the same file sizes.
 * Both directions also fill the block's sub-block list, on which the coding of the block's data
 * then runs.
 */
#include "codec/block_header.h"

#include <algorithm>

namespace qep {

namespace {

// The widest field a BitReader delivers.
constexpr uint32_t kMaxFieldBits = 25;

// A piece exceeds neither what is left of its file nor the block size, so the narrower width is
// enough: with 300 bytes left and a 21-bit block size, 9 bits. `remaining` must be the value
// before this piece is subtracted.
uint32_t length_width(uint32_t remaining, const BlockLayout& layout) {
  return std::min(bit_length(remaining), layout.block_size_bits);
}

// Leaves room for a piece that preparation made up to a quarter longer: a length of 1000 gives
// 1250, so 11 bits. The sum is taken in 64 bits and capped, so it cannot wrap to a small width.
uint32_t buffered_width(uint32_t length) {
  return bit_length(static_cast<uint32_t>(std::min<uint64_t>(
      uint64_t{length} + length / 4, 0xFFFFFFFFu)));
}

}  // namespace

BlockLayout block_layout(const ArchiveParams& p, uint32_t file_count) {
  BlockLayout l;
  l.file_count = file_count;
  // Sized for the highest index, not the count: 5 files have indexes 0 to 4 and need 3 bits. The
  // piece count is stored less one, so it fits the same width.
  l.file_index_bits = file_count == 0 ? 0 : bit_length(file_count - 1);
  l.block_size = p.block_size;
  l.block_size_bits = bit_length(p.block_size);
  l.skip_preprocessing = p.skip_preprocessing;
  l.call_filter_on = p.call_filter;
  l.line_flag_on = p.line_flags;
  // Skipping the preprocessing forces the table on, whatever the table option says.
  l.sub_block_table = p.skip_preprocessing || p.sub_block_table;
  l.reverse_order = p.reverse_order;
  return l;
}

Result write_block_header(BlockState& block, FileTable& files, const BlockLayout& layout,
                          BitWriter& bits) {
  // Needs at least one piece, as a count of 0 would wrap here.
  bits.put_bits(block.piece_count - 1, layout.file_index_bits);
  for (uint32_t i = 0; i < block.piece_count; ++i) {
    FileInfo& piece = block.file_info[i];
    FileEntry& file = files[piece.file_index];
    const bool last = i + 1 == block.piece_count;
    bits.put_bits(piece.file_index, layout.file_index_bits);
    // Only the last piece may stop short of its file's end. For the others no length is written
    // and the reader assumes all that remains, so they must cover it.
    if (last) {
      const bool whole = piece.length == file.remaining;
      bits.put_bits(whole ? 1 : 0, 1);
      if (!whole) bits.put_bits(piece.length, length_width(file.remaining, layout));
    }
    const bool same = piece.buffered_length == piece.length;
    bits.put_bits(same ? 1 : 0, 1);
    if (!same) bits.put_bits(piece.buffered_length, buffered_width(piece.length));
    file.remaining -= piece.length;
    if (!layout.skip_preprocessing) {
      // The test uses the unprepared length, which the reader already knows at this point. Mode 1
      // carries two markers, other nonzero modes one.
      if (layout.call_filter_on && piece.length >= 2048) {
        bits.put_bits(piece.filter_mode, 2);
        if (piece.filter_mode == 1) {
          bits.put_bits(piece.jump_marker, 8);
          bits.put_bits(piece.call_marker, 8);
        } else if (piece.filter_mode != 0) {
          bits.put_bits(piece.call_marker, 8);
        }
      }
      if (layout.line_flag_on) bits.put_bits(piece.fixed_lines ? 1 : 0, 2);
    }
  }
  block.sub_block_count = 0;
  const uint8_t forward = layout.reverse_order ? 0 : 1;
  Result r = Result::success();
  if (layout.sub_block_table) {
    // An empty block writes no table entry and gets no sub-block here, while without a table it
    // gets one of length 0.
    if (block.block_length > 0) {
      bits.put_bits(block.block_length, bit_length(block.block_length));
      r = add_sub_block(block, BlockInfo{0, block.block_length, forward});
    }
  } else {
    r = add_sub_block(block, BlockInfo{0, block.block_length, forward});
  }
  bits.finish();
  return r;
}

Result read_block_header(BlockState& block, FileTable& files, const BlockLayout& layout,
                         BitReader& bits) {
  const Result corrupt = Result::failure(Status::corrupt, "block header");
  const Result ended = Result::failure(Status::input_ended, "block header");
  block.block_length = 0;
  block.piece_count = 1;
  // Checked before the first read, since the reader cannot deliver a wider field.
  if (layout.file_index_bits > kMaxFieldBits) return corrupt;
  if (layout.file_index_bits > 0) {
    block.piece_count = bits.get_bits(layout.file_index_bits) + 1;
    if (bits.at_end()) return ended;
  }
  // Also catches an archive without files: no count is read, so the assumed one piece exceeds 0.
  if (block.piece_count > layout.file_count) return corrupt;
  while (block.piece_count > block.file_info.size()) {
    if (Result r = grow_file_info(block, layout.file_count); !r.ok()) return r;
  }

  // A field read after the last end-of-input test is judged only once the
  // next test has passed: an archive cut there has ended, not gone bad.
  bool unchecked_bad = false;
  // Both sums are 64-bit so that adding a damaged 32-bit length cannot wrap round to a value that
  // passes the block size test.
  uint64_t block_length = 0;   // sum of the in-buffer lengths
  uint64_t written_out = 0;    // sum of the lengths the pieces are written out with
  for (uint32_t i = 0; i < block.piece_count; ++i) {
    FileInfo& piece = block.file_info[i];
    piece = FileInfo{};
    uint32_t index = 0;
    if (layout.file_index_bits > 0) {
      index = bits.get_bits(layout.file_index_bits);
      if (bits.at_end()) return ended;
    }
    if (unchecked_bad || index >= layout.file_count) return corrupt;
    const bool last = i + 1 == block.piece_count;
    const uint32_t remaining = files[index].remaining;
    uint32_t length = remaining;
    if (last) {
      const uint32_t whole = bits.get_bits(1);
      if (bits.at_end()) return ended;
      if (whole == 0) length = bits.get_bits(length_width(remaining, layout));
    }
    const uint32_t same = bits.get_bits(1);
    if (bits.at_end()) return ended;
    written_out += length;
    // Also keeps the width of the in-buffer length within a field.
    if (length > remaining || written_out > layout.block_size) return corrupt;
    uint32_t buffered = length;
    if (same == 0) buffered = bits.get_bits(buffered_width(length));
    block_length += buffered;
    if (block_length > layout.block_size) unchecked_bad = true;
    piece.file_index = index;
    piece.length = length;
    piece.buffered_length = buffered;
    // Lowered at once, so a file named again in this block offers only what is left. The change
    // stays even if a later field makes the header fail.
    files[index].remaining -= length;
    if (!layout.skip_preprocessing) {
      if (layout.call_filter_on && length >= 2048) {
        piece.filter_mode = static_cast<uint8_t>(bits.get_bits(2));
        if (piece.filter_mode == 1) {
          piece.jump_marker = static_cast<uint8_t>(bits.get_bits(8));
          piece.call_marker = static_cast<uint8_t>(bits.get_bits(8));
        } else if (piece.filter_mode != 0) {
          // A single stored marker serves as both.
          piece.call_marker = piece.jump_marker = static_cast<uint8_t>(bits.get_bits(8));
        }
      }
      if (layout.line_flag_on) piece.fixed_lines = static_cast<uint8_t>(bits.get_bits(2) & 1);
    }
  }
  // The last piece has no following turn to judge its flag, so that happens here. Single pieces
  // may shrink in the buffer, but the total may not: lengths 100 and 50 held as 90 and 60 pass.
  if (unchecked_bad || written_out > block_length) return corrupt;
  block.block_length = static_cast<uint32_t>(block_length);

  block.sub_block_count = 0;
  const uint8_t forward = layout.reverse_order ? 0 : 1;
  if (layout.sub_block_table) {
    uint32_t position = 0;
    while (position < block.block_length) {
      // The table has no entry count: it ends when the lengths fill the block, and each width
      // follows from what is left. For 1000 bytes the first length takes 10 bits; if it is 600,
      // the next takes 9 bits for the remaining 400. A zero length is refused because the position
      // would never advance.
      const uint32_t rest = block.block_length - position;
      uint32_t length = bits.get_bits(bit_length(rest));
      if (length == 0 || length > rest) {
        // Cut inside the table: leave the damage to the sub-block and the block check.
        if (!bits.at_end()) return corrupt;
        length = rest;
      }
      if (Result r = add_sub_block(block, BlockInfo{position, length, forward}); !r.ok()) return r;
      position += length;
    }
  } else {
    if (Result r = add_sub_block(block, BlockInfo{0, block.block_length, forward}); !r.ok()) {
      return r;
    }
  }
  bits.reset();
  return Result::success();
}

}  // namespace qep
