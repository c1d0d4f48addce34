/*
 * Checks the front of an archive, meaning the bit-packed header and the file table behind it, and
 * the check value computed over a block's data. Writing runs through a ByteSink over a vector, an
 * OutputBuffer and, for the header, a BitWriter; the vector is complete only after out.drain().
 * Reading runs through a ByteSource over the same bytes, in places with one marker byte appended
 * to show that the reader stops where its section ends. A few layouts are spelled out byte by
 * byte, and round trips cover many more.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "format/archive.h"

namespace qep {
namespace {

// Nothing here calls bits.finish(), so write_archive_header has to pad and hand over its last,
// partly filled byte itself. The drain must come before mem is returned, since bytes may still sit
// in the OutputBuffer.
std::vector<uint8_t> header_bytes(const ArchiveParams& p) {
  std::vector<uint8_t> mem;
  ByteSink sink(&mem);
  OutputBuffer out(sink);
  BitWriter bits(out);
  EXPECT_TRUE(write_archive_header(bits, p).ok());
  out.drain();
  return mem;
}

// The parameters of an archive made with the default switches.
ArchiveParams defaults() {
  ArchiveParams p;
  p.sub_block_table = true;
  p.call_filter = true;
  return p;
}

TEST(ArchiveHeader, Bytes) {
  using B = std::vector<uint8_t>;
  // The first 14 bits hold the block size in units of kBlockGranule, lowest bit first: 0x00, 0x04
  // means 1024 units. One-bit flags follow, and the two set by defaults() appear as 0x11 in the
  // third byte.
  EXPECT_EQ(header_bytes(defaults()), (B{0x00, 0x04, 0x11}));
  ArchiveParams p = defaults();
  p.line_flags = true;
  EXPECT_EQ(header_bytes(p), (B{0x00, 0x04, 0x31}));

  p.skip_preprocessing = true;  // 18 bits: no analysis, table, filter or line flags
  p.analysis = true;
  EXPECT_EQ(header_bytes(p), (B{0x00, 0x44, 0x00}));
  p.skip_sort = true;  // 17 bits, no reverse flag
  p.reverse_order = true;
  EXPECT_EQ(header_bytes(p), (B{0x00, 0xC4, 0x00}));
  // With the reverse flag left out, skip_coding moves up to the 17th bit, which is bit 0 of the
  // third byte.
  p.skip_coding = true;
  EXPECT_EQ(header_bytes(p), (B{0x00, 0xC4, 0x01}));

  p = defaults();
  // The largest size is 0x2000 units, giving 0x20 in the second byte; the 0x04 in the third is the
  // reverse flag alone.
  p.block_size = kMaxBlockSize;
  p.reverse_order = true;
  p.call_filter = false;
  p.sub_block_table = false;
  EXPECT_EQ(header_bytes(p), (B{0x00, 0x20, 0x04}));
  p.block_size = 0;
  EXPECT_EQ(header_bytes(p), (B{0x00, 0x00, 0x04}));

  // One unit above the maximum, 0x2001, would still fit 14 bits, so the writer has to compare with
  // the limit itself. It must refuse before a byte goes out, because mem is checked after a drain.
  for (uint32_t bad : {3000u, kMaxBlockSize + kBlockGranule}) {  // not representable
    p.block_size = bad;
    std::vector<uint8_t> mem;
    ByteSink sink(&mem);
    OutputBuffer out(sink);
    BitWriter bits(out);
    EXPECT_EQ(write_archive_header(bits, p).status, Status::internal);
    out.drain();
    EXPECT_TRUE(mem.empty());
  }
}

TEST(ArchiveHeader, RoundTripsEveryFlagCombination) {
  const uint32_t sizes[] = {0, kBlockGranule, kDefaultBlockSize, kMaxBlockSize};
  int checked = 0;
  for (int flags = 0; flags < 256; ++flags)
    for (uint32_t size : sizes) {
      ArchiveParams w;
      w.block_size = size;
      w.skip_preprocessing = flags & 1;
      w.skip_sort = flags & 2;
      w.skip_coding = flags & 4;
      w.reverse_order = flags & 8;
      w.analysis = flags & 16;
      w.sub_block_table = flags & 32;
      w.call_filter = flags & 64;
      w.line_flags = flags & 128;
      std::vector<uint8_t> bytes = header_bytes(w);
      // The longest form has 14 size bits and 8 flags, 22 bits together, and the shortest has 17,
      // so padding brings both to 3 bytes.
      ASSERT_EQ(bytes.size(), 3u);
      bytes.push_back(0x5A);  // what follows the header must be untouched

      // Flags the header leaves out come back false.
      ArchiveParams expected = w;
      if (w.skip_preprocessing) {
        expected.analysis = expected.sub_block_table = false;
        expected.call_filter = expected.line_flags = false;
      }
      if (w.skip_sort) expected.reverse_order = false;

      ByteSource in(bytes.data(), bytes.size());
      BitReader bits(in);
      const ArchiveParams r = read_archive_header(bits);
      // Getting the marker here shows that the header reader did not fetch ahead. at_end() is
      // still false although that was the last byte: the end is noted once a read finds nothing.
      EXPECT_EQ(in.get(), 0x5A);
      EXPECT_FALSE(in.at_end());
      ASSERT_EQ(r.block_size, expected.block_size);
      ASSERT_EQ(r.skip_preprocessing, expected.skip_preprocessing);
      ASSERT_EQ(r.skip_sort, expected.skip_sort);
      ASSERT_EQ(r.skip_coding, expected.skip_coding);
      ASSERT_EQ(r.reverse_order, expected.reverse_order) << flags;
      ASSERT_EQ(r.analysis, expected.analysis) << flags;
      ASSERT_EQ(r.sub_block_table, expected.sub_block_table) << flags;
      ASSERT_EQ(r.call_filter, expected.call_filter) << flags;
      ASSERT_EQ(r.line_flags, expected.line_flags) << flags;
      ++checked;
    }
  EXPECT_EQ(checked, 256 * 4);
}

TEST(ArchiveHeader, OversizedUnitsAreReadAsGiven) {
  // The 14 size bits are all ones and the flags are zero, which gives 0x3FFF units, above the
  // 0x2000 that the writer accepts.
  const uint8_t bytes[] = {0xFF, 0x3F, 0x00};
  ByteSource in(bytes, sizeof bytes);
  BitReader bits(in);
  EXPECT_EQ(read_archive_header(bits).block_size, 0x3FFFu * kBlockGranule);  // the caller rejects it
}

// remaining starts equal to size, the same state read_file_table leaves in a fresh entry.
FileEntry entry(std::string name, uint32_t size, uint32_t t1, uint32_t t2) {
  FileEntry e;
  e.name = std::move(name);
  e.size = e.remaining = size;
  e.time1 = t1;
  e.time2 = t2;
  return e;
}

std::vector<uint8_t> table_bytes(const FileTable& files) {
  std::vector<uint8_t> mem;
  ByteSink sink(&mem);
  OutputBuffer out(sink);
  EXPECT_TRUE(write_file_table(out, files).ok());
  out.drain();
  return mem;
}

TEST(FileTable, Layout) {
  FileTable files = {entry("a", 0x01020304, 0x11223344, 0xAABBCCDD),
                     entry("dir/b.txt", 7, 1, 2)};
  std::vector<uint8_t> bytes = table_bytes(files);
  const std::vector<uint8_t> head = {'a',  0,    0x04, 0x03, 0x02, 0x01, 0x44, 0x33, 0x22,
                                     0x11, 0xDD, 0xCC, 0xBB, 0xAA, 'd'};
  // The first entry takes 14 bytes: its name, a zero and three 4-byte fields, lowest byte first.
  // The second takes 22 in the same way, and a single zero closes the table, 37 in all.
  ASSERT_EQ(bytes.size(), 2 + 13 + 9 + 13u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 15), head);
  EXPECT_EQ(bytes.back(), 0);

  bytes.push_back(0x77);  // the first block would start here
  ByteSource in(bytes.data(), bytes.size());
  // The old entry and the 99 in total must both be gone afterwards, so the reader has to clear its
  // outputs before it adds to them.
  FileTable back = {entry("stale", 1, 1, 1)};
  uint64_t total = 99;
  ASSERT_TRUE(read_file_table(in, back, total).ok());
  EXPECT_EQ(in.get(), 0x77);
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i].name, files[i].name);
    EXPECT_EQ(back[i].size, files[i].size);
    EXPECT_EQ(back[i].remaining, files[i].size);
    EXPECT_EQ(back[i].state, kNotFiltered);
    EXPECT_EQ(back[i].time1, files[i].time1);
    EXPECT_EQ(back[i].time2, files[i].time2);
  }
  EXPECT_EQ(total, 0x01020304u + 7u);
}

TEST(FileTable, EmptyAndCutTables) {
  uint64_t total = 0;
  FileTable files;
  const uint8_t closing[] = {0};
  ByteSource empty_table(closing, 1);
  EXPECT_TRUE(read_file_table(empty_table, files, total).ok());
  EXPECT_TRUE(files.empty());
  ByteSource nothing(closing, 0);
  EXPECT_EQ(read_file_table(nothing, files, total).status, Status::input_ended);

  // Every cut inside a table fails, including one inside a name and one
  // where the 255s read past the end would look like data.
  std::vector<uint8_t> bytes = table_bytes({entry("x\xFF", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF),
                                            entry("name", 5, 6, 7)});
  // The first entry ends at byte 15 (2 + 1 + 12) and the second at 32 (4 + 1 + 12). A cut at 32
  // therefore keeps both entries but still fails, because the closing zero is missing.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    ByteSource in(bytes.data(), cut);
    EXPECT_EQ(read_file_table(in, files, total).status, Status::input_ended) << cut;
    EXPECT_EQ(files.size(), cut < 15 ? 0u : cut < 32 ? 1u : 2u) << cut;  // entries read whole stay
  }
  ByteSource whole(bytes.data(), bytes.size());
  ASSERT_TRUE(read_file_table(whole, files, total).ok());
  EXPECT_EQ(files[0].name, "x\xFF");
  EXPECT_EQ(total, 0xFFFFFFFFull + 5);  // wider than 32 bits

  std::vector<uint8_t> mem;
  ByteSink sink(&mem);
  OutputBuffer out(sink);
  // An entry without a name would begin with a zero byte and read back as the end of the table.
  // The bad entry comes second here, so the names have to be checked before the first one is
  // written.
  EXPECT_EQ(write_file_table(out, {entry("a", 1, 1, 1), entry("", 1, 1, 1)}).status,
            Status::internal);
  out.drain();
  EXPECT_TRUE(mem.empty());
}

TEST(FileTable, LongNamesAndManyEntries) {
  FileTable files;
  files.push_back(entry(std::string(1 << 20, 'n'), 1, 2, 3));
  for (uint32_t i = 0; i < 100000; ++i) {
    std::string name(1, 'f');
    name += std::to_string(i);
    files.push_back(entry(std::move(name), i, i, ~i));
  }
  std::vector<uint8_t> bytes = table_bytes(files);
  ByteSource in(bytes.data(), bytes.size());
  FileTable back;
  uint64_t total = 0;
  ASSERT_TRUE(read_file_table(in, back, total).ok());
  ASSERT_EQ(back.size(), files.size());
  EXPECT_EQ(back[0].name, files[0].name);
  // The long name sits at index 0, so index 100000 holds the entry made with i = 99999. The sizes
  // add up to 4999950001, which again needs more than 32 bits.
  EXPECT_EQ(back[100000].name, "f99999");
  EXPECT_EQ(back[100000].time2, ~99999u);
  EXPECT_EQ(total, 1 + 99999ull * 100000 / 2);
}

TEST(Archive, OneEmptyFileHead) {
  ArchiveParams p = defaults();
  p.block_size = 0;  // all input is one empty file
  std::vector<uint8_t> mem;
  ByteSink sink(&mem);
  OutputBuffer out(sink);
  for (char c : kMagic) out.put(static_cast<uint8_t>(c));
  BitWriter bits(out);
  ASSERT_TRUE(write_archive_header(bits, p).ok());
  ASSERT_TRUE(write_file_table(out, {entry("e", 0, 0x5F5E1000, 0x5F5E1001)}).ok());
  out.drain();
  // The 21 bytes are 3 of magic, 3 of header and 15 of table. The table can follow directly
  // because the header ends on a byte boundary.
  const std::vector<uint8_t> expected = {'Q', 'E', 'P', 0x00, 0x00, 0x11, 'e', 0, 0, 0, 0, 0,
                                         0x00, 0x10, 0x5E, 0x5F, 0x01, 0x10, 0x5E, 0x5F, 0};
  EXPECT_EQ(mem, expected);
  EXPECT_EQ(block_check_value(nullptr, 0), 1u);
}

// A plain CRC-32, one byte per step, as an independent reference: lowest bit first, starting from
// all ones and inverted at the end. The table is built on the first call and kept. For n = 0 it
// gives 0.
uint32_t bytewise_crc(const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

TEST(BlockCheckValue, KnownValues) {
  const std::string digits = "123456789";
  EXPECT_EQ(block_check_value(reinterpret_cast<const uint8_t*>(digits.data()), 9), 0xCBF43926u);
  const uint8_t zero = 0;
  EXPECT_EQ(block_check_value(&zero, 1), 0xD202EF8Du);
  // Empty data gives 1 where a plain CRC-32 gives 0, so the comparison with bytewise_crc below
  // starts at length 1.
  EXPECT_EQ(block_check_value(&zero, 0), 1u);
}

TEST(BlockCheckValue, MatchesBytewiseAtAllLengthsAndAlignments) {
  // The fixed seed gives the same data on each run, so a failing offset and length can be
  // reproduced.
  std::mt19937 rng(12345);
  std::vector<uint8_t> data(1 << 20);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 16; ++offset)
    for (size_t n = 1; n < 300; ++n)
      ASSERT_EQ(block_check_value(data.data() + offset, n), bytewise_crc(data.data() + offset, n))
          << offset << " " << n;
  for (size_t n : {4093u, 65536u, 1u << 20})
    EXPECT_EQ(block_check_value(data.data(), n), bytewise_crc(data.data(), n)) << n;
}

}  // namespace
}  // namespace qep
