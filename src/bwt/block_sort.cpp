// Forward block sort: two-byte bucket sort, then per group of equal first
// byte either a comparison sort of its buckets or the copy step that derives
// their order from groups already sorted. The comparison work is bounded;
// past the bound the linear-time suffix sorter finishes the sub-block. The
// order of the suffixes is unique, so both paths give identical output.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bwt/block_sort.h"
#include "bwt/sort_control.h"
#include "bwt/suffix_sais.h"
#include "format/byte_counts.h"
#include "format/vector_support.h"

namespace qep {
namespace {

constexpr uint32_t kPrefixes = 65536;
constexpr uint32_t kInsertionMax = 12;  // ranges this small are sorted by insertion
constexpr uint32_t kLocalMax = 4096;     // ranges this small are sorted in a local buffer
constexpr uint32_t kRadixCache = 32768;  // radix passes this large keep their bytes locally
constexpr int kStackDepth = 128;
constexpr uint32_t kAhead = 32;  // rows ahead whose keys are requested early
constexpr int kPointerBits = 25;       // a key index, up to 2^24
constexpr uint64_t kPointerMask = (uint64_t{1} << kPointerBits) - 1;

struct Span {
  uint32_t lo, hi, d;
};

// Orders up to three parts by decreasing size.
void larger_first(Span* parts, int count) {
  auto size = [](const Span& x) { return x.hi - x.lo; };
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && size(parts[j]) > size(parts[j - 1]); --j) std::swap(parts[j], parts[j - 1]);
  }
}

// Byte values by descending group size.
void order_groups(uint8_t* order, const uint32_t* size, int lo, int hi) {
  for (;;) {
    const uint32_t pivot = size[order[lo + (hi - lo) / 2]];
    int lt = lo, cur = lo, gt = hi;
    while (cur < gt) {
      const uint32_t s = size[order[cur]];
      if (s < pivot) {
        --gt;
        std::swap(order[cur], order[gt]);
      } else if (s > pivot) {
        std::swap(order[cur], order[lt]);
        ++lt;
        ++cur;
      } else {
        ++cur;
      }
    }
    if (lt - lo >= 2) order_groups(order, size, lo, lt);
    if (hi - cur < 2) return;
    lo = cur;
  }
}

#if defined(QEP_WIDE_VECTORS)
// Lane orders that pack the 64-bit lanes a four-bit mask selects: forward to
// the bottom in lane order, backward to the top in reverse lane order.
struct PackTables {
  alignas(32) uint32_t forward[16][8];
  alignas(32) uint32_t backward[16][8];
  uint8_t count[16];
};

constexpr PackTables make_pack_tables() {
  PackTables t{};
  for (uint32_t m = 0; m < 16; ++m) {
    uint32_t c = 0;
    for (uint32_t lane = 0; lane < 4; ++lane) {
      if ((m & (1u << lane)) == 0) continue;
      t.forward[m][2 * c] = 2 * lane;
      t.forward[m][2 * c + 1] = 2 * lane + 1;
      t.backward[m][6 - 2 * c] = 2 * lane;
      t.backward[m][7 - 2 * c] = 2 * lane + 1;
      ++c;
    }
    t.count[m] = static_cast<uint8_t>(c);
  }
  return t;
}

inline constexpr PackTables kPackTables = make_pack_tables();

// The local sort's partition pass four words a step, for processors with
// 256-bit integer vectors, with exactly the scalar pass's placement (see
// partition_local): each step stores all four words packed to each of the
// three places, and the lanes beyond those taken land in the gap between the
// equal and the greater words or on words already read. While eight words
// or more are left the gap holds eight slots or more, so those lanes never
// reach a word placed. Returns where the scalar pass goes on.
[[gnu::target("avx2")]] uint32_t partition_wide(uint64_t* w, uint64_t* side, uint32_t i, uint32_t h,
                                                uint64_t pv, uint32_t& less, uint32_t& equal,
                                                uint32_t& greater) {
  const __m256i pivot = _mm256_set1_epi64x(static_cast<long long>(pv));
  const PackTables& t = kPackTables;
  for (; i + 8 <= h; i += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i));
    // Values are below 2^33, so the signed comparisons order them.
    const __m256i v = _mm256_srli_epi64(x, kPointerBits);
    const uint32_t lt = static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(pivot, v))));
    const uint32_t gt = static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(v, pivot))));
    const uint32_t eq = ~(lt | gt) & 0xF;
    const __m256i* const order_lt = reinterpret_cast<const __m256i*>(t.forward[lt]);
    const __m256i* const order_eq = reinterpret_cast<const __m256i*>(t.forward[eq]);
    const __m256i* const order_gt = reinterpret_cast<const __m256i*>(t.backward[gt]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + less), _mm256_permutevar8x32_epi32(x, _mm256_load_si256(order_lt)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(side + equal), _mm256_permutevar8x32_epi32(x, _mm256_load_si256(order_eq)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(side + greater - 4),
                        _mm256_permutevar8x32_epi32(x, _mm256_load_si256(order_gt)));
    less += t.count[lt];
    equal += t.count[eq];
    greater -= t.count[gt];
  }
  return i;
}
#endif

// Key k (1..n) holds bytes 0-3 of suffix k - 1; pointers list key indices.
class ComparisonSort {
 public:
  ComparisonSort(uint32_t n, uint32_t* key, uint32_t* ptr, const uint32_t* start, uint64_t budget,
                 bool paced, bool wide)
      : n_(n), key_(key), ptr_(ptr), start_(start), budget_(static_cast<int64_t>(budget)),
        initial_budget_(budget), paced_(paced), wide_(wide) {}

  // False when the work bound was reached; the pointers are then unusable.
  bool run(const uint8_t* order) {
    if (paced_) {
      for (int position = 256; position >= 2; --position) {
        const uint32_t a = order[position - 1];
        for (int idx = position - 2; idx >= 0; --idx) {
          const uint32_t v = (a << 8) | order[idx];
          const uint32_t size = start_[v + 1] - start_[v];
          if (size >= 2) rows_to_sort_ += size;
        }
      }
    }
    bool done[256] = {};
    for (int position = 256; position >= 1; --position) {
      const uint8_t a = order[position - 1];
      sort_group(a, position, order, done);
      if (budget_ < 0) return false;
      done[a] = true;
    }
    return true;
  }

  uint64_t work() const {
    return initial_budget_ - static_cast<uint64_t>(std::max<int64_t>(budget_, 0));
  }

 private:
  void sort_group(uint32_t a, int position, const uint8_t* order, const bool* done) {
    const uint32_t group_lo = start_[a << 8];
    const uint32_t group_hi = start_[(a + 1) << 8];
    if (group_hi - group_lo <= 1) return;

    if (position != 1) {
      for (int idx = position - 2; idx >= 0; --idx) {
        const uint32_t v = (a << 8) | order[idx];
        const uint32_t lo = start_[v], hi = start_[v + 1];
        if (hi - lo >= 2) {
          sort_prefix_bucket(lo, hi);
          if (paced_) keep_pace(hi - lo);
          if (budget_ < 0) return;
        }
      }
    }

    copy_step(a, group_lo, group_hi, done);

    if (position != 1) {
      const uint32_t top = a << 24;
      for (uint32_t r = group_lo; r < group_hi; ++r) {
        if (r + kAhead < group_hi) __builtin_prefetch(key_ + ptr_[r + kAhead], 1);
        key_[ptr_[r]] = top | (r - group_lo + 1);
      }
    }
  }

  // Long repeats show early in the work per sorted row: once the work spent
  // runs ahead of a quarter of the budget plus the share of the rows sorted
  // so far, the rest would most likely not fit either, and stopping now
  // leaves the suffix sorter all the time that would have been wasted.
  void keep_pace(uint32_t rows) {
    rows_sorted_ += rows;
    const uint64_t spent = work();
    const double share = 0.75 * static_cast<double>(initial_budget_) *
                         static_cast<double>(rows_sorted_) / static_cast<double>(rows_to_sort_);
    if (static_cast<double>(spent) > static_cast<double>(initial_budget_ / 4) + share) budget_ = -1;
  }

  // Places the suffixes one byte longer than those of group a, in the
  // group's row order, into the buckets (c, a). Buckets of groups already
  // sorted hold that order already and are skipped.
  void copy_step(uint32_t a, uint32_t group_lo, uint32_t group_hi, const bool* done) {
    uint32_t fill[256];
    for (uint32_t c = 0; c < 256; ++c) fill[c] = start_[(c << 8) | a];
    for (uint32_t r = group_lo; r != fill[a]; ++r) {
      if (r + kAhead < n_) __builtin_prefetch(key_ + ptr_[r + kAhead] - 1);
      const uint32_t k = ptr_[r];
      if (k == 1) continue;
      const uint32_t c = key_[k - 1] >> 24;
      if (!done[c]) ptr_[fill[c]++] = k - 1;
    }
    for (uint32_t c = 0; c < 256; ++c) fill[c] = start_[((c << 8) | a) + 1] - 1;
    for (uint32_t r = group_hi - 1; r != fill[a]; --r) {
      if (r >= kAhead) __builtin_prefetch(key_ + ptr_[r - kAhead] - 1);
      const uint32_t k = ptr_[r];
      if (k == 1) continue;
      const uint32_t c = key_[k - 1] >> 24;
      if (!done[c]) ptr_[fill[c]--] = k - 1;
    }
  }

  // A bucket of two equal first bytes. One that fits the local buffer is
  // sorted there at once (its rounds compare four bytes at a time); larger
  // ones are first split by radix passes on the third and fourth bytes.
  void sort_prefix_bucket(uint32_t lo, uint32_t hi) {
    if (hi - lo <= kLocalMax) {
      sort_local(lo, hi, 2);
      return;
    }
    uint32_t bins[257];
    radix_pass(lo, hi, 8, bins);
    for (int b = 255; b >= 0; --b) {
      const uint32_t blo = bins[b], bhi = bins[b + 1];
      const uint32_t size = bhi - blo;
      if (size > kLocalMax) {
        uint32_t sub[257];
        radix_pass(blo, bhi, 0, sub);
        for (int s = 255; s >= 0; --s) {
          if (sub[s + 1] - sub[s] >= 2) sort_bucket(sub[s], sub[s + 1], 4);
          if (budget_ < 0) return;
        }
      } else if (size >= 2) {
        sort_local(blo, bhi, 3);
        if (budget_ < 0) return;
      }
    }
  }

  // In-place distribution of rows [lo, hi) by the byte at `shift` of their
  // own keys; bins[b]..bins[b + 1] bound bin b afterwards. The bytes are
  // read once into a local copy that moves along with the pointers, so the
  // chain of moves does not wait on the keys.
  void radix_pass(uint32_t lo, uint32_t hi, int shift, uint32_t* bins) {
    uint8_t cache[kRadixCache];
    const uint32_t size = hi - lo;
    const bool cached = size <= kRadixCache;
    uint32_t count[256] = {};
    for (uint32_t i = 0; i < size; ++i) {
      const uint8_t b = static_cast<uint8_t>(key_[ptr_[lo + i]] >> shift);
      if (cached) cache[i] = b;
      ++count[b];
    }
    uint32_t next[256];
    uint32_t sum = lo;
    for (int b = 0; b < 256; ++b) {
      bins[b] = next[b] = sum;
      sum += count[b];
    }
    bins[256] = hi;
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t end = bins[b + 1];
      while (next[b] < end) {
        uint32_t v = ptr_[next[b]];
        if (cached) {
          uint8_t vb = cache[next[b] - lo];
          while (vb != b) {
            const uint32_t to = next[vb]++;
            std::swap(v, ptr_[to]);
            std::swap(vb, cache[to - lo]);
          }
          cache[next[b] - lo] = vb;
        } else {
          uint32_t vb = (key_[v] >> shift) & 0xFF;
          while (vb != b) {
            std::swap(v, ptr_[next[vb]++]);
            vb = (key_[v] >> shift) & 0xFF;
          }
        }
        ptr_[next[b]++] = v;
      }
    }
  }

  // Sort value of suffix k - 1 at depth d, given the first d bytes are shared:
  // a suffix that has ended sorts below all others, shorter ones lower.
  uint64_t value(uint32_t k, uint32_t d) const {
    const uint32_t e = k + d;
    if (e > n_) return n_ - k;
    return uint64_t{key_[e]} | (uint64_t{1} << 32);
  }

  // Value and pointer in one word, the value on top (33 + 25 bits).
  uint64_t packed(uint32_t k, uint32_t d) const { return (value(k, d) << kPointerBits) | k; }

  // Suffix a - 1 below suffix b - 1, given the first d bytes are shared.
  bool less(uint32_t a, uint32_t b, uint32_t d) {
    for (;;) {
      const uint32_t ea = a + d, eb = b + d;
      if (ea > n_ || eb > n_) return a > b;  // the larger index has ended, and is shorter
      const uint32_t ka = key_[ea], kb = key_[eb];
      if (ka != kb) return ka < kb;
      if (--budget_ < 0) return false;
      d += 4;
    }
  }

  // Multikey quicksort of rows [lo, hi) whose suffixes share their first d
  // bytes, four bytes per round. Ranges too large for the local buffer are
  // split in place by rounds of three-way partitioning until they fit.
  void sort_bucket(uint32_t lo, uint32_t hi, uint32_t d) {
    Span stack[kStackDepth];
    int sp = 0;
    for (;;) {
      if (hi - lo <= kLocalMax) {
        sort_local(lo, hi, d);
      } else {
        Span parts[3];
        const int count = partition_in_place(lo, hi, d, parts);
        // Smallest part on top: the stack then stays within 2 log2(n) entries.
        larger_first(parts, count);
        for (int i = 0; i < count; ++i) {
          if (sp == kStackDepth) {
            sort_bucket(parts[i].lo, parts[i].hi, parts[i].d);
          } else {
            stack[sp++] = parts[i];
          }
        }
      }
      if (budget_ < 0 || sp == 0) return;
      --sp;
      lo = stack[sp].lo;
      hi = stack[sp].hi;
      d = stack[sp].d;
    }
  }

  // Given `count` suffixes (pointer(j) for j < count) that share their first
  // d + 4 bytes, the depth up to which they all agree: each is compared with
  // the first one word by word, no further than the least agreement so far,
  // so the scans run along memory instead of round by round.
  template <typename Pointer>
  uint32_t common_depth(uint32_t d, uint32_t count, Pointer pointer) {
    const uint32_t k0 = pointer(0);
    uint32_t reach = UINT32_MAX;  // shared words beyond d
    for (uint32_t j = 1; j < count && reach > 1; ++j) {
      const uint32_t k = pointer(j);
      // The larger index ends first; words up to `last` exist for both.
      const uint32_t last = std::max(k, k0) + d;
      // Long repeats are scanned no further than the budget allows.
      const uint32_t limit = static_cast<uint32_t>(std::min<int64_t>(
          {int64_t{reach}, int64_t{(n_ - last) / 4 + 1}, std::max<int64_t>(budget_, 1)}));
      uint32_t words = 1;
      while (words < limit && key_[k + d + 4 * words] == key_[k0 + d + 4 * words]) ++words;
      budget_ -= words;
      reach = words;
    }
    return d + 4 * reach;
  }

  // One round on the pointers themselves; returns the parts of 2 or more rows.
  int partition_in_place(uint32_t lo, uint32_t hi, uint32_t d, Span* parts) {
    const uint32_t size = hi - lo;
    budget_ -= size;
    {
      const uint64_t first = value(ptr_[lo], d);
      uint32_t i = lo + 1;
      while (i < hi && value(ptr_[i], d) == first) ++i;
      if (i == hi) {  // all equal (so none has ended)
        parts[0] = {lo, hi, common_depth(d, size, [&](uint32_t j) { return ptr_[lo + j]; })};
        return 1;
      }
    }
    const uint32_t s = size / 8, mid = lo + size / 2;
    auto med = [&](uint32_t a, uint32_t b, uint32_t c) {
      const uint64_t va = value(ptr_[a], d), vb = value(ptr_[b], d), vc = value(ptr_[c], d);
      if (va < vb) return vb < vc ? b : (va < vc ? c : a);
      return va < vc ? a : (vb < vc ? c : b);
    };
    const uint32_t pm = med(med(lo, lo + s, lo + 2 * s), med(mid - s, mid, mid + s),
                            med(hi - 1 - 2 * s, hi - 1 - s, hi - 1));
    const uint64_t pv = value(ptr_[pm], d);
    // Dijkstra's three-way partition.
    uint32_t lt = lo, i = lo, gt = hi;
    while (i < gt) {
      const uint64_t v = value(ptr_[i], d);
      if (v < pv) {
        std::swap(ptr_[lt++], ptr_[i++]);
      } else if (v > pv) {
        std::swap(ptr_[i], ptr_[--gt]);
      } else {
        ++i;
      }
    }
    int count = 0;
    if (lt - lo >= 2) parts[count++] = {lo, lt, d};
    if (hi - gt >= 2) parts[count++] = {gt, hi, d};
    if ((pv >> 32) != 0 && gt - lt >= 2) parts[count++] = {lt, gt, d + 4};
    return count;
  }

  // The same sort on a local copy of packed words, so that the partitions
  // run in cache and the key loads of a round are independent of each other.
  void sort_local(uint32_t lo, uint32_t hi, uint32_t d) {
    uint64_t w[kLocalMax];
    const uint32_t total = hi - lo;
    for (uint32_t i = 0; i < total; ++i) {
      // The keys lie at random; asking ahead keeps more of them in flight.
      if (i + kAhead / 2 < total) __builtin_prefetch(key_ + std::min(ptr_[lo + i + kAhead / 2] + d, n_));
      w[i] = packed(ptr_[lo + i], d);
    }

    Span stack[kStackDepth];
    int sp = 0;
    uint32_t l = 0, h = total;
    for (;;) {
      const uint32_t size = h - l;
      if (size <= kInsertionMax) {
        insertion_sort(w, l, h, d);
      } else {
        budget_ -= size;
        if (budget_ < 0) return;
        const uint64_t first = w[l] >> kPointerBits;
        uint32_t i = l + 1;
        while (i < h && (w[i] >> kPointerBits) == first) ++i;
        if (i == h) {  // all equal (so none has ended): skip what they all share
          d = common_depth(d, size, [&](uint32_t j) { return static_cast<uint32_t>(w[l + j] & kPointerMask); });
          if (budget_ < 0) return;
          reload(w, l, h, d);
          continue;
        }
        Span parts[3];
        int count = partition_local(w, l, h, d, parts);
        // Smallest part next, the others on the stack.
        larger_first(parts, count);
        for (int j = 0; j + 1 < count; ++j) {
          if (sp == kStackDepth) {  // not reached with the smallest part first; still exact
            insertion_sort(w, parts[j].lo, parts[j].hi, parts[j].d);
          } else {
            stack[sp++] = parts[j];
          }
        }
        if (count > 0) {
          l = parts[count - 1].lo;
          h = parts[count - 1].hi;
          d = parts[count - 1].d;
          continue;
        }
      }
      if (budget_ < 0) return;
      if (sp == 0) break;
      --sp;
      l = stack[sp].lo;
      h = stack[sp].hi;
      d = stack[sp].d;
    }
    write_back(w, lo, 0, total);
  }

  void reload(uint64_t* w, uint32_t l, uint32_t h, uint32_t d) const {
    for (uint32_t i = l; i < h; ++i) w[i] = packed(static_cast<uint32_t>(w[i] & kPointerMask), d);
  }
  void write_back(const uint64_t* w, uint32_t base, uint32_t l, uint32_t h) {
    for (uint32_t i = l; i < h; ++i) ptr_[base + i] = static_cast<uint32_t>(w[i] & kPointerMask);
  }

  // Three-way partition of w[l, h) on the values at depth d; the equal part
  // gets its values for depth d + 4.
  int partition_local(uint64_t* w, uint32_t l, uint32_t h, uint32_t d, Span* parts) {
    const uint32_t size = h - l;
    auto v = [&](uint32_t i) { return w[i] >> kPointerBits; };
    auto med = [&](uint32_t a, uint32_t b, uint32_t c) {
      if (v(a) < v(b)) return v(b) < v(c) ? b : (v(a) < v(c) ? c : a);
      return v(a) < v(c) ? a : (v(b) < v(c) ? c : b);
    };
    uint32_t pm = l + size / 2;
    if (size > 40) {
      const uint32_t s = size / 8;
      pm = med(med(l, l + s, l + 2 * s), med(pm - s, pm, pm + s), med(h - 1 - 2 * s, h - 1 - s, h - 1));
    } else {
      pm = med(l, pm, h - 1);
    }
    const uint64_t pv = v(pm);
    // One pass without branches on the values: the smaller ones stay in w,
    // packed from the left; the equal ones and the greater ones go to side_
    // from its two ends, and come back after the smaller ones. The order of
    // equal suffixes is decided further on, so their order here is free.
    uint32_t less = l, equal = 0, greater = size;
    uint32_t i = l;
#if defined(QEP_WIDE_VECTORS)
    if (wide_) i = partition_wide(w, side_, i, h, pv, less, equal, greater);
#endif
    for (; i < h; ++i) {
      const uint64_t x = w[i];
      const uint64_t vx = x >> kPointerBits;
      const uint32_t is_less = vx < pv ? 1 : 0;
      const uint32_t is_greater = vx > pv ? 1 : 0;
      w[less] = x;
      side_[equal] = x;
      side_[greater - 1] = x;
      less += is_less;
      greater -= is_greater;
      equal += 1 - is_less - is_greater;
    }
    const uint32_t n_less = less - l, n_greater = size - greater;
    std::memcpy(w + less, side_, equal * sizeof *w);
    std::memcpy(w + less + equal, side_ + greater, n_greater * sizeof *w);
    int count = 0;
    if (n_less >= 2) parts[count++] = {l, l + n_less, d};
    if (n_greater >= 2) parts[count++] = {h - n_greater, h, d};
    const uint32_t eq_lo = l + n_less, eq_hi = h - n_greater;
    // An ended pivot is equal to itself alone.
    if ((pv >> 32) != 0 && eq_hi - eq_lo >= 2) {
      reload(w, eq_lo, eq_hi, d + 4);
      parts[count++] = {eq_lo, eq_hi, d + 4};
    }
    return count;
  }

  bool less_packed(uint64_t x, uint64_t y, uint32_t d) {
    const uint64_t vx = x >> kPointerBits, vy = y >> kPointerBits;
    if (vx != vy) return vx < vy;
    return less(static_cast<uint32_t>(x & kPointerMask), static_cast<uint32_t>(y & kPointerMask),
                d + 4);
  }

  void insertion_sort(uint64_t* w, uint32_t l, uint32_t h, uint32_t d) {
    for (uint32_t i = l + 1; i < h; ++i) {
      const uint64_t t = w[i];
      uint32_t j = i;
      while (j > l && less_packed(t, w[j - 1], d)) {
        w[j] = w[j - 1];
        --j;
      }
      w[j] = t;
      if (budget_ < 0) return;
    }
  }

  uint64_t side_[kLocalMax];  // a partition's equal and greater values
  uint32_t n_;
  uint32_t* key_;
  uint32_t* ptr_;
  const uint32_t* start_;
  int64_t budget_;
  uint64_t initial_budget_;
  bool paced_;
  bool wide_;  // partition_wide is available and wanted
  uint64_t rows_to_sort_ = 0;  // rows of the buckets the comparisons sort
  uint64_t rows_sorted_ = 0;
};

// The group sizes' distance from uniform; at n / 4 or more the sub-block
// does not look random, whatever its bucket sizes.
uint64_t group_spread(uint32_t n, const uint32_t* c1) {
  const int64_t expect1 = n / 256;
  uint64_t d = 0;
  for (int b = 0; b < 256; ++b) d += static_cast<uint64_t>(std::abs(int64_t{c1[b]} - expect1));
  return d;
}

// Randomness test on the group sizes c1 and the bucket sizes c2.
bool looks_random(uint32_t n, const uint32_t* c1, const uint32_t* c2) {
  uint64_t d = group_spread(n, c1);
  if (d >= n / 4) return false;
  if (n <= 0x20000) return true;
  const int64_t expect2 = n / 65536;
  for (uint32_t v = 0; v < kPrefixes; ++v) {
    d += static_cast<uint64_t>(std::abs(int64_t{c2[v]} - expect2));
  }
  return d < n / 2;
}

// The suffix sorter's scratch: the room at hand, or the bucket table when
// that is larger (small sub-blocks).
struct SuffixScratch {
  uint32_t* at;
  size_t words;
};

SuffixScratch scratch_or_buckets(uint32_t* at, size_t words, uint32_t* bucket) {
  if (words < size_t{kPrefixes} + 2) return {bucket, size_t{kPrefixes} + 2};
  return {at, words};
}

// The last column of `text` into the pointer array, then into data.
bool last_column_into(const uint8_t* text, uint32_t n, uint32_t* ptr, SuffixScratch scratch,
                      uint8_t* data, uint32_t& primary) {
  if (!last_column_sais(text, n, ptr, scratch.at, scratch.words, &primary)) return false;
  // Rows from the top down: the block buffer may begin inside the pointer
  // array, above the rows still to be read.
  for (uint32_t r = n; r-- > 0;) data[r] = static_cast<uint8_t>(ptr[r]);
  return true;
}

// The order by the linear-time suffix sorter of the sequence (in sorting
// order) at the front of the key array, which leaves the rest of that array
// free as scratch.
bool suffix_sort_text(uint32_t n, uint32_t* key, uint32_t* ptr, uint32_t* bucket, uint8_t* data,
                      uint32_t& primary) {
  const uint32_t packed_words = (n + 3) / 4;
  return last_column_into(reinterpret_cast<const uint8_t*>(key), n, ptr,
                          scratch_or_buckets(key + packed_words, size_t{n} + 1 - packed_words, bucket),
                          data, primary);
}

// The same once the keys are built: their top bytes are the sequence.
bool suffix_sort_fallback(uint32_t n, uint32_t* key, uint32_t* ptr, uint32_t* bucket,
                          uint8_t* data, uint32_t& primary) {
  uint8_t* text = reinterpret_cast<uint8_t*>(key);
  for (uint32_t i = 0; i < n; ++i) text[i] = static_cast<uint8_t>(key[i + 1] >> 24);
  return suffix_sort_text(n, key, ptr, bucket, data, primary);
}

// Where the suffix sorter can read a forward sequence in place: the
// pointers take the front of the area and the scratch the room after them,
// up to the sequence if it lies inside the area. No scratch (null) when the
// sequence lies under the pointers or the room is short.
SuffixScratch in_place_scratch(const uint8_t* data, uint32_t n, const SortArea& area) {
  const auto at = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
  const uintptr_t ptr_end = at(area.work + n);
  const uintptr_t area_end = at(area.work) + area.work_bytes;
  if (at(data) < ptr_end && at(data) + n > at(area.work)) return {nullptr, 0};
  const uintptr_t limit = at(data) >= ptr_end && at(data) < area_end ? at(data) : area_end;
  const SuffixScratch room =
      scratch_or_buckets(area.work + n, (limit - ptr_end) / sizeof(uint32_t), area.buckets);
  if (room.words < sais_scratch_words(n)) return {nullptr, 0};
  return room;
}

// The suffix sorter on the sequence as it is, the keys never built: read
// where it lies when forward (no copy, and less fresh memory to touch), from
// a reversed copy otherwise. Kept out of line: it shares nothing with the
// comparison sort's loops.
[[gnu::noinline]] SortResult suffix_sort_direct(uint8_t* data, uint32_t n, bool forward,
                                                const SortArea& area, const uint32_t c1[256]) {
  SortResult result;
  std::memcpy(result.counts, c1, sizeof result.counts);
  if (forward) {
    const SuffixScratch room = in_place_scratch(data, n, area);
    if (room.at != nullptr) {
      result.area_too_small = !last_column_into(data, n, area.work, room, data, result.primary_index);
      return result;
    }
  }
  uint32_t* key = area.work;
  uint8_t* text = reinterpret_cast<uint8_t*>(key);
  if (forward) {
    std::memmove(text, data, n);  // the sequence may lie under the pointers, even at the front
  } else {
    for (uint32_t i = 0; i < n; ++i) text[i] = data[n - 1 - i];
  }
  result.area_too_small = !suffix_sort_text(n, key, area.work + n + 1, area.buckets, data, result.primary_index);
  return result;
}

// Order-0 information of the sub-block below kRepeatsBelowBits a byte.
bool rich_in_repeats(uint32_t n, const uint32_t counts[256]) {
  double sum = 0;  // of c log2 c
  for (int b = 0; b < 256; ++b) {
    if (counts[b] > 1) sum += counts[b] * std::log2(static_cast<double>(counts[b]));
  }
  const double bits = std::log2(static_cast<double>(n)) - sum / n;
  return bits < kRepeatsBelowBits;
}

// Whether the control sends a sub-block with byte counts c1 straight to the
// suffix sorter.
bool for_suffix_sorter(const SortControl& control, uint32_t n, const uint32_t c1[256]) {
  return control.work_per_byte == 0 || (control.by_content && rich_in_repeats(n, c1));
}

// rich_in_repeats on every 16th byte.
bool sample_rich_in_repeats(const uint8_t* data, uint32_t n) {
  uint32_t counts[256] = {};
  uint32_t taken = 0;
  for (uint32_t i = 0; i < n; i += 16, ++taken) ++counts[data[i]];
  return rich_in_repeats(taken, counts);
}

}  // namespace

SortResult block_sort_controlled(uint8_t* data, uint32_t n, bool forward, bool ignore_checks,
                                 const SortArea& area, const SortControl& control,
                                 SortTrace* trace) {
  SortResult result;
  if (n == 0) return result;
  // Sub-blocks beyond 2^24 bytes are as much a planning error as a short
  // area: the pointers must fit their 25 bits.
  if (n > (1u << 24) || uint64_t{n} * 8 + 4 > area.work_bytes) {
    result.area_too_small = true;
    return result;
  }
  uint32_t* key = area.work;
  uint32_t* ptr = area.work + n + 1;
  uint32_t* bucket = area.buckets;

  // A sub-block for the suffix sorter needs neither the keys nor the bucket
  // sizes, if it cannot be refused (its byte counts are far from uniform).
  // Every 16th byte tells which sub-blocks to count whole for that; the
  // choice itself is made on the whole counts, as below.
  if (control.work_per_byte == 0 || (control.by_content && sample_rich_in_repeats(data, n))) {
    uint32_t c1[256];
    count_byte_values(data, n, c1);
    if (for_suffix_sorter(control, n, c1) && (ignore_checks || group_spread(n, c1) >= n / 4)) {
      if (trace != nullptr) *trace = SortTrace{true, 0};
      return suffix_sort_direct(data, n, forward, area, c1);
    }
  }

  // Keys, from the last down so that each is the previous one shifted; bucket
  // sizes alongside.
  std::fill(bucket, bucket + kPrefixes + 1, 0u);
  {
    uint32_t w = 0;
    if (forward) {
      for (uint32_t k = n; k >= 1; --k) {
        w = (uint32_t{data[k - 1]} << 24) | (w >> 8);
        key[k] = w;
        ++bucket[w >> 16];
      }
    } else {
      for (uint32_t k = n; k >= 1; --k) {
        w = (uint32_t{data[n - k]} << 24) | (w >> 8);
        key[k] = w;
        ++bucket[w >> 16];
      }
    }
    key[0] = key[n];
  }

  uint32_t c1[256];
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t s = 0;
    for (uint32_t x = 0; x < 256; ++x) s += bucket[(b << 8) | x];
    c1[b] = s;
  }
  if (!ignore_checks && looks_random(n, c1, bucket)) {
    result.refused = true;
    return result;
  }
  std::memcpy(result.counts, c1, sizeof c1);

  if (for_suffix_sorter(control, n, c1)) {
    if (trace != nullptr) *trace = SortTrace{true, 0};
    result.area_too_small = !suffix_sort_fallback(n, key, ptr, bucket, data, result.primary_index);
    return result;
  }

  // Bucket ends, then the distribution leaves the starts: within a bucket the
  // suffixes stand by decreasing key index, so the last byte alone (key n)
  // comes first in its bucket.
  {
    uint32_t sum = 0;
    for (uint32_t v = 0; v < kPrefixes; ++v) {
      sum += bucket[v];
      bucket[v] = sum;
    }
    bucket[kPrefixes] = n;
    // The 65536 bucket fronts are too many streams for the caches: the slot a
    // later key goes to is requested while the earlier ones are written.
    uint32_t k = 1;
    for (; k + kAhead <= n; ++k) {
      __builtin_prefetch(ptr + bucket[key[k + kAhead] >> 16] - 1, 1);
      ptr[--bucket[key[k] >> 16]] = k;
    }
    for (; k <= n; ++k) ptr[--bucket[key[k] >> 16]] = k;
  }

  uint8_t order[256];
  for (int b = 0; b < 256; ++b) order[b] = static_cast<uint8_t>(b);
  order_groups(order, c1, 0, 256);

  const uint64_t budget = uint64_t{control.work_per_byte} * n;
  // Small sub-blocks cost little either way.
  const bool paced = control.paced && control.work_per_byte != UINT32_MAX && n >= (1u << 16);
  bool wide = false;
#if defined(QEP_WIDE_VECTORS)
  wide = control.wide_partition && wide_vectors_available();
#endif
  ComparisonSort sorter(n, key, ptr, bucket, budget, paced, wide);
  const bool sorted = sorter.run(order);
  if (trace != nullptr) {
    trace->fallback = !sorted;
    trace->work = sorter.work();
  }

  if (!sorted) {
    result.area_too_small = !suffix_sort_fallback(n, key, ptr, bucket, data, result.primary_index);
    return result;
  }

  // Rows from the top down (see the fallback above for why).
  uint32_t primary = 0;
  for (uint32_t r = n; r-- > 0;) {
    if (r >= kAhead) __builtin_prefetch(key + ptr[r - kAhead] - 1);
    const uint32_t k = ptr[r];
    if (k == 1) primary = r;
    data[r] = static_cast<uint8_t>(key[k - 1] >> 24);
  }
  result.primary_index = primary;
  return result;
}

SortControl sort_control_for(uint32_t n) {
  SortControl control;
  control.work_per_byte = n > kComparisonMax ? 0 : kWorkPerByte;
  control.by_content = true;
  return control;
}

SortResult block_sort(uint8_t* data, uint32_t n, bool forward, bool ignore_checks,
                      const SortArea& area) {
  return block_sort_controlled(data, n, forward, ignore_checks, area, sort_control_for(n), nullptr);
}

}  // namespace qep
