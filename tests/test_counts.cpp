#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <random>
#include <vector>

#include "entropy/counts.h"

#include "range_encoding.h"

namespace qep {
namespace {

using Bytes = std::vector<uint8_t>;
using Counts = std::array<uint32_t, 256>;

using test::Encoding;

// One node's coding step: the flag (-1 when none is coded) with the split
// model (zero_weight, total) it is coded with, then the value and its total.
struct Step {
  int flag;
  uint32_t zero_weight, model_total;
  uint32_t value, total;
};

// The stream a given list of steps makes, coded call by call.
Bytes replay(const std::vector<Step>& steps) {
  Encoding e;
  for (const Step& s : steps) {
    if (s.flag >= 0) {
      const uint32_t table[2] = {s.zero_weight, s.model_total - s.zero_weight};
      e.enc.encode_symbol(static_cast<uint32_t>(s.flag), table, s.model_total);
    }
    e.enc.encode_value(s.value, s.total);
  }
  return e.finish();
}

Bytes encode(const Counts& counts) {
  Encoding e;
  encode_counts(e.enc, counts.data());
  return e.finish();
}

// Decodes, and checks the decoder stopped exactly at the end of the stream.
Counts decode(Bytes bytes, uint32_t n) {
  bytes.push_back(0xC3);
  ByteSource src(bytes.data(), bytes.size());
  RangeDecoder dec(src);
  dec.start();
  Counts counts{};
  decode_counts(dec, n, counts.data());
  EXPECT_EQ(src.get(), 0xC3) << "decoder read past the counts";
  EXPECT_FALSE(src.at_end());
  return counts;
}

TEST(Counts, SmallTableCodedStepByStep) {
  Counts counts{};
  counts['a'] = 5;
  counts['b'] = 2;
  counts['c'] = 1;
  counts['d'] = 1;
  counts['r'] = 2;
  const std::vector<Step> steps = {
      {1, 8, 16, 5, 6},  // [0, 256)
      {1, 8, 18, 0, 6},  // [0, 128)
      {1, 8, 20, 0, 6},  // [64, 128)
      {1, 8, 22, 3, 6},  // [96, 128)
      {1, 8, 24, 3, 4},  // [96, 112)
      {1, 8, 26, 1, 2},  // [112, 128)
      {1, 8, 28, 2, 4},  // [96, 104)
      {1, 8, 30, 1, 2},  // [112, 120)
      {0, 8, 32, 3, 5},  // [96, 100)
      {-1, 0, 0, 1, 2},  // [100, 104), m = 1
      {1, 10, 34, 0, 2},  // [112, 116)
      {1, 10, 36, 0, 2},  // [96, 98)
      {0, 10, 38, 1, 2},  // [98, 100)
      {-1, 0, 0, 1, 2},   // [100, 102), m = 1
      {1, 12, 40, 1, 2},  // [114, 116)
  };
  const Bytes bytes = encode(counts);
  EXPECT_EQ(bytes, replay(steps));
  EXPECT_EQ(decode(bytes, 11), counts);
}

// Steps for one byte value s of count n: every level sends the whole count to
// one side, a tail each time, the flag model growing by 2 in its total only.
std::vector<Step> single_value_steps(uint32_t s, uint32_t n) {
  std::vector<Step> steps;
  for (uint32_t level = 0; level < 8; ++level) {
    const bool upper = (s >> (7 - level)) & 1;
    if (n == 1) {
      steps.push_back({-1, 0, 0, upper ? 0u : 1u, 2});
    } else {
      const uint32_t q = (n + 2) / 4;
      steps.push_back({1, 8, 16 + 2 * level, upper ? 0 : 2 * q - 1, 2 * q});
    }
  }
  return steps;
}

TEST(Counts, SingleValueAndLengthOne) {
  for (uint32_t s : {0u, 97u, 200u, 255u}) {
    for (uint32_t n : {1u, 2u, 10u, 1u << 24}) {
      Counts counts{};
      counts[s] = n;
      const Bytes bytes = encode(counts);
      EXPECT_EQ(bytes, replay(single_value_steps(s, n))) << s << " x " << n;
      EXPECT_EQ(decode(bytes, n), counts);
    }
  }
}

TEST(Counts, PairNodeWithTwoOccurrences) {
  // The lowest pair [0, 2) holds m = 2 (q = 1): L = 1 is the middle (flag 0,
  // value 0 of 1), L = 0 and L = 2 are the tails (flag 1, values 0 and 1 of 2).
  // Above it, seven nodes send both occurrences to their lower half.
  struct Case {
    uint32_t count0, count1;
    Step last;
  };
  const Case cases[] = {
      {1, 1, {0, 8, 30, 0, 1}},
      {0, 2, {1, 8, 30, 0, 2}},
      {2, 0, {1, 8, 30, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<Step> steps;
    for (uint32_t level = 0; level < 7; ++level) steps.push_back({1, 8, 16 + 2 * level, 1, 2});
    steps.push_back(c.last);
    Counts counts{};
    counts[0] = c.count0;
    counts[1] = c.count1;
    const Bytes bytes = encode(counts);
    EXPECT_EQ(bytes, replay(steps)) << c.count0 << "," << c.count1;
    EXPECT_EQ(decode(bytes, 2), counts);
  }
}

TEST(Counts, RoundTripRandomCounts) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Counts counts{};
    const int used = 1 + static_cast<int>(rng() % 256);
    const uint32_t scale = 1u << (rng() % 17);
    for (int k = 0; k < used; ++k) counts[rng() % 256] += 1 + static_cast<uint32_t>(rng() % scale);
    const uint32_t n = std::accumulate(counts.begin(), counts.end(), 0u);
    ASSERT_LE(n, 1u << 24);
    EXPECT_EQ(decode(encode(counts), n), counts) << "round " << round;
  }
  Counts all{};
  all.fill(65536);  // 2^24 in all, every node at its largest
  EXPECT_EQ(decode(encode(all), 1u << 24), all);
}

TEST(Counts, DamagedStreamGivesCountsOfTheGivenLength) {
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    Bytes junk(64);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % (1u << 24));
    ByteSource src(junk.data(), junk.size());
    RangeDecoder dec(src);
    dec.start();
    Counts counts{};
    decode_counts(dec, n, counts.data());
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), uint64_t{0}), n);
  }
}

}  // namespace
}  // namespace qep
