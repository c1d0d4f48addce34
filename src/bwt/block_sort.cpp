// Forward block sort: two-byte bucket sort, then per group of equal first
// byte either a comparison sort of its buckets or the copy step that derives
// their order from groups already sorted. The comparison work is bounded;
// past the bound the linear-time suffix sorter finishes the sub-block. The
// order of the suffixes is unique, so both paths give identical output.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bwt/block_sort.h"
#include "bwt/sort_control.h"
#include "bwt/suffix_sais.h"
#include "format/error.h"

namespace qep {
namespace {

constexpr uint32_t kPrefixes = 65536;
constexpr uint32_t kRadixMin = 512;     // buckets this large are split by radix passes
constexpr uint32_t kInsertionMax = 12;  // ranges this small are sorted by insertion
constexpr int kStackDepth = 256;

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

// Key k (1..n) holds bytes 0-3 of suffix k - 1; pointers list key indices.
class ComparisonSort {
 public:
  ComparisonSort(uint32_t n, uint32_t* key, uint32_t* ptr, const uint32_t* start, uint64_t budget)
      : n_(n), key_(key), ptr_(ptr), start_(start), budget_(static_cast<int64_t>(budget)),
        initial_budget_(budget) {}

  // False when the work bound was reached; the pointers are then unusable.
  bool run(const uint8_t* order) {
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
          if (budget_ < 0) return;
        }
      }
    }

    copy_step(a, group_lo, group_hi, done);

    if (position != 1) {
      const uint32_t top = a << 24;
      for (uint32_t r = group_lo; r < group_hi; ++r) key_[ptr_[r]] = top | (r - group_lo + 1);
    }
  }

  // Places the suffixes one byte longer than those of group a, in the
  // group's row order, into the buckets (c, a). Buckets of groups already
  // sorted hold that order already and are skipped.
  void copy_step(uint32_t a, uint32_t group_lo, uint32_t group_hi, const bool* done) {
    uint32_t fill[256];
    for (uint32_t c = 0; c < 256; ++c) fill[c] = start_[(c << 8) | a];
    for (uint32_t r = group_lo; r != fill[a]; ++r) {
      const uint32_t k = ptr_[r];
      if (k == 1) continue;
      const uint32_t c = key_[k - 1] >> 24;
      if (!done[c]) ptr_[fill[c]++] = k - 1;
    }
    for (uint32_t c = 0; c < 256; ++c) fill[c] = start_[((c << 8) | a) + 1] - 1;
    for (uint32_t r = group_hi - 1; r != fill[a]; --r) {
      const uint32_t k = ptr_[r];
      if (k == 1) continue;
      const uint32_t c = key_[k - 1] >> 24;
      if (!done[c]) ptr_[fill[c]--] = k - 1;
    }
  }

  // A bucket of two equal first bytes: radix passes on the third and fourth
  // bytes for large ones, then the comparison sort.
  void sort_prefix_bucket(uint32_t lo, uint32_t hi) {
    if (hi - lo < kRadixMin) {
      sort_bucket(lo, hi, 2);
      return;
    }
    uint32_t bins[257];
    radix_pass(lo, hi, 8, bins);
    for (int b = 255; b >= 0; --b) {
      const uint32_t blo = bins[b], bhi = bins[b + 1];
      const uint32_t size = bhi - blo;
      if (size > kRadixMin) {
        uint32_t sub[257];
        radix_pass(blo, bhi, 0, sub);
        for (int s = 255; s >= 0; --s) {
          if (sub[s + 1] - sub[s] >= 2) sort_bucket(sub[s], sub[s + 1], 4);
          if (budget_ < 0) return;
        }
      } else if (size >= 2) {
        sort_bucket(blo, bhi, 3);
        if (budget_ < 0) return;
      }
    }
  }

  // In-place distribution of rows [lo, hi) by the byte at `shift` of their
  // own keys; bins[b]..bins[b + 1] bound bin b afterwards.
  void radix_pass(uint32_t lo, uint32_t hi, int shift, uint32_t* bins) {
    uint32_t count[256] = {};
    for (uint32_t r = lo; r < hi; ++r) ++count[(key_[ptr_[r]] >> shift) & 0xFF];
    uint32_t next[256];
    uint32_t sum = lo;
    for (int b = 0; b < 256; ++b) {
      bins[b] = next[b] = sum;
      sum += count[b];
    }
    bins[256] = hi;
    for (int b = 0; b < 256; ++b) {
      const uint32_t end = bins[b + 1];
      while (next[b] < end) {
        uint32_t v = ptr_[next[b]];
        uint32_t vb = (key_[v] >> shift) & 0xFF;
        while (vb != static_cast<uint32_t>(b)) {
          std::swap(v, ptr_[next[vb]++]);
          vb = (key_[v] >> shift) & 0xFF;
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

  void insertion_sort(uint32_t lo, uint32_t hi, uint32_t d) {
    for (uint32_t i = lo + 1; i < hi; ++i) {
      const uint32_t t = ptr_[i];
      uint32_t j = i;
      while (j > lo && less(t, ptr_[j - 1], d)) {
        ptr_[j] = ptr_[j - 1];
        --j;
      }
      ptr_[j] = t;
      if (budget_ < 0) return;
    }
  }

  uint32_t median3(uint32_t r0, uint32_t r1, uint32_t r2, uint32_t d) const {
    const uint64_t v0 = value(ptr_[r0], d), v1 = value(ptr_[r1], d), v2 = value(ptr_[r2], d);
    if (v0 < v1) return v1 < v2 ? r1 : (v0 < v2 ? r2 : r0);
    return v0 < v2 ? r0 : (v1 < v2 ? r2 : r1);
  }

  // Multikey quicksort of rows [lo, hi) whose suffixes share their first d
  // bytes, four bytes per round. Parts are taken smallest first from an
  // explicit stack; equal parts go on with the depth raised by 4.
  void sort_bucket(uint32_t lo, uint32_t hi, uint32_t d) {
    struct Part {
      uint32_t lo, hi, d;
    };
    Part stack[kStackDepth];
    int sp = 0;
    for (;;) {
      const uint32_t size = hi - lo;
      if (size <= kInsertionMax) {
        insertion_sort(lo, hi, d);
        if (budget_ < 0) return;
      } else {
        budget_ -= size;
        if (budget_ < 0) return;

        uint32_t pm = lo + size / 2;
        if (size > 40) {
          const uint32_t s = size / 8;
          pm = median3(median3(lo, lo + s, lo + 2 * s, d), median3(pm - s, pm, pm + s, d),
                       median3(hi - 1 - 2 * s, hi - 1 - s, hi - 1, d), d);
        } else {
          pm = median3(lo, pm, hi - 1, d);
        }
        std::swap(ptr_[lo], ptr_[pm]);
        const uint64_t pv = value(ptr_[lo], d);

        // Bentley-McIlroy three-way partition; equal values gather at both ends.
        uint32_t ea = lo + 1, b = lo + 1, c = hi - 1, ed = hi - 1;
        for (;;) {
          while (b <= c) {
            const uint64_t v = value(ptr_[b], d);
            if (v > pv) break;
            if (v == pv) std::swap(ptr_[ea++], ptr_[b]);
            ++b;
          }
          while (b <= c) {
            const uint64_t v = value(ptr_[c], d);
            if (v < pv) break;
            if (v == pv) std::swap(ptr_[c], ptr_[ed--]);
            --c;
          }
          if (b > c) break;
          std::swap(ptr_[b++], ptr_[c--]);
        }
        const uint32_t n_less = b - ea, n_greater = ed - c;
        swap_ranges(lo, b - std::min(ea - lo, n_less), std::min(ea - lo, n_less));
        swap_ranges(b, hi - std::min(ed - c, hi - 1 - ed), std::min(ed - c, hi - 1 - ed));

        Part parts[3];
        int count = 0;
        if (n_less >= 2) parts[count++] = {lo, lo + n_less, d};
        if (n_greater >= 2) parts[count++] = {hi - n_greater, hi, d};
        // An ended pivot is equal to itself alone.
        if ((pv >> 32) != 0 && size - n_less - n_greater >= 2) {
          parts[count++] = {lo + n_less, hi - n_greater, d + 4};
        }
        std::sort(parts, parts + count,
                  [](const Part& x, const Part& y) { return x.hi - x.lo > y.hi - y.lo; });
        if (count > 0) {
          for (int i = 0; i + 1 < count; ++i) {
            if (sp == kStackDepth) {
              sort_bucket(parts[i].lo, parts[i].hi, parts[i].d);
              if (budget_ < 0) return;
            } else {
              stack[sp++] = parts[i];
            }
          }
          lo = parts[count - 1].lo;
          hi = parts[count - 1].hi;
          d = parts[count - 1].d;
          continue;
        }
      }
      if (sp == 0) return;
      --sp;
      lo = stack[sp].lo;
      hi = stack[sp].hi;
      d = stack[sp].d;
    }
  }

  void swap_ranges(uint32_t x, uint32_t y, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) std::swap(ptr_[x + i], ptr_[y + i]);
  }

  uint32_t n_;
  uint32_t* key_;
  uint32_t* ptr_;
  const uint32_t* start_;
  int64_t budget_;
  uint64_t initial_budget_;
};

// Randomness test on the group sizes c1 and the bucket sizes c2.
bool looks_random(uint32_t n, const uint32_t* c1, const uint32_t* c2) {
  const int64_t expect1 = n / 256;
  uint64_t d = 0;
  for (int b = 0; b < 256; ++b) d += static_cast<uint64_t>(std::abs(int64_t{c1[b]} - expect1));
  if (d >= n / 4) return false;
  if (n <= 0x20000) return true;
  const int64_t expect2 = n / 65536;
  for (uint32_t v = 0; v < kPrefixes; ++v) {
    d += static_cast<uint64_t>(std::abs(int64_t{c2[v]} - expect2));
  }
  return d < n / 2;
}

// The order by the linear-time suffix sorter. The keys' top bytes are the
// sequence; packed into the front of the key array they free the rest of it
// (or, for small sub-blocks, the bucket table is the larger scratch).
void suffix_sort_fallback(uint32_t n, uint32_t* key, uint32_t* ptr, uint32_t* bucket,
                          uint8_t* data, uint32_t& primary) {
  uint8_t* text = reinterpret_cast<uint8_t*>(key);
  for (uint32_t i = 0; i < n; ++i) text[i] = static_cast<uint8_t>(key[i + 1] >> 24);

  uint32_t* scratch = key + (n + 3) / 4;
  size_t scratch_words = size_t{n} + 1 - (n + 3) / 4;
  if (scratch_words < size_t{kPrefixes} + 2) {
    scratch = bucket;
    scratch_words = size_t{kPrefixes} + 2;
  }
  if (!suffix_sort_sais(text, n, ptr, scratch, scratch_words)) {
    throw FatalError("memory distribution error, please report me about\n");
  }
  // Rows from the top down: the block buffer may begin inside the pointer
  // array, above the rows still to be read.
  const uint8_t last = text[n - 1];
  for (uint32_t r = n; r-- > 0;) {
    const uint32_t j = ptr[r];
    if (j == 0) {
      primary = r;
      data[r] = last;
    } else {
      data[r] = text[j - 1];
    }
  }
}

}  // namespace

SortResult block_sort_controlled(uint8_t* data, uint32_t n, bool forward, bool ignore_checks,
                                 const SortArea& area, const SortControl& control,
                                 SortTrace* trace) {
  SortResult result;
  if (n == 0) return result;
  if (uint64_t{n} * 8 + 4 > area.work_bytes) {
    throw FatalError("memory distribution error, please report me about\n");
  }
  uint32_t* key = area.work;
  uint32_t* ptr = area.work + n + 1;
  uint32_t* bucket = area.buckets;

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
    for (uint32_t k = 1; k <= n; ++k) ptr[--bucket[key[k] >> 16]] = k;
  }

  uint8_t order[256];
  for (int b = 0; b < 256; ++b) order[b] = static_cast<uint8_t>(b);
  order_groups(order, c1, 0, 256);

  const uint64_t budget = uint64_t{control.work_per_byte} * n;
  ComparisonSort sorter(n, key, ptr, bucket, budget);
  const bool sorted = control.work_per_byte != 0 && sorter.run(order);
  if (trace != nullptr) {
    trace->fallback = !sorted;
    trace->work = sorter.work();
  }

  if (!sorted) {
    suffix_sort_fallback(n, key, ptr, bucket, data, result.primary_index);
    return result;
  }

  // Rows from the top down (see the fallback above for why).
  uint32_t primary = 0;
  for (uint32_t r = n; r-- > 0;) {
    const uint32_t k = ptr[r];
    if (k == 1) primary = r;
    data[r] = static_cast<uint8_t>(key[k - 1] >> 24);
  }
  result.primary_index = primary;
  return result;
}

SortResult block_sort(uint8_t* data, uint32_t n, bool forward, bool ignore_checks,
                      const SortArea& area) {
  return block_sort_controlled(data, n, forward, ignore_checks, area, SortControl{}, nullptr);
}

}  // namespace qep
