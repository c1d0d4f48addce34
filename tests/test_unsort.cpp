// Inverse block sort: small columns by hand in both directions, the largest
// sub-block, and damaged input that must be rejected without stray accesses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bwt/block_sort.h"
#include "bwt/sort_control.h"
#include "bwt/unsort.h"

namespace qep {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Counts {
  uint32_t c[256] = {};
};

Counts counts_of(const Bytes& last) {
  Counts k;
  for (uint8_t b : last) ++k.c[b];
  return k;
}

// Vector and destination sized exactly, so that any stray access is caught
// by the address checker; the destination starts filled with a marker.
struct Unsorted {
  bool ok;
  Bytes out;
};

Unsorted run_unsort(const Bytes& last, const uint32_t* counts, uint32_t primary, bool forward,
               uint32_t n) {
  std::vector<uint32_t> vector(std::max<size_t>({n, (last.size() + 3) / 4, 1}));
  std::memcpy(vector.data(), last.data(), last.size());
  Unsorted r;
  r.out.assign(n, 0xA5);
  r.ok = unsort(vector.data(), counts, primary, forward, n, r.out.data());
  return r;
}

Unsorted run_unsort(const Bytes& last, uint32_t primary, bool forward) {
  const Counts k = counts_of(last);
  return run_unsort(last, k.c, primary, forward, static_cast<uint32_t>(last.size()));
}

TEST(Unsort, SmallColumnsBothDirections) {
  struct Case {
    const char* last;
    uint32_t primary;
    bool forward;
    const char* block;
  };
  const Case cases[] = {
      {"nnbaaa", 3, true, "banana"},           {"nnbaaa", 2, false, "banana"},
      {"rdarcaaaabb", 2, true, "abracadabra"}, {"bdbcarraaaa", 4, false, "abracadabra"},
      {"aaaa", 3, true, "aaaa"},               {"aaaa", 3, false, "aaaa"},
      {"x", 0, true, "x"},                     {"x", 0, false, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.last) + (c.forward ? " forward" : " reverse"));
    const Unsorted r = run_unsort(bytes_of(c.last), c.primary, c.forward);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, bytes_of(c.block));
  }
}

// b a^(n-1) sorts to L = a^(n-2) b a with the whole sequence last: with n = 2^24
// the links reach the top of their 24 bits. Read in reverse the same column
// is that of a^(n-1) b.
TEST(Unsort, LargestSubBlock) {
  const uint32_t n = 1u << 24;
  Bytes last(n, 'a');
  last[n - 2] = 'b';
  for (bool forward : {true, false}) {
    const Unsorted r = run_unsort(last, n - 1, forward);
    ASSERT_TRUE(r.ok);
    const size_t b_at = forward ? 0 : n - 1;
    EXPECT_EQ(r.out[b_at], 'b');
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), 'a'), n - 1);
  }
}

TEST(Unsort, RejectsImpossibleSizesAndIndex) {
  const Bytes last = bytes_of("nnbaaa");
  const Counts k = counts_of(last);
  struct Case {
    const char* what;
    uint32_t primary;
    uint32_t n;
  };
  const Case cases[] = {
      {"primary index n", 6, 6},
      {"primary index above n", 1000, 6},
      {"empty", 0, 0},
  };
  for (const Case& c : cases) {
    const Unsorted r = run_unsort(last, k.c, c.primary, true, c.n);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.out, Bytes(c.n, 0xA5)) << c.what;
  }
  // Above 2^24 is refused before the vector is touched: this one holds 2 words.
  std::vector<uint32_t> small(2, 0);
  uint8_t dest = 0;
  Counts big;
  big.c[0] = (1u << 24) + 1;
  EXPECT_FALSE(unsort(small.data(), big.c, 0, true, (1u << 24) + 1, &dest));
}

// Damaged archives: counts that do not describe L would send links outside
// the vector; they are rejected and the destination is left alone.
TEST(Unsort, RejectsCountsThatDoNotMatchTheColumn) {
  const Bytes last = bytes_of("rdarcaaaabb");
  const uint32_t n = static_cast<uint32_t>(last.size());
  struct Case {
    const char* what;
    void (*damage)(Counts&);
  };
  const Case cases[] = {
      {"one short", [](Counts& k) { --k.c[uint8_t{'a'}]; }},
      {"one over", [](Counts& k) { ++k.c[uint8_t{'r'}]; }},
      {"moved between values", [](Counts& k) { --k.c[uint8_t{'a'}], ++k.c[uint8_t{'z'}]; }},
      {"moved between present values", [](Counts& k) { --k.c[uint8_t{'a'}], ++k.c[uint8_t{'b'}]; }},
      {"sum wraps to n", [](Counts& k) { k.c[0] = 0xFFFFFFFF, ++k.c[uint8_t{'a'}]; }},
      {"all on one value", [](Counts& k) { std::memset(k.c, 0, sizeof k.c), k.c[255] = 11; }},
  };
  for (const Case& c : cases) {
    for (bool forward : {true, false}) {
      Counts k = counts_of(last);
      c.damage(k);
      const Unsorted r = run_unsort(last, k.c, 2, forward, n);
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_EQ(r.out, Bytes(n, 0xA5)) << c.what;
    }
  }
}

// The inverse exactly as defined: links from the rows in the order p, then
// the others upwards, then the walk; for any column, also one that is not a
// single cycle (a damaged archive that the block check catches later).
Bytes reference_unsort(const Bytes& last, uint32_t p, bool forward) {
  const uint32_t n = static_cast<uint32_t>(last.size());
  uint32_t cum[256] = {};
  for (uint8_t b : last) ++cum[b];
  for (uint32_t c = 0, sum = 0; c < 256; ++c) {
    const uint32_t size = cum[c];
    cum[c] = sum;
    sum += size;
  }
  std::vector<uint32_t> link(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = i == 0 ? p : (i <= p ? i - 1 : i);
    if (forward) {
      link[cum[last[r]]++] = r;
    } else {
      link[r] = cum[last[r]]++;
    }
  }
  Bytes out(n);
  uint32_t i = p;
  for (uint32_t j = 0; j < n; ++j) {
    if (forward) i = link[i];
    out[j] = last[i];
    if (!forward) i = link[i];
  }
  return out;
}

TEST(Unsort, EqualsTheDefinitionOnArbitraryColumns) {
  std::mt19937 rng(42);
  // Small vectors take the plain walk, large ones are decoded in pieces.
  for (uint32_t n : {1u, 2u, 3000u, 131071u, 131072u, 300000u}) {
    for (uint32_t alphabet : {1u, 2u, 256u}) {
      Bytes last(n);
      for (auto& b : last) b = static_cast<uint8_t>(rng() % alphabet);
      for (uint32_t primary : {0u, n - 1, static_cast<uint32_t>(rng() % n)}) {
        for (bool forward : {true, false}) {
          const Unsorted r = run_unsort(last, primary, forward);
          ASSERT_TRUE(r.ok);
          ASSERT_EQ(r.out, reference_unsort(last, primary, forward))
              << n << " " << alphabet << " " << primary << " " << forward;
        }
      }
    }
  }
}

// A real column of a sub-block large enough to be decoded in pieces.
TEST(Unsort, LargeSortedColumn) {
  const uint32_t n = 140000;
  std::mt19937 rng(3);
  Bytes block(n);
  for (auto& b : block) b = static_cast<uint8_t>("the quick brown fox"[rng() % 19]);
  for (bool forward : {true, false}) {
    Bytes seq = block;
    if (!forward) std::reverse(seq.begin(), seq.end());
    // Last column by a plain sort of the suffixes of seq.
    std::vector<uint32_t> sa(n);
    for (uint32_t i = 0; i < n; ++i) sa[i] = i;
    std::sort(sa.begin(), sa.end(), [&](uint32_t a, uint32_t b) {
      const uint32_t common = n - std::max(a, b);
      const int c = std::memcmp(seq.data() + a, seq.data() + b, common);
      return c != 0 ? c < 0 : a > b;  // equal so far: the shorter one first
    });
    Bytes last(n);
    uint32_t primary = 0;
    for (uint32_t r = 0; r < n; ++r) {
      if (sa[r] == 0) primary = r;
      last[r] = seq[sa[r] == 0 ? n - 1 : sa[r] - 1];
    }
    const Unsorted u = run_unsort(last, primary, forward);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.out, block);
  }
}

// Sub-blocks of n bytes sorted by the block sort (suffix sorter path), then
// their columns inverted: each must come back whole.
class SortedColumns {
 public:
  explicit SortedColumns(uint32_t n) : n_(n), words_((8 * size_t{n} + 1040) / 4 + 65538) {
    area_.work = words_.data();
    area_.work_bytes = 8 * size_t{n} + 1040;
    area_.buckets = words_.data() + area_.work_bytes / 4;
  }

  void expect_round_trip(const Bytes& input, bool forward) {
    Bytes data = input;
    const SortResult sorted =
        block_sort_controlled(data.data(), n_, forward, true, area_, SortControl{0}, nullptr);
    ASSERT_FALSE(sorted.area_too_small);
    std::vector<uint32_t> vector(n_);
    std::memcpy(vector.data(), data.data(), n_);
    Bytes out(n_);
    ASSERT_TRUE(unsort(vector.data(), sorted.counts, sorted.primary_index, forward, n_, out.data()));
    EXPECT_TRUE(out == input) << "forward " << forward;
  }

 private:
  uint32_t n_;
  std::vector<uint32_t> words_;
  SortArea area_;
};

// Repetitive sub-blocks line rows up with positions in long regular runs;
// the pieces between cuts must still join into the whole (some of them
// longer than a lane gathers at once).
TEST(Unsort, LargeRepetitiveColumns) {
  const uint32_t n = (1u << 20) + 7;
  std::mt19937 rng(5);
  Bytes kib(1024);
  for (auto& b : kib) b = static_cast<uint8_t>(rng());
  Bytes fib{'a'}, next{'a', 'b'};
  while (next.size() < n) {
    Bytes joined = next;
    joined.insert(joined.end(), fib.begin(), fib.end());
    fib.swap(next);
    next.swap(joined);
  }
  auto repeat = [&](const Bytes& unit) {
    Bytes s(n);
    for (uint32_t i = 0; i < n; ++i) s[i] = unit[i % unit.size()];
    return s;
  };
  const Bytes inputs[] = {Bytes(n, 'a'), repeat(bytes_of("ab")), repeat(kib), repeat(next)};
  SortedColumns columns(n);
  for (const Bytes& input : inputs) {
    SCOPED_TRACE(std::string(input.begin(), input.begin() + 2));
    for (bool forward : {true, false}) columns.expect_round_trip(input, forward);
  }
}

// Above 2^23 rows the rounds find cuts by their words' links of all ones; at
// 2^24 rows that is also the real link of one row, which must not end a
// piece. A real column of text, so that the pieces make one cycle and the
// rounds' bytes are the ones handed on.
TEST(Unsort, RealLinkOfAllOnesAtTwoToThe24Rows) {
  const uint32_t n = 1u << 24;
  std::mt19937 rng(11);
  Bytes input(n);
  for (auto& b : input) b = static_cast<uint8_t>("abcdefgh"[rng() % 8]);
  SortedColumns columns(n);
  for (bool forward : {true, false}) columns.expect_round_trip(input, forward);
}

}  // namespace
}  // namespace qep
