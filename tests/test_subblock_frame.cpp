/*
 * Encodes sub-blocks with a Writer and checks the exact bytes it emits, then decodes such bytes
 * with a Reader. The form of a sub-block is not fully recorded in the stream, so both sides are
 * built from the same options, and the caller gives the Reader each sub-block's length and the
 * forward value used in writing. Sub-blocks follow one another in one stream and must be read back
 * in the order written.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec_fixture.h"
#include "format/bitstream.h"
#include "test_util.h"

namespace qep::test {
namespace {

CreateOptions with_block(uint32_t size) {
  CreateOptions s;
  s.block_size = size;
  return s;
}

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(SubBlockFrame, SmallSubBlocksAreStored) {
  const auto fifteen = text("abcabcabcabcabc");
  Writer w(with_block(65536));
  w.sub_block(fifteen);
  // Bit 0 of the first byte set marks a stored sub-block; here the 15 input bytes follow it
  // unchanged.
  std::vector<uint8_t> expect = {0x01};
  expect.insert(expect.end(), fifteen.begin(), fifteen.end());
  EXPECT_EQ(w.finish(), expect);

  CreateOptions ignore = with_block(65536);
  ignore.ignore_checks = true;
  Writer sorted(ignore);
  sorted.sub_block(fifteen);
  EXPECT_EQ(sorted.finish()[0] & 1, 0) << "sorted under ignore_checks";

  for (bool ig : {false, true}) {
    CreateOptions s = with_block(65536);
    s.ignore_checks = ig;
    Writer empty(s);
    empty.sub_block({});
    EXPECT_EQ(empty.finish(), std::vector<uint8_t>{0x01});
  }
}

TEST(SubBlockFrame, HeaderBitsOfSortedAndRawForms) {
  const auto sixteen = text("abracadabracadab");
  Writer w(with_block(65536));
  w.sub_block(sixteen);
  const auto& bytes = w.finish();
  ASSERT_GT(bytes.size(), 1u);
  EXPECT_EQ(bytes[0] & 1, 0);
  uint32_t primary = bytes[0] >> 1;
  EXPECT_LT(primary, 16u);
  EXPECT_EQ(bytes[0] >> 6, 0) << "flag and a 5-bit index make one byte";

  CreateOptions raw = with_block(65536);
  raw.skip_coding = true;
  Writer r(raw);
  r.sub_block(sixteen);
  const auto& rb = r.finish();
  ASSERT_EQ(rb.size(), 1u + 16u);  // ceil((1 + 5) / 8) header bytes, then the last column
  // Skipping the coding changes only the payload: flag and primary index stay as in the coded
  // form.
  EXPECT_EQ(rb[0], bytes[0]);

  CreateOptions plain = with_block(65536);
  plain.skip_sort = plain.skip_coding = true;
  Writer p(plain);
  p.sub_block(sixteen);
  EXPECT_EQ(p.finish(), sixteen) << "no header bits with skip_sort";
}

TEST(SubBlockFrame, RoundTripsEveryPayloadForm) {
  const auto data = random_bytes(50000, 4, 12);
  // Each bit of mode drives one switch, so all eight combinations run: mode 5, for example, skips
  // the sort, keeps the coding and passes forward as 0.
  for (int mode = 0; mode < 8; ++mode) {
    CreateOptions s = with_block(65536);
    s.skip_sort = mode & 1;
    s.skip_coding = mode & 2;
    const uint8_t forward = (mode & 4) ? 0 : 1;
    Writer w(s);
    w.sub_block(data, forward);
    w.sub_block(text("short"), forward);
    w.sub_block(random_bytes(4096, 9), forward);  // near uniform: refused by the sort
    Reader r(s, w.finish());
    ASSERT_EQ(r.sub_block(50000, forward), SubBlockResult::ok) << mode;
    EXPECT_EQ(r.buffer(50000), data) << mode;
    ASSERT_EQ(r.sub_block(5, forward), SubBlockResult::ok);
    EXPECT_EQ(r.buffer(5), text("short"));
    ASSERT_EQ(r.sub_block(4096, forward), SubBlockResult::ok);
    EXPECT_EQ(r.buffer(4096), random_bytes(4096, 9));
    EXPECT_EQ(r.in.get(), 255);
    EXPECT_TRUE(r.in.at_end()) << "the decoder consumed exactly the encoder's bytes";
  }
}

TEST(SubBlockFrame, DamageIsReported) {
  CreateOptions raw = with_block(65536);
  raw.skip_coding = true;
  Writer w(raw);
  w.sub_block(text("abracadabracadab"));
  auto bytes = w.finish();
  // The 5-bit field can hold 16, but valid indexes for 16 bytes end at 15. With the flag bit clear
  // the header byte becomes 0x20.
  bytes[0] = static_cast<uint8_t>((bytes[0] & 1) | (16 << 1));  // primary index 16 of 16
  Reader bad(raw, bytes);
  EXPECT_EQ(bad.sub_block(16), SubBlockResult::corrupt);

  // The damage above went into a copy, so this starts from the sound 17 bytes; cutting to 10
  // leaves the header and 9 of 16 payload bytes.
  auto cut = w.bytes;
  cut.resize(10);
  Reader short_read(raw, cut);
  EXPECT_EQ(short_read.sub_block(16), SubBlockResult::input_ended);
  Reader nothing(raw, {});
  EXPECT_EQ(nothing.sub_block(16), SubBlockResult::input_ended);
}

}  // namespace
}  // namespace qep::test
