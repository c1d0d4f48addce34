#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "entropy/distance_transform.h"
#include "entropy/pending_queue.h"
#include "entropy/recency_list.h"
#include "pending_queue_check.h"

namespace qep {
namespace {

using Bytes = std::vector<uint8_t>;

struct Transformed {
  DistanceArray da;
  std::vector<uint32_t> slots;
  explicit Transformed(const Bytes& data) : slots(data.size(), 0xDEADBEEF) {
    da.slots = slots.data();
    distance_transform(data.data(), static_cast<uint32_t>(data.size()), da);
  }
  uint32_t value(size_t j) const { return slots[j] & kDistanceValueMask; }
  uint32_t flags(size_t j) const { return slots[j] >> 24; }  // NEAR2 + 2 * NEAR3
};

std::array<uint32_t, 256> count_of(const Bytes& data) {
  std::array<uint32_t, 256> counts{};
  for (uint8_t b : data) ++counts[b];
  return counts;
}

const Bytes kExample = {'r', 'd', 'a', 'r', 'c', 'a', 'a', 'a', 'a', 'b', 'b'};

TEST(DistanceTransform, ShortSequenceByHand) {
  detail::RecencyList<false> recency;
  std::vector<uint32_t> ranks;
  for (uint8_t b : kExample) ranks.push_back(recency.move_to_front(b));
  EXPECT_EQ(ranks, (std::vector<uint32_t>{141, 155, 158, 2, 157, 2, 0, 0, 0, 158, 0}));

  Transformed t(kExample);
  std::map<int, uint32_t> first;
  for (int s = 0; s < 256; ++s) {
    if (t.da.first[s] != 0) first[s] = t.da.first[s];
  }
  EXPECT_EQ(first, (std::map<int, uint32_t>{{'a', 3}, {'b', 9}, {'c', 4}, {'d', 2}, {'r', 1}}));
  const uint32_t values[11] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint32_t flags[11] = {2, 0, 2, 2, 3, 3, 1, 2, 1, 0, 0};
  for (size_t j = 0; j < 11; ++j) {
    EXPECT_EQ(t.value(j), values[j]) << j;
    EXPECT_EQ(t.flags(j), flags[j]) << j;
  }
}

// Ranks and order against a plain list, for values anywhere in it: every
// block boundary of a vector search, the back, runs of the front value, and
// long enough for the times of the values behind the first sixteen to run
// out several times.
template <bool kWide>
void check_recency_list() {
  std::vector<uint8_t> plain(256);
  for (int i = 0; i < 256; ++i) plain[i] = static_cast<uint8_t>(255 - i);
  detail::RecencyList<kWide> recency;
  std::mt19937 rng(4);
  for (int k = 0; k < 120000; ++k) {
    const uint32_t rank = k % 5 == 0 ? 255 - rng() % 3 : (k % 5 == 1 ? 0 : rng() % 256);
    const uint8_t a = plain[k % 7 == 0 ? rng() % 40 : rank];
    const auto at = std::find(plain.begin(), plain.end(), a);
    const uint32_t want = static_cast<uint32_t>(at - plain.begin());
    plain.erase(at);
    plain.insert(plain.begin(), a);
    ASSERT_EQ(recency.move_to_front(a), want) << k;
    ASSERT_EQ(recency.front(), a);
  }
  // The order itself: moving every value to the front in the plain list's
  // reverse order gives ranks 255 each time exactly when the orders agree.
  for (int i = 255; i >= 0; --i) {
    ASSERT_EQ(recency.move_to_front(plain[255]), 255u) << i;
    plain.insert(plain.begin(), plain[255]);
    plain.pop_back();
  }
}

TEST(DistanceTransform, RecencyListMatchesPlainList) {
  check_recency_list<false>();
#if defined(QEP_WIDE_VECTORS)
  if (wide_vectors_available()) check_recency_list<true>();
#endif
}

// The values and flags from their definition over the sequence preceded by the
// 256 byte values, by brute force.
void check_against_definition(const Bytes& data) {
  const size_t n = data.size();
  std::vector<int> e(256);
  for (int k = 0; k < 256; ++k) e[k] = k;
  e.insert(e.end(), data.begin(), data.end());
  Transformed t(data);

  for (size_t k = 0; k < e.size(); ++k) {
    size_t next = k + 1;
    while (next < e.size() && e[next] != e[k]) ++next;
    uint32_t v = 0;
    if (next < e.size() && next > k + 1) {
      std::set<int> between(e.begin() + static_cast<long>(k) + 1, e.begin() + static_cast<long>(next));
      v = static_cast<uint32_t>(next - k - between.size());
    }
    const uint32_t got = k < 256 ? t.da.first[k] : t.value(k - 256);
    ASSERT_EQ(got, v) << "slot " << k << " of n = " << n;
  }
  // Rank of e[i] just before i: distinct values after its previous occurrence.
  auto rank = [&](size_t i) {
    size_t prev = i - 1;
    while (e[prev] != e[i]) --prev;
    return std::set<int>(e.begin() + static_cast<long>(prev) + 1, e.begin() + static_cast<long>(i)).size();
  };
  for (size_t j = 0; j < n; ++j) {
    const bool near2 = j + 2 < n && rank(256 + j + 2) <= 1;
    const bool near3 = j + 3 < n && rank(256 + j + 3) <= 2;
    ASSERT_EQ(t.flags(j), (near2 ? 1u : 0u) + (near3 ? 2u : 0u)) << "position " << j;
  }
}

Bytes random_bytes(std::mt19937& rng, size_t n, uint32_t alphabet, uint32_t run_chance, uint32_t longest_run = 6) {
  Bytes data;
  while (data.size() < n) {
    const uint8_t b = static_cast<uint8_t>(255 - rng() % alphabet);
    size_t run = rng() % 100 < run_chance ? 1 + rng() % longest_run : 1;
    while (run-- > 0 && data.size() < n) data.push_back(b);
  }
  return data;
}

TEST(DistanceTransform, MatchesDefinition) {
  std::mt19937 rng(3);
  check_against_definition(kExample);
  check_against_definition({255, 255, 0});
  for (size_t n : {1, 2, 3, 4, 5, 17, 200}) {
    for (uint32_t alphabet : {1u, 2u, 3u, 5u, 40u, 256u}) {
      for (uint32_t runs : {0u, 50u}) check_against_definition(random_bytes(rng, n, alphabet, runs));
    }
  }
  // Runs of every length up to past sixteen, which are taken many at a time,
  // ending anywhere up to the last position.
  for (size_t n : {16, 19, 40, 300}) {
    for (uint32_t alphabet : {2u, 7u}) check_against_definition(random_bytes(rng, n, alphabet, 70, 40));
  }
}

TEST(DistanceTransform, OneValueRepeated) {
  for (uint8_t s : {uint8_t{7}, uint8_t{255}}) {
    const Bytes data(50, s);
    Transformed t(data);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(t.da.first[k], k == s && s != 255 ? 1u : 0u);
    for (size_t j = 0; j < data.size(); ++j) {
      EXPECT_EQ(t.value(j), 0u);
      EXPECT_EQ(t.flags(j), (j + 2 < 50 ? 1u : 0u) + (j + 3 < 50 ? 2u : 0u)) << j;
    }
  }
}

TEST(DistanceTransform, LargestFirstValueIsExact) {
  // The only occurrence of the smallest value, at the last of 2^24 positions.
  Bytes data(1u << 24, 9);
  data.back() = 1;
  Transformed t(data);
  EXPECT_EQ(t.da.first[1], 1u << 24);
  EXPECT_EQ(t.da.first[9], 1u);
}

// Supplies the inverse with scripted or transform-made distances, and records
// what it is asked and what the queue shows when it asks.
struct ScriptedSource {
  std::map<uint32_t, uint32_t> first;     // value -> x
  std::map<uint32_t, uint32_t> position;  // j -> x
  std::vector<uint32_t> first_asked, positions_asked;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> queues;  // first 5 entries
  std::vector<uint32_t> flags;

  uint32_t first_x(uint32_t s) {
    first_asked.push_back(s);
    return first.at(s);
  }
  uint32_t position_x(uint32_t j, const detail::PendingQueue& q) {
    positions_asked.push_back(j);
    std::vector<std::pair<uint32_t, uint32_t>> head;
    for (int i = 0; i < 5; ++i) head.emplace_back(q.pos[i], q.value[i]);
    queues.push_back(head);
    flags.push_back(detail::queue_flags(q, j));
    return position.at(j);
  }
};

TEST(InverseTransform, ShortSequenceByHand) {
  ScriptedSource src;
  src.first = {{'a', 2}, {'b', 8}, {'c', 3}, {'d', 1}, {'r', 0}};
  src.position = {{0, 0}, {2, 0}};
  const auto counts = count_of(kExample);
  Bytes out(kExample.size());
  detail::rebuild_sequence(counts.data(), 11, out.data(), src);
  EXPECT_EQ(out, kExample);
  EXPECT_EQ(src.first_asked, (std::vector<uint32_t>{'a', 'b', 'c', 'd', 'r'}));
  EXPECT_EQ(src.positions_asked, (std::vector<uint32_t>{0, 2}));
  using Q = std::vector<std::pair<uint32_t, uint32_t>>;
  // First occurrences r 0, d 1, a 2, c 4, b 9.
  EXPECT_EQ(src.queues[0], (Q{{0, 'r'}, {1, 'd'}, {2, 'a'}, {4, 'c'}, {9, 'b'}}));
  // r went past the taken 1 and 2 to 3; d's last occurrence left the queue.
  EXPECT_EQ(src.queues[1], (Q{{2, 'a'}, {3, 'r'}, {4, 'c'}, {9, 'b'}, {12, 0}}));
  EXPECT_EQ(src.flags, (std::vector<uint32_t>{NEAR3_FLAG, NEAR3_FLAG}));
}

// The inverse fed with the transform's own values rebuilds the sequence, asks
// for exactly the coded slots, and sees the flags the transform stored.
struct TransformSource {
  const Bytes& data;
  const Transformed& t;
  size_t asked = 0;

  uint32_t first_x(uint32_t s) {
    ++asked;
    EXPECT_NE(t.da.first[s], 0u) << "asked for uncoded value " << s;
    return t.da.first[s] - 1;
  }
  uint32_t position_x(uint32_t j, const detail::PendingQueue& q) {
    ++asked;
    EXPECT_EQ(q.value[0], data[j]);
    EXPECT_NE(t.value(j), 0u) << "asked for uncoded position " << j;
    const uint32_t stored = t.slots[j] & (NEAR2_FLAG | NEAR3_FLAG);
    const uint32_t seen = detail::queue_flags(q, j);
    EXPECT_EQ((stored & NEAR2_FLAG) != 0, seen == NEAR2_FLAG) << j;
    EXPECT_EQ(stored == NEAR3_FLAG, seen == NEAR3_FLAG) << j;
    return t.value(j) - 1;
  }
};

void check_inverse(const Bytes& data) {
  Transformed t(data);
  size_t coded = 0;
  for (uint32_t v : t.da.first) coded += v != 0;
  for (size_t j = 0; j < data.size(); ++j) coded += t.value(j) != 0;
  TransformSource src{data, t};
  const auto counts = count_of(data);
  Bytes out(data.size());
  detail::rebuild_sequence(counts.data(), static_cast<uint32_t>(data.size()), out.data(), src);
  ASSERT_EQ(out, data);
  EXPECT_EQ(src.asked, coded);
}

TEST(InverseTransform, RebuildsFromTransformedValues) {
  std::mt19937 rng(11);
  check_inverse(kExample);
  check_inverse({255});
  check_inverse({255, 0, 255, 255, 3});  // 255 at 0 is placed without a value
  check_inverse(Bytes(300, 255));
  for (size_t n : {1, 2, 3, 256, 257, 5000}) {
    for (uint32_t alphabet : {1u, 2u, 4u, 30u, 256u}) {
      for (uint32_t runs : {0u, 60u}) check_inverse(random_bytes(rng, n, alphabet, runs));
    }
  }
  Bytes every(256 * 3);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i * 7);
  check_inverse(every);
}

// The fuzz target's differential check on a fixed set of inputs: every mode
// of counts and distances, short and long sub-blocks, bytes of every kind.
TEST(InverseTransform, MatchesPlainRebuildOnArbitraryInput) {
  std::mt19937 rng(12);
  for (int k = 0; k < 600; ++k) {
    std::vector<uint8_t> input(4 + rng() % (k % 3 == 0 ? 2000 : 200));
    for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
    input[2] = static_cast<uint8_t>(k);  // every mode in turn
    if (k % 4 == 0) input[1] &= 0x01;  // n up to 512, where walks reach the sentinel
    const std::string difference = check::compare_rebuilds(input.data(), input.size());
    ASSERT_EQ(difference, "") << "input " << k;
  }
}

}  // namespace
}  // namespace qep
