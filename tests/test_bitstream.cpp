/*
 * Exercises the byte and bit streams that the archive format is built on. Fields go from a
 * BitWriter into an OutputBuffer and on to a ByteSink, and come back through a BitReader over a
 * ByteSource. Two calls complete the writing side, in this order: finish() hands over the bits
 * still pending, then drain() moves the buffered bytes to the sink.
 */
#include <gtest/gtest.h>

#include <vector>

#include "format/bitstream.h"

namespace qep {
namespace {

std::vector<uint8_t> write_fields(const std::vector<std::pair<uint32_t, uint32_t>>& fields,
                                  bool finish = true) {
  std::vector<uint8_t> mem;
  ByteSink sink(&mem);
  OutputBuffer out(sink);
  BitWriter bits(out);
  for (auto [v, w] : fields) bits.put_bits(v, w);
  if (finish) bits.finish();
  out.drain();
  return mem;
}

TEST(BitLength, Values) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {255, 8}, {256, 9}, {65535, 16},
      {65536, 17}, {1u << 24, 25}, {0xFFFFFFFFu, 32}};
  for (auto [v, bits] : cases) EXPECT_EQ(bit_length(v), bits) << v;
}

TEST(BitWriter, PacksLeastSignificantFirst) {
  // 5 takes bits 0 to 2 and 33 starts at bit 3, so the value is 5 + 33 * 8 = 269 = 0x010D, sent
  // low byte first.
  EXPECT_EQ(write_fields({{5, 3}, {33, 6}}), (std::vector<uint8_t>{0x0D, 0x01}));
  // 17 and 22 bits both end as 3 bytes.
  EXPECT_EQ(write_fields({{0x1FFFF, 17}}).size(), 3u);
  EXPECT_EQ(write_fields({{0x3FFFFF, 22}}).size(), 3u);
  EXPECT_TRUE(write_fields({}).empty());  // finish with nothing pending
}

TEST(BitWriter, FullBytePendsUntilNextField) {
  std::vector<uint8_t> mem;
  ByteSink sink(&mem);
  OutputBuffer out(sink);
  BitWriter bits(out);
  // Eight bits fill a byte exactly, yet it stays in the writer until another field or finish()
  // arrives, so finish() is needed even on a byte boundary.
  bits.put_bits(0xAB, 8);
  EXPECT_EQ(out.fill(), 0u);
  EXPECT_EQ(bits.pending(), 8u);
  bits.put_bits(1, 1);
  EXPECT_EQ(out.fill(), 1u);
  bits.finish();
  out.drain();
  EXPECT_EQ(mem, (std::vector<uint8_t>{0xAB, 0x01}));
}

TEST(BitReader, ReadsBackAndNeverAhead) {
  // The 34 bits take 5 bytes; reset() drops the 6 padding bits so that reading can go on at the
  // next byte.
  std::vector<uint8_t> bytes = write_fields({{5, 3}, {33, 6}, {1u << 24, 25}});
  bytes.push_back(0x77);
  ByteSource src(bytes.data(), bytes.size());
  BitReader bits(src);
  EXPECT_EQ(bits.get_bits(3), 5u);
  EXPECT_EQ(bits.get_bits(6), 33u);
  EXPECT_EQ(bits.get_bits(25), 1u << 24);
  bits.reset();
  EXPECT_EQ(src.get(), 0x77);  // the reader stopped exactly at the section's end
  EXPECT_FALSE(src.at_end());
}

TEST(BitReader, PastTheEndGivesOnesAndSetsEnd) {
  ByteSource src(nullptr, 0);
  BitReader bits(src);
  EXPECT_EQ(bits.get_bits(1), 1u);
  EXPECT_TRUE(bits.at_end());
}

TEST(OutputBuffer, WritesWholePiecesAndU32) {
  std::vector<uint8_t> mem;
  ByteSink sink(&mem);
  OutputBuffer out(sink);
  for (uint32_t i = 0; i < OutputBuffer::capacity - 4; ++i) out.put(0);
  EXPECT_TRUE(mem.empty());
  // These four bytes fill the buffer exactly, which sends it to the sink at once; the later drain
  // must not send it again.
  out.put_u32(0x12345678);
  EXPECT_EQ(mem.size(), OutputBuffer::capacity);
  EXPECT_EQ(out.fill(), 0u);
  out.drain();
  EXPECT_EQ(mem.size(), OutputBuffer::capacity);
  EXPECT_EQ((std::vector<uint8_t>(mem.end() - 4, mem.end())),
            (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
}

TEST(ByteSource, ReadsFromFileAcrossBufferBoundary) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::fwrite(data.data(), 1, data.size(), f);
  std::rewind(f);
  ByteSource src(f);
  EXPECT_EQ(src.get(), data[0]);
  std::vector<uint8_t> rest(data.size());
  // One byte was taken by get(), so the request asks for one more than is left. It returns 199999
  // and sets the end.
  EXPECT_EQ(src.read(rest.data(), rest.size()), data.size() - 1);
  EXPECT_TRUE(src.at_end());
  EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + data.size() - 1, data.begin() + 1));
  std::fclose(f);
}

}  // namespace
}  // namespace qep
