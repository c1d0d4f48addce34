/*
 * Tests the header in front of each block, using the Writer and Reader of the codec fixture.
 * write_block fills the writer's block with pieces of files, codes it and returns the bytes; a
 * test then picks the header apart by field widths or decodes the block with a Reader. Field
 * widths and omitted fields depend on the file table and the layout, so the reading side needs a
 * matching layout and a table in the state the writer's had before the block. Coding a block
 * lowers the remaining counts in the table, which is why the tests read with a fresh one.
 */
#include <gtest/gtest.h>

#include "codec_fixture.h"
#include "format/bitstream.h"
#include "test_util.h"

namespace qep::test {
namespace {

// Files are named by their index, and remaining equals size because no block has taken anything
// from them yet.
FileTable table_of(const std::vector<uint32_t>& sizes) {
  FileTable t;
  for (uint32_t s : sizes) {
    FileEntry e;
    e.name = std::to_string(t.size());
    e.size = e.remaining = s;
    t.push_back(e);
  }
  return t;
}

// Reads back the header bits written for a block with raw payloads.
std::vector<uint32_t> header_fields(const std::vector<uint8_t>& bytes,
                                    const std::vector<uint32_t>& widths) {
  // Fields are packed without gaps and carry no widths of their own, so one wrong width shifts the
  // fields that follow it.
  ByteSource src(bytes.data(), bytes.size());
  BitReader bits(src);
  std::vector<uint32_t> v;
  for (uint32_t w : widths) v.push_back(bits.get_bits(w));
  return v;
}

// file is an index into the file table. The markers matter only with a filter mode other than 0;
// with mode 0 they are not written.
struct Piece {
  uint32_t file;
  uint32_t length;
  uint8_t mode = 0, call = 7, jump = 7;
};

// Writes one block of the given pieces (contents: a simple pattern) and
// returns the archive bytes.
std::vector<uint8_t> write_block(Writer& w, FileTable& files, const std::vector<Piece>& pieces) {
  // The piece lengths together must fit the block buffer of the given Writer. Pieces are laid end
  // to end in the order given, and the layout comes from the writer's own options.
  const BlockLayout layout = layout_of(w.options, static_cast<uint32_t>(files.size()));
  w.block.block_length = 0;
  w.block.piece_count = 0;
  for (const Piece& p : pieces) {
    // Growing comes before the reference below is taken, so info points into the enlarged table.
    if (w.block.piece_count == w.block.file_info.size()) {
      EXPECT_TRUE(grow_file_info(w.block, static_cast<uint32_t>(files.size())).ok());
    }
    FileInfo& info = w.block.file_info[w.block.piece_count++];
    // Resetting the entry clears what an earlier block may have left in it.
    info = FileInfo{};
    info.file_index = p.file;
    info.length = info.buffered_length = p.length;
    info.filter_mode = p.mode;
    info.call_marker = p.call;
    info.jump_marker = p.jump;
    for (uint32_t i = 0; i < p.length; ++i) {
      w.block.block_buffer[w.block.block_length + i] = static_cast<uint8_t>(i * 31 + p.file);
    }
    w.block.block_length += p.length;
  }
  w.code(files, layout);
  return w.finish();
}

// With sorting and coding skipped, the payload is stored as it is and the header can be checked on
// its own.
CreateOptions raw_settings(uint32_t block_size) {
  CreateOptions s;
  s.block_size = block_size;
  s.skip_sort = s.skip_coding = true;
  s.analysis_xl = TriState::off;
  return s;
}

TEST(BlockHeader, FieldsOfOneAndTwoFileArchives) {
  {
    Writer w(raw_settings(4096));
    FileTable files = table_of({100});
    auto bytes = write_block(w, files, {{0, 100}});
    // Whole flag, same flag, then the table: 100 in 7 bits. No index bits.
    EXPECT_EQ(header_fields(bytes, {1, 1, 7}), (std::vector<uint32_t>{1, 1, 100}));
    // The 9 header bits are padded to 2 bytes, and the 100 payload bytes follow unchanged in
    // number.
    EXPECT_EQ(bytes.size(), 2u + 100);
    EXPECT_EQ(files[0].remaining, 0u);
  }
  {
    // The end of file A, then the start of B, which does not fit whole.
    Writer w(raw_settings(4096));
    FileTable files = table_of({1000, 5000});
    // This acts as if earlier blocks had taken 700 bytes of A. The header then gives no length for
    // A's piece, and B's 3796 bytes fill the block to 4096.
    files[0].remaining = 300;
    auto bytes = write_block(w, files, {{0, 300}, {1, 3796}});
    // count-1, A's index, same; B's index, whole 0, length in min(13, 13) bits, same,
    // filter mode (B is 2048 bytes or more), table (4096 in 13 bits).
    EXPECT_EQ(header_fields(bytes, {1, 1, 1, 1, 1, 13, 1, 2, 13}),
              (std::vector<uint32_t>{1, 0, 1, 1, 0, 3796, 1, 0, 4096}));
    EXPECT_EQ(files[0].remaining, 0u);
    EXPECT_EQ(files[1].remaining, 5000u - 3796);
  }
}

TEST(BlockHeader, FilterFieldsAndMarkers) {
  struct Case {
    uint32_t length;
    uint8_t mode;
    std::vector<uint32_t> widths, expect;
  };
  // The last field is as wide as the block length needs, 11 bits for 2047 and 12 for 2048. The
  // filter fields appear from 2048 bytes on, so the first two cases sit on either side of that
  // limit.
  const Case cases[] = {
      {2047, 2, {1, 1, 11}, {1, 1, 2047}},         // too short for filter fields
      {2048, 0, {1, 1, 2, 12}, {1, 1, 0, 2048}},
      {2048, 1, {1, 1, 2, 8, 8, 12}, {1, 1, 1, 0x22, 0x11, 2048}},  // jump marker first
      {2048, 2, {1, 1, 2, 8, 12}, {1, 1, 2, 0x11, 2048}},
      {2048, 3, {1, 1, 2, 8, 12}, {1, 1, 3, 0x11, 2048}},
  };
  for (const Case& c : cases) {
    CreateOptions s = raw_settings(4096);
    Writer w(s);
    FileTable files = table_of({c.length});
    auto bytes = write_block(w, files, {{0, c.length, c.mode, 0x11, 0x22}});
    EXPECT_EQ(header_fields(bytes, c.widths), c.expect) << c.length << " mode " << int(c.mode);

    Reader r(s, bytes);
    FileTable back = table_of({c.length});
    const BlockLayout layout = layout_of(
        [&] { CreateOptions x = s; x.call_filter = TriState::on; return x; }(), 1);
    ASSERT_EQ(r.block_of(back, layout),
              BlockReadResult::block_read);
    const FileInfo& p = r.block.file_info[0];
    // The short piece was given mode 2, but its header has no room for one, so the reader must
    // report 0.
    EXPECT_EQ(p.filter_mode, c.length >= 2048 ? c.mode : 0);
    if (c.length >= 2048 && c.mode != 0) {
      // Modes 2 and 3 store a single byte, the call marker, and the reader sets both fields from
      // it. Mode 1 stores both, so its jump marker comes back as 0x22.
      EXPECT_EQ(p.jump_marker, c.mode == 1 ? 0x22 : 0x11);
      EXPECT_EQ(p.call_marker, 0x11);
    }
  }
}

TEST(BlockHeader, EmptyPiecesWithAndWithoutTable) {
  // A block size of 0 still allows a block with pieces, as long as they are empty.
  Writer with(raw_settings(0));
  FileTable files = table_of({0, 0});
  auto bytes = write_block(with, files, {{0, 0}, {1, 0}});
  EXPECT_EQ(bytes.size(), 1u) << "no length and no sub-block";
  EXPECT_EQ(with.block.sub_block_count, 0u);

  CreateOptions s = raw_settings(0);
  s.skip_sort = false;
  s.subblock_table = TriState::off;
  Writer without(s);
  FileTable f2 = table_of({0, 0});
  // The header byte is compared with itself, so its value is left open; what counts is the length
  // of two bytes and the 0x01.
  auto b2 = write_block(without, f2, {{0, 0}, {1, 0}});
  // Header byte, then the empty sub-block stored: the single byte 0x01.
  EXPECT_EQ(b2, (std::vector<uint8_t>{b2[0], 0x01}));
}

TEST(BlockHeader, ManyPiecesGrowTheTable) {
  std::vector<uint32_t> sizes(40, 10);
  CreateOptions s = raw_settings(2048);
  Writer w(s, 40, 400);
  FileTable files = table_of(sizes);
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 40; ++i) pieces.push_back({i, 10});
  auto bytes = write_block(w, files, pieces);
  Reader r(s, bytes);
  // The reader starts with room for 16 pieces, so reading 40 forces it to enlarge its own table.
  EXPECT_EQ(r.block.file_info.size(), 16u);
  FileTable back = table_of(sizes);
  ASSERT_EQ(r.block_of(back, layout_of(s, 40)),
            BlockReadResult::block_read);
  EXPECT_EQ(r.block.piece_count, 40u);
  EXPECT_GE(r.block.file_info.size(), 40u);
  EXPECT_EQ(r.block.file_info[39].file_index, 39u);
  EXPECT_EQ(r.block.block_length, 400u);
  EXPECT_EQ(r.buffer(400), std::vector<uint8_t>(w.block.block_buffer, w.block.block_buffer + 400));
}

TEST(BlockHeader, EndOfInputAndDamage) {
  CreateOptions s = raw_settings(4096);
  Writer w(s, 2, 2000);
  FileTable files = table_of({1000, 1000});
  auto bytes = write_block(w, files, {{0, 1000}, {1, 1000}});
  {
    // Input that ends before a block begins is a normal end, reported as no_block and not as
    // corrupt.
    Reader r(s, {});
    FileTable back = table_of({1000, 1000});
    EXPECT_EQ(r.block_of(back, layout_of(s, 2)),
              BlockReadResult::no_block);
  }
  // An index beyond the table: three files' worth of index bits, file 3 named.
  {
    Writer w3(s, 3, 30);
    FileTable f3 = table_of({10, 10, 10});
    auto b3 = write_block(w3, f3, {{0, 10}});
    // For three files the piece count less one takes bits 0 and 1, and the index takes bits 2 and
    // 3. Two bits can name file 3 although the table stops at 2.
    b3[0] = static_cast<uint8_t>((b3[0] & ~0x0C) | (3 << 2));
    Reader r(s, b3);
    FileTable back = table_of({10, 10, 10});
    EXPECT_EQ(r.block_of(back, layout_of(s, 3)),
              BlockReadResult::corrupt);
  }
  // Pieces longer than what their files have left.
  {
    Reader r(s, bytes);
    // The second file is one byte shorter than it was for the writer, so the block no longer
    // agrees with the table.
    FileTable back = table_of({1000, 999});
    EXPECT_EQ(r.block_of(back, layout_of(s, 2)),
              BlockReadResult::corrupt);
  }
  // Round trip, then the same data read again meets the end.
  Reader r(s, bytes);
  // The same reader and table serve both calls: the first uses up the files and the input, so the
  // second finds no block.
  FileTable back = table_of({1000, 1000});
  ASSERT_EQ(r.block_of(back, layout_of(s, 2)),
            BlockReadResult::block_read);
  EXPECT_EQ(r.buffer(2000), std::vector<uint8_t>(w.block.block_buffer, w.block.block_buffer + 2000));
  EXPECT_EQ(r.block_of(back, layout_of(s, 2)),
            BlockReadResult::no_block);
}

TEST(BlockHeader, WholeBlocksRoundTripUnderEverySetting) {
  const auto a = random_bytes(30000, 21, 6);
  const auto b = test::read_file(corpus("canterbury/fields.c"));
  // The six bits of mode switch one setting each, which gives 64 combinations.
  for (int mode = 0; mode < 64; ++mode) {
    CreateOptions s;
    s.block_size = 65536;
    s.reverse_order = mode & 1;
    s.skip_sort = mode & 2;
    s.skip_coding = mode & 4;
    s.ignore_checks = mode & 8;
    s.skip_preprocessing = mode & 16;
    s.subblock_table = (mode & 32) ? TriState::off : TriState::on;
    s.analysis_xl = TriState::off;
    if (s.subblock_table != TriState::on) s.call_filter = TriState::off;
    Writer w(s, 2, 3 * (a.size() + b.size()));
    FileTable files = table_of({static_cast<uint32_t>(a.size() * 3),
                                static_cast<uint32_t>(b.size() * 3)});
    const BlockLayout layout = layout_of(s, 2);
    std::vector<std::vector<uint8_t>> blocks;
    for (int k = 0; k < 3; ++k) {
      w.block.piece_count = 2;
      w.block.file_info[0] = FileInfo{static_cast<uint32_t>(a.size()),
                                      static_cast<uint32_t>(a.size()), 0};
      w.block.file_info[1] = FileInfo{static_cast<uint32_t>(b.size()),
                                      static_cast<uint32_t>(b.size()), 1};
      std::copy(a.begin(), a.end(), w.block.block_buffer);
      std::copy(b.begin(), b.end(), w.block.block_buffer + a.size());
      w.block.block_length = static_cast<uint32_t>(a.size() + b.size());
      // The expected bytes are copied before w.code() runs, so they do not depend on what coding
      // does to the buffer.
      blocks.emplace_back(w.block.block_buffer, w.block.block_buffer + w.block.block_length);
      // Two pieces of two files in every block: the last one is never whole until the end.
      if (k < 2) {
        // Blocks 0 and 1 hold a alone. Three copies of a make up file 0, so it ends in block 2,
        // where the first third of file 1 follows it.
        w.block.piece_count = 1;
        w.block.file_info[0] = FileInfo{static_cast<uint32_t>(a.size()),
                                        static_cast<uint32_t>(a.size()), 0};
        w.block.block_length = static_cast<uint32_t>(a.size());
        blocks.back().resize(a.size());
      }
      w.code(files, layout);
    }
    // The three blocks come out as one stream, so the reader has to stop exactly at the end of one
    // block to find the next.
    Reader r(s, w.finish());
    FileTable back = table_of({static_cast<uint32_t>(a.size() * 3),
                               static_cast<uint32_t>(b.size() * 3)});
    const BlockLayout rl = layout_of(s, 2);
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(r.block_of(back, rl), BlockReadResult::block_read)
          << mode << " block " << k;
      ASSERT_EQ(r.buffer(r.block.block_length), blocks[k]) << mode << " block " << k;
    }
  }
}

}  // namespace
}  // namespace qep::test
