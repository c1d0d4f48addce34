// Forward block sort: small inputs by hand, the randomness test, and equality with
// a plain suffix sort on many inputs, on both the comparison path and the
// suffix-sorter path, in the creation run's memory layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bwt/block_sort.h"
#include "bwt/sort_control.h"
#include "bwt/suffix_sais.h"
#include "bwt/unsort.h"

#if defined(__SANITIZE_ADDRESS__)
#define QEP_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEP_SLOW_BUILD 1
#endif
#endif
#ifndef QEP_SLOW_BUILD
#define QEP_SLOW_BUILD 0
#endif

namespace qep {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The creation run's one area for block size `block`: keys and coder work,
// room for the second sort array, the block buffer, the bucket table.
class CreationArea {
 public:
  CreationArea(uint32_t block, bool analysis) {
    unit_ = analysis ? block + block / 4 : block;
    const size_t bytes = 8 * size_t{unit_} + 263192;
    words_.assign(bytes / 4, 0xDEADBEEF);
    area_.work = words_.data();
    area_.work_bytes = 8 * size_t{unit_} + 1040;
    area_.buckets = words_.data() + area_.work_bytes / 4;
  }
  uint8_t* block_buffer() {
    return reinterpret_cast<uint8_t*>(words_.data()) + 7 * size_t{unit_} + 1040;
  }
  const SortArea& area() const { return area_; }

 private:
  uint32_t unit_;
  std::vector<uint32_t> words_;
  SortArea area_;
};

struct Sorted {
  SortResult result;
  Bytes last;
  SortTrace trace;
};

// Sorts `input` placed at the start of the block buffer of an area for a
// block of `block` bytes (at least the input's length).
Sorted run_sort(const Bytes& input, bool forward, bool ignore_checks = true,
                SortControl control = SortControl{}, uint32_t block = 0, bool analysis = true) {
  const uint32_t n = static_cast<uint32_t>(input.size());
  CreationArea area(std::max(block, n), analysis);
  uint8_t* data = area.block_buffer();
  std::copy(input.begin(), input.end(), data);
  Sorted out;
  out.result = block_sort_controlled(data, n, forward, ignore_checks, area.area(), control,
                                     &out.trace);
  out.last.assign(data, data + n);
  return out;
}

// Suffix order by prefix doubling over ranks: the end of the sequence ranks
// below every byte.
std::vector<uint32_t> reference_suffix_array(const Bytes& s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  std::vector<uint32_t> sa(n), rank(s.begin(), s.end()), next(n);
  std::iota(sa.begin(), sa.end(), 0u);
  for (uint32_t k = 1;; k *= 2) {
    auto key = [&](uint32_t i) {
      return std::pair<uint32_t, uint32_t>(rank[i], i + k < n ? rank[i + k] + 1 : 0);
    };
    std::sort(sa.begin(), sa.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    next[sa[0]] = 0;
    for (uint32_t i = 1; i < n; ++i) next[sa[i]] = next[sa[i - 1]] + (key(sa[i - 1]) < key(sa[i]));
    rank.swap(next);
    if (rank[sa[n - 1]] == n - 1 || k >= n) break;
  }
  return sa;
}

struct Transform {
  Bytes last;
  uint32_t primary = 0;
};

Transform reference_transform(Bytes s, bool forward) {
  if (!forward) std::reverse(s.begin(), s.end());
  const std::vector<uint32_t> sa = reference_suffix_array(s);
  Transform t;
  for (uint32_t r = 0; r < sa.size(); ++r) {
    if (sa[r] == 0) t.primary = r;
    t.last.push_back(sa[r] == 0 ? s.back() : s[sa[r] - 1]);
  }
  return t;
}

Bytes unsorted(const Sorted& sorted, bool forward) {
  const uint32_t n = static_cast<uint32_t>(sorted.last.size());
  std::vector<uint32_t> vector(n);
  std::memcpy(vector.data(), sorted.last.data(), n);
  Bytes out(n);
  EXPECT_TRUE(unsort(vector.data(), sorted.result.counts, sorted.result.primary_index, forward, n,
                     out.data()));
  return out;
}

TEST(BlockSort, SmallInputsBothDirections) {
  struct Case {
    const char* input;
    bool forward;
    const char* last;
    uint32_t primary;
  };
  const Case cases[] = {
      {"banana", true, "nnbaaa", 3},           {"banana", false, "nnbaaa", 2},
      {"abracadabra", true, "rdarcaaaabb", 2}, {"abracadabra", false, "bdbcarraaaa", 4},
      {"aaaa", true, "aaaa", 3},               {"aaaa", false, "aaaa", 3},
      {"x", true, "x", 0},                     {"x", false, "x", 0},
  };
  for (const Case& c : cases) {
    for (uint32_t work : {24u, 0u}) {  // comparison path, then the suffix sorter
      SCOPED_TRACE(std::string(c.input) + (c.forward ? " forward" : " reverse") +
                   (work ? "" : " suffix sorter"));
      const Sorted s = run_sort(bytes_of(c.input), c.forward, true, SortControl{work});
      EXPECT_FALSE(s.result.refused);
      EXPECT_EQ(s.last, bytes_of(c.last));
      EXPECT_EQ(s.result.primary_index, c.primary);
      EXPECT_EQ(s.trace.fallback, work == 0);
    }
  }
}

TEST(BlockSort, CountsAreTheByteCounts) {
  const Bytes input = bytes_of("mississippi river");
  const Sorted s = run_sort(input, true);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(s.result.counts[b], std::count(input.begin(), input.end(), b)) << b;
  }
}

// The comparison sort relies on zero padding past the end: the last byte
// alone and the same byte followed by zeros have equal keys.
TEST(BlockSort, ZeroPaddedKeysOfTheLastSuffix) {
  const Bytes inputs[] = {
      Bytes{'c', 0, 0, 0, 'y', 'c'},
      Bytes{'c', 0, 0, 0, 0, 'c', 0, 0},
      Bytes{0, 0, 0, 0, 0, 1, 0},
      Bytes{5, 0, 0, 5, 0, 0, 5, 0},
  };
  for (const Bytes& input : inputs) {
    for (bool forward : {true, false}) {
      const Transform want = reference_transform(input, forward);
      const Sorted s = run_sort(input, forward);
      EXPECT_EQ(s.last, want.last);
      EXPECT_EQ(s.result.primary_index, want.primary);
    }
  }
}

// ---- randomness test ----

// Sequence of n bytes in which each value b occurs group[b] times; the rest
// of the statistics is shuffled.
Bytes with_group_sizes(const std::vector<uint32_t>& group, uint32_t seed) {
  Bytes s;
  for (int b = 0; b < 256; ++b) s.insert(s.end(), group[b], static_cast<uint8_t>(b));
  std::mt19937 rng(seed);
  std::shuffle(s.begin(), s.end(), rng);
  return s;
}

TEST(BlockSort, UniformBytesAreRefusedUnlessChecksAreIgnored) {
  const Bytes input = with_group_sizes(std::vector<uint32_t>(256, 4), 1);
  // Also where the suffix sorter would take the sub-block at once.
  for (const SortControl& control : {SortControl{}, SortControl{0}}) {
    const Sorted refused = run_sort(input, true, false, control);
    EXPECT_TRUE(refused.result.refused);
    EXPECT_EQ(refused.last, input);  // nothing changed
  }

  const Sorted sorted = run_sort(input, true, true);
  EXPECT_FALSE(sorted.result.refused);
  const Transform want = reference_transform(input, true);
  EXPECT_EQ(sorted.last, want.last);
  EXPECT_EQ(sorted.result.primary_index, want.primary);
}

// 1024 bytes: D over the group sizes decides against n/4 = 256 on its own.
TEST(BlockSort, FirstRandomnessThreshold) {
  struct Case {
    int raised_by_two;  // values with 6 occurrences, as many with 2
    int raised_by_one;  // values with 5 occurrences, as many with 3
    bool refused;       // D = 4 * raised_by_two + 2 * raised_by_one
  };
  const Case cases[] = {{64, 0, false}, {63, 1, true}, {63, 2, false}, {0, 0, true}};
  for (const Case& c : cases) {
    std::vector<uint32_t> group(256, 4);
    int b = 0;
    for (int i = 0; i < c.raised_by_two; ++i) group[b++] += 2, group[b++] -= 2;
    for (int i = 0; i < c.raised_by_one; ++i) group[b++] += 1, group[b++] -= 1;
    const Bytes input = with_group_sizes(group, 7);
    ASSERT_EQ(input.size(), 1024u);
    EXPECT_EQ(run_sort(input, true, false).result.refused, c.refused)
        << c.raised_by_two << " " << c.raised_by_one;
  }
}

TEST(BlockSort, RunOfOneByteIsNeverRefused) {
  for (uint32_t n : {16u, 255u, 256u, 4096u, 131072u, 131073u, 300000u}) {
    const Sorted s = run_sort(Bytes(n, 'q'), true, false);
    EXPECT_FALSE(s.result.refused) << n;
    EXPECT_EQ(s.last, Bytes(n, 'q'));
    EXPECT_EQ(s.result.primary_index, n - 1);
    EXPECT_EQ(s.result.counts[uint8_t{'q'}], n);
  }
}

TEST(BlockSort, ShortSequencesAreNeverRefused) {
  // n < 256: n/256 = 0, so D = n >= n/4.
  Bytes input(255);
  std::iota(input.begin(), input.end(), uint8_t{0});
  EXPECT_FALSE(run_sort(input, true, false).result.refused);
}

// 262144 bytes, every value 1024 times, prefixes (the last byte followed by 0
// counting as one) 4 times each, except that the 2x2 blocks of the prefix
// table listed in `moved` have +s, -s, -s, +s added. The sequence is an
// Euler circuit from byte 0 through the multigraph of the prefix table.
Bytes with_prefix_table(const std::vector<int>& moved_by) {
  std::vector<uint32_t> edges(65536, 4);
  for (size_t block = 0; block < moved_by.size(); ++block) {
    const uint32_t u = 2 * static_cast<uint32_t>(block / 128), v = 2 * static_cast<uint32_t>(block % 128);
    const int s = moved_by[block];
    edges[(u << 8) | v] += s;
    edges[(u << 8) | (v + 1)] -= s;
    edges[((u + 1) << 8) | v] -= s;
    edges[((u + 1) << 8) | (v + 1)] += s;
  }
  // Hierholzer: vertices of the circuit in reverse order of completion.
  std::vector<uint32_t> next_out(256, 0);  // next target to try from each vertex
  std::vector<uint32_t> stack{0}, circuit;
  while (!stack.empty()) {
    const uint32_t u = stack.back();
    uint32_t& t = next_out[u];
    while (t < 256 && edges[(u << 8) | t] == 0) ++t;
    if (t == 256) {
      circuit.push_back(u);
      stack.pop_back();
    } else {
      --edges[(u << 8) | t];
      stack.push_back(t);
    }
  }
  std::reverse(circuit.begin(), circuit.end());
  circuit.pop_back();  // back at byte 0: that step is the last byte's pseudo prefix
  return Bytes(circuit.begin(), circuit.end());
}

uint64_t prefix_deviation(const Bytes& s) {
  std::vector<int64_t> c2(65536, 0);
  for (size_t i = 0; i + 1 < s.size(); ++i) ++c2[(s[i] << 8) | s[i + 1]];
  ++c2[s.back() << 8];
  uint64_t d = 0;
  for (int64_t c : c2) d += static_cast<uint64_t>(std::abs(c - int64_t(s.size() / 65536)));
  return d;
}

TEST(BlockSort, SecondRandomnessThreshold) {
  struct Case {
    int blocks_by_two;  // each adds 8 to the prefix deviation
    int blocks_by_one;  // each adds 4
    uint64_t deviation;
    bool refused;
  };
  const Case cases[] = {
      {0, 0, 0, true},              // all prefixes 4 times
      {16384, 0, 131072, false},    // D = n/2
      {16383, 1, 131068, true},     // D = n/2 - 4
  };
  for (const Case& c : cases) {
    std::vector<int> moved(c.blocks_by_two, 2);
    moved.resize(c.blocks_by_two + c.blocks_by_one, 1);
    const Bytes input = with_prefix_table(moved);
    ASSERT_EQ(input.size(), 262144u);
    ASSERT_EQ(input[0], 0);
    for (int b = 0; b < 256; ++b) ASSERT_EQ(std::count(input.begin(), input.end(), b), 1024);
    ASSERT_EQ(prefix_deviation(input), c.deviation);

    const Sorted s = run_sort(input, true, false);
    EXPECT_EQ(s.result.refused, c.refused) << c.deviation;
    if (s.result.refused) {
      EXPECT_EQ(s.last, input);
    } else {
      EXPECT_EQ(unsorted(s, true), input);
    }
  }
}

// ---- equality with the plain suffix sort ----

struct Generated {
  std::string name;
  Bytes bytes;
};

Bytes random_bytes(uint32_t n, uint32_t alphabet, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes s(n);
  for (auto& b : s) b = static_cast<uint8_t>(rng() % alphabet);
  return s;
}

Bytes periodic(uint32_t n, uint32_t period, uint32_t seed) {
  const Bytes unit = random_bytes(period, 256, seed);
  Bytes s(n);
  for (uint32_t i = 0; i < n; ++i) s[i] = unit[i % period];
  return s;
}

Bytes runs(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes s;
  while (s.size() < n) s.insert(s.end(), 1 + rng() % 300, static_cast<uint8_t>(rng() % 4));
  s.resize(n);
  return s;
}

Bytes fibonacci(uint32_t n) {
  Bytes a{'a'}, b{'a', 'b'};
  while (b.size() < n) {
    Bytes c = b;
    c.insert(c.end(), a.begin(), a.end());
    a.swap(b);
    b.swap(c);
  }
  b.resize(n);
  return b;
}

Bytes doubled(const Bytes& half) {
  Bytes s = half;
  s.insert(s.end(), half.begin(), half.end());
  return s;
}

// Buckets of two equal first bytes sized around the radix thresholds: `size`
// suffixes start "ab"; the third byte is "c" for `bin` of them and random for
// the rest, the fourth byte random.
Bytes prefix_bucket(uint32_t size, uint32_t bin, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes s;
  for (uint32_t i = 0; i < size; ++i) {
    s.push_back('a');
    s.push_back('b');
    s.push_back(i < bin ? 'c' : static_cast<uint8_t>('d' + rng() % 8));
    s.push_back(static_cast<uint8_t>(rng() % 3));
    s.push_back(static_cast<uint8_t>('x' + rng() % 2));
  }
  return s;
}

Bytes text_sample(uint32_t n) {
  const std::string text =
      "It was the best of times, it was the worst of times, it was the age of wisdom, it was "
      "the age of foolishness, it was the epoch of belief, it was the epoch of incredulity. ";
  std::mt19937 rng(5);
  Bytes s;
  while (s.size() < n) {
    const size_t from = rng() % text.size(), len = 1 + rng() % 40;
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<uint8_t>(text[(from + i) % text.size()]));
  }
  s.resize(n);
  return s;
}

// `size` suffixes that share their first `shared` bytes ("abcdefgh"...) and
// then differ in a few random ones: ranges too large for the sort's local
// buffer, split in place round by round.
Bytes deep_bucket(uint32_t size, uint32_t shared, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes s;
  for (uint32_t i = 0; i < size; ++i) {
    for (uint32_t j = 0; j < shared; ++j) s.push_back(static_cast<uint8_t>('a' + j));
    for (int j = 0; j < 3; ++j) s.push_back(static_cast<uint8_t>('0' + rng() % 4));
  }
  return s;
}

std::vector<Generated> generated_inputs() {
  const uint32_t scale = QEP_SLOW_BUILD ? 4 : 1;
  std::vector<Generated> g;
  for (uint32_t n : {2u, 3u, 5u, 17u, 100u, 1000u, 20000u}) {
    g.push_back({"random2 " + std::to_string(n), random_bytes(n, 2, n)});
    g.push_back({"random4 " + std::to_string(n), random_bytes(n, 4, n + 1)});
    g.push_back({"random256 " + std::to_string(n), random_bytes(n, 256, n + 2)});
  }
  g.push_back({"random256 large", random_bytes(200000 / scale, 256, 9)});
  g.push_back({"random3 large", random_bytes(200000 / scale, 3, 10)});
  g.push_back({"runs", runs(50000, 3)});
  for (uint32_t period : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    g.push_back({"period " + std::to_string(period), periodic(12000, period, period)});
  }
  g.push_back({"doubled random", doubled(random_bytes(6000, 256, 11))});
  g.push_back({"doubled text", doubled(text_sample(8000))});
  g.push_back({"fibonacci", fibonacci(10000)});
  g.push_back({"text", text_sample(60000)});
  for (uint32_t size : {511u, 512u, 513u}) {
    g.push_back({"bucket " + std::to_string(size), prefix_bucket(size, 0, size)});
  }
  for (uint32_t bin : {512u, 513u}) {
    g.push_back({"bin " + std::to_string(bin), prefix_bucket(700, bin, bin)});
  }
  // The same around the sizes at which this sort changes method: the local
  // buffer (4096 rows) and the radix passes' byte cache (32768 rows).
  for (uint32_t size : {4096u, 4097u}) {
    g.push_back({"bucket " + std::to_string(size), prefix_bucket(size, 0, size)});
    g.push_back({"bin " + std::to_string(size), prefix_bucket(size + 300, size, size)});
  }
  g.push_back({"bucket 32769", prefix_bucket(32769, 0, 1)});
  g.push_back({"bin 32769", prefix_bucket(33000, 32769, 2)});
  g.push_back({"deep bucket", deep_bucket(6000, 4, 1)});
  g.push_back({"deeper bucket", deep_bucket(6000, 11, 2)});
  return g;
}

// Each input on the default path, straight to the suffix sorter, and on the
// comparison sort without a bound (for inputs where that finishes quickly).
TEST(BlockSort, EqualsPlainSuffixSortOnEveryPath) {
  struct Path {
    const char* name;
    SortControl control;
  };
  const Path paths[] = {{"default", SortControl{}},
                        {"suffix sorter", SortControl{0}},
                        {"unbounded comparison sort", SortControl{UINT32_MAX}}};
  for (const Generated& g : generated_inputs()) {
    for (bool forward : {true, false}) {
      const Transform want = reference_transform(g.bytes, forward);
      for (const Path& path : paths) {
        SCOPED_TRACE(g.name + (forward ? " forward, " : " reverse, ") + path.name);
        const Sorted s = run_sort(g.bytes, forward, true, path.control);
        ASSERT_FALSE(s.result.refused);
        EXPECT_EQ(s.last, want.last);
        EXPECT_EQ(s.result.primary_index, want.primary);
        EXPECT_EQ(unsorted(s, forward), g.bytes);
      }
    }
  }
}

// The four-word partition places every word where the scalar one does: the
// later pivots, and so the work counted against the bound, come out the same.
TEST(BlockSort, WidePartitionPlacesAsTheScalarOne) {
  SortControl narrow{UINT32_MAX};
  narrow.wide_partition = false;
  for (const Generated& g : generated_inputs()) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(g.name + (forward ? " forward" : " reverse"));
      const Sorted wide = run_sort(g.bytes, forward, true, SortControl{UINT32_MAX});
      const Sorted scalar = run_sort(g.bytes, forward, true, narrow);
      EXPECT_EQ(wide.trace.work, scalar.trace.work);
      EXPECT_EQ(wide.last, scalar.last);
    }
  }
}

// The default control reads the byte frequencies: text goes straight to the
// suffix sorter, data with little repetition of its bytes to the comparison
// sort; the order is the same either way.
TEST(BlockSort, ByteFrequenciesChooseThePath) {
  std::mt19937 rng(7);
  Bytes packed(300000);
  for (auto& b : packed) b = static_cast<uint8_t>(rng());
  Bytes words;
  const char* vocabulary[] = {"the ", "sort ", "of ", "a ", "block ", "and ", "its ", "rows\n"};
  while (words.size() < 300000) {
    const char* w = vocabulary[rng() % 8];
    words.insert(words.end(), w, w + std::strlen(w));
  }
  struct Case {
    const char* name;
    const Bytes& input;
    bool suffix_sorter;
  };
  for (const Case& c : {Case{"words", words, true}, Case{"random bytes", packed, false}}) {
    SCOPED_TRACE(c.name);
    const uint32_t n = static_cast<uint32_t>(c.input.size());
    const Sorted s = run_sort(c.input, true, true, sort_control_for(n));
    EXPECT_EQ(s.trace.fallback, c.suffix_sorter);
    EXPECT_EQ(s.trace.work == 0, c.suffix_sorter);
    EXPECT_EQ(s.last, run_sort(c.input, true, true, SortControl{0}).last);
  }
}

// Long repeats exceed the comparison sort's bound and are finished by the
// suffix sorter. (A block followed by its copy costs the comparison sort work
// that grows with the square of its length, so it needs the larger size.)
TEST(BlockSort, LongRepeatsTakeTheSuffixSorter) {
  const uint32_t n = QEP_SLOW_BUILD ? 60000 : 240000;
  const Generated inputs[] = {
      {"period 2", periodic(n, 2, 1)},
      {"1 KiB repeated", periodic(n, 1024, 2)},
      {"fibonacci", fibonacci(n)},
      {"doubled", doubled(random_bytes(120000, 256, 3))},
  };
  for (const Generated& g : inputs) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(g.name + (forward ? " forward" : " reverse"));
      const Transform want = reference_transform(g.bytes, forward);
      const Sorted s = run_sort(g.bytes, forward);
      EXPECT_TRUE(s.trace.fallback) << s.trace.work;
      EXPECT_EQ(s.last, want.last);
      EXPECT_EQ(s.result.primary_index, want.primary);
    }
  }
}

// With analysis off the area unit is the block size itself: a sub-block of the
// whole block has its pointer array run into the block buffer.
TEST(BlockSort, PointerArrayOverlappingTheBlockBuffer) {
  const uint32_t n = QEP_SLOW_BUILD ? 65536 : 262144;
  const Generated inputs[] = {
      {"text", text_sample(n)},
      {"period 3", periodic(n, 3, 4)},
      {"random", random_bytes(n, 256, 12)},
  };
  for (const Generated& g : inputs) {
    for (bool forward : {true, false}) {
      for (uint32_t work : {24u, 0u}) {
        SCOPED_TRACE(g.name + (forward ? " forward" : " reverse") + (work ? "" : " suffix sorter"));
        const Transform want = reference_transform(g.bytes, forward);
        const Sorted s = run_sort(g.bytes, forward, true, SortControl{work}, n, false);
        EXPECT_EQ(s.last, want.last);
        EXPECT_EQ(s.result.primary_index, want.primary);
      }
    }
  }
}

// The suffix sorter reads a forward sequence where it lies: in the block
// buffer, with the scratch between the pointers and the buffer (also when
// that room is tight, or too small and the bucket table serves), or outside
// the area. A reversed one is copied first.
TEST(BlockSort, SuffixSorterWhereverTheSequenceLies) {
  const struct {
    const char* name;
    uint32_t n;
    bool analysis;
    bool outside;
    bool random;  // uses more of the scratch than text
  } cases[] = {{"block buffer", 40000, true, false, false},
               {"block buffer, tight room", 100000, false, false, true},
               {"block buffer, room below the scratch asked for", 600, false, false, false},
               {"outside the area", 40000, true, true, false}};
  for (const auto& c : cases) {
    const Bytes input = c.random ? random_bytes(c.n, 256, 9) : text_sample(c.n);
    for (bool forward : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (forward ? " forward" : " reverse"));
      CreationArea area(c.n, c.analysis);
      Bytes outside(c.n);
      uint8_t* data = c.outside ? outside.data() : area.block_buffer();
      std::copy(input.begin(), input.end(), data);
      const SortResult r = block_sort_controlled(data, c.n, forward, true, area.area(), SortControl{0}, nullptr);
      ASSERT_FALSE(r.area_too_small);
      const Transform want = reference_transform(input, forward);
      EXPECT_EQ(Bytes(data, data + c.n), want.last);
      EXPECT_EQ(r.primary_index, want.primary);
    }
  }
}

TEST(BlockSort, AreaTooSmallIsAPlanningError) {
  std::vector<uint32_t> words(2 * 100 + 65538, 0);
  Bytes input(100, 'a');
  SortArea area;
  area.work = words.data();
  area.work_bytes = 8 * 100;  // 4 bytes short
  area.buckets = words.data() + 200;
  EXPECT_TRUE(block_sort(input.data(), 100, true, true, area).area_too_small);
  EXPECT_EQ(input, Bytes(100, 'a'));
}

// The scratch it asks for is enough, also when the named string of a level
// has nearly as many distinct names as symbols (random text), in 16-bit
// symbols and, with more names than they hold, in 32-bit ones.
TEST(SuffixSorter, WorksInTheScratchItAsksFor) {
  const Generated inputs[] = {
      {"random256", random_bytes(50000, 256, 1)},
      {"random256, names beyond 16 bits", random_bytes(QEP_SLOW_BUILD ? 230000 : 300000, 256, 4)},
      {"random2", random_bytes(50000, 2, 2)},
      {"period 5", periodic(30000, 5, 3)},
      {"one byte", Bytes(1, 7)},
  };
  for (const Generated& g : inputs) {
    const uint32_t n = static_cast<uint32_t>(g.bytes.size());
    std::vector<uint32_t> sa(n), scratch(sais_scratch_words(n));
    ASSERT_TRUE(suffix_sort_sais(g.bytes.data(), n, sa.data(), scratch.data(), scratch.size()));
    EXPECT_EQ(sa, reference_suffix_array(g.bytes)) << g.name;
  }
}

// Every string over two symbols up to 12 bytes and over three up to 8: the
// LMS substrings of short strings meet every way of being equal or not (in
// their symbols, their types, their ends at the end of the text), and their
// seeds every way of filling a bucket, both for the order and the last column.
TEST(SuffixSorter, EveryShortString) {
  for (const uint32_t alphabet : {2u, 3u}) {
    const uint32_t longest = alphabet == 2 ? 12 : 8;
    for (uint32_t n = 1; n <= longest; ++n) {
      uint32_t strings = 1;
      for (uint32_t i = 0; i < n; ++i) strings *= alphabet;
      std::vector<uint32_t> sa(n), scratch(sais_scratch_words(n));
      for (uint32_t code = 0; code < strings; ++code) {
        Bytes text(n);
        uint32_t rest = code;
        for (auto& b : text) {
          b = static_cast<uint8_t>('a' + rest % alphabet);
          rest /= alphabet;
        }
        const std::string name(text.begin(), text.end());
        ASSERT_TRUE(suffix_sort_sais(text.data(), n, sa.data(), scratch.data(), scratch.size()));
        ASSERT_EQ(sa, reference_suffix_array(text)) << name;
        uint32_t primary = 0;
        ASSERT_TRUE(last_column_sais(text.data(), n, sa.data(), scratch.data(), scratch.size(), &primary));
        const Transform expected = reference_transform(text, true);
        ASSERT_EQ(primary, expected.primary) << name;
        ASSERT_EQ(Bytes(sa.begin(), sa.end()), expected.last) << name;
      }
    }
  }
}

// Suffix types are found 64 positions at a time. Runs of one symbol take
// their type from the symbol after them, across those words, up to the end
// of the text; periodic text gives the same runs of one name a level down.
TEST(SuffixSorter, RunsAcrossWordsOfTypes) {
  std::vector<Generated> inputs;
  std::mt19937 rng(5);
  auto filler = [&](uint32_t n) {
    Bytes f(n);
    for (auto& b : f) b = static_cast<uint8_t>('a' + rng() % 4);
    return f;
  };
  for (const uint32_t run : {63u, 64u, 65u, 130u}) {
    for (const uint32_t after : {0u, 1u, 2u, 63u, 64u, 65u}) {
      for (const uint8_t next : {'a', 'z'}) {
        Bytes text = filler(1 + rng() % 100);
        text.insert(text.end(), run, 'c');
        if (after > 0) {
          text.push_back(next);
          const Bytes tail = filler(after - 1);
          text.insert(text.end(), tail.begin(), tail.end());
        }
        inputs.push_back({"run " + std::to_string(run) + " then " + std::to_string(after) +
                              (next == 'a' ? " below" : " above"),
                          text});
      }
    }
  }
  for (const uint32_t n : {383u, 384u, 385u, 2000u}) {
    inputs.push_back({"period 3, " + std::to_string(n), periodic(n, 3, n)});
    inputs.push_back({"period 2, " + std::to_string(n), periodic(n, 2, n)});
  }
  for (const Generated& g : inputs) {
    const uint32_t n = static_cast<uint32_t>(g.bytes.size());
    std::vector<uint32_t> sa(n), scratch(sais_scratch_words(n));
    ASSERT_TRUE(suffix_sort_sais(g.bytes.data(), n, sa.data(), scratch.data(), scratch.size()));
    EXPECT_EQ(sa, reference_suffix_array(g.bytes)) << g.name;

    uint32_t primary = 0;
    ASSERT_TRUE(last_column_sais(g.bytes.data(), n, sa.data(), scratch.data(), scratch.size(), &primary));
    const Transform expected = reference_transform(g.bytes, true);
    EXPECT_EQ(primary, expected.primary) << g.name;
    EXPECT_EQ(Bytes(sa.begin(), sa.end()), expected.last) << g.name;
  }
}

TEST(SuffixSorter, ShortScratchIsRefused) {
  const Bytes text = random_bytes(1000, 4, 1);
  std::vector<uint32_t> sa(1000), scratch(sais_scratch_words(1000) - 1);
  EXPECT_FALSE(suffix_sort_sais(text.data(), 1000, sa.data(), scratch.data(), scratch.size()));
}

}  // namespace
}  // namespace qep
