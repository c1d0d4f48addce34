// SA-IS with a virtual end marker below every symbol. Each level sorts the
// LMS substrings by induction, names them, solves the named string one level
// down inside the front half of the suffix array (the named string itself
// lives in the back half), and induces the full order from the sorted LMS
// suffixes. Slots hold positions; during an induction pass the complement ~j
// flags an entry whose predecessor the pass must not (L pass) or must (S pass)
// induce, so no type array is kept. 0 marks an empty slot: position 0 never
// induces anything, so it needs no slot of its own while a pass runs.
// The byte level names its LMS substrings during their induction (see
// name_bytes_by_induction); named levels compare neighbouring substrings
// instead (there the tables per name it needs made the passes slower).
#include "bwt/suffix_sais.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qep {
namespace {

// Bucket bounds of one level: the symbol counts are kept (in front of the
// bounds) when the scratch has room for them, otherwise they are taken again
// for every pass. With `counted`, the level above has left them there.
template <typename Char>
class Buckets {
 public:
  Buckets(const Char* t, uint32_t n, uint32_t k, uint32_t* scratch, size_t words, bool counted)
      : t_(t), n_(n), k_(k), bounds_(scratch) {
    if (words >= 2 * size_t{k}) {
      counts_ = scratch;
      bounds_ = scratch + k;
      if (!counted) recount();
    }
  }

  size_t words_used() const { return counts_ != nullptr ? 2 * size_t{k_} : k_; }

  // Called after a deeper level has reused the scratch.
  void recount() {
    if (counts_ != nullptr) count_into(counts_);
  }

  // bounds_[c] = first slot of bucket c
  uint32_t* heads() {
    const uint32_t* c = source();
    uint32_t sum = 0;
    for (uint32_t i = 0; i < k_; ++i) {
      const uint32_t size = c[i];
      bounds_[i] = sum;
      sum += size;
    }
    return bounds_;
  }

  // bounds_[c] = one past the last slot of bucket c
  uint32_t* ends() {
    const uint32_t* c = source();
    uint32_t sum = 0;
    for (uint32_t i = 0; i < k_; ++i) {
      sum += c[i];
      bounds_[i] = sum;
    }
    return bounds_;
  }

 private:
  const uint32_t* source() {
    if (counts_ != nullptr) return counts_;
    count_into(bounds_);
    return bounds_;
  }
  void count_into(uint32_t* c) const {
    std::fill(c, c + k_, 0u);
    if constexpr (sizeof(Char) == 1) {
      // Four tables, so that a run of one symbol does not wait on itself.
      uint32_t part[3][256] = {};
      uint32_t i = 0;
      for (; i + 4 <= n_; i += 4) {
        ++c[t_[i]];
        ++part[0][t_[i + 1]];
        ++part[1][t_[i + 2]];
        ++part[2][t_[i + 3]];
      }
      for (; i < n_; ++i) ++c[t_[i]];
      for (uint32_t x = 0; x < 256; ++x) c[x] += part[0][x] + part[1][x] + part[2][x];
    } else {
      for (uint32_t i = 0; i < n_; ++i) ++c[t_[i]];
    }
  }

  const Char* t_;
  uint32_t n_;
  uint32_t k_;
  uint32_t* bounds_;
  uint32_t* counts_ = nullptr;
};

// The scans read the symbol before each entry at random places; asking for
// it some slots ahead hides most of that latency. Entries not yet final
// there only make a useless request.
constexpr uint32_t kAhead = 64;

// An entry that induces nothing asks for t[0] instead of skipping the
// request: whether an entry far ahead induces is as unpredictable as the
// scan's own test, and a mispredicted skip costs more than a request. The
// mask keeps the compiler from turning the choice back into a branch.
template <typename Char>
inline void prefetch_symbol(const Char* t, int32_t entry) {
  const int32_t before = entry - 1;  // entries are at least ~2^30
  __builtin_prefetch(t + (before & ~(before >> 31)));
}

// Named levels have as many buckets as names, so the bucket bound an entry
// moves misses the caches as well: nearer than the symbol request, the
// symbol (by then arrived) locates it.
template <typename Char>
inline void prefetch_bucket(const Char* t, const uint32_t* b, int32_t entry) {
  if constexpr (sizeof(Char) > 1) {
    if (entry > 0) __builtin_prefetch(b + t[entry - 1]);
  }
}

// Nearer still, the bound (by then arrived) locates the slot to be written.
template <typename Char>
inline void prefetch_slot(const Char* t, const uint32_t* b, int32_t* sa, int32_t entry) {
  if constexpr (sizeof(Char) > 1) {
    if (entry > 0) __builtin_prefetch(sa + b[t[entry - 1]], 1);
  }
}

// Induces the L-type suffixes from the seeds in `sa` (LMS positions at the
// ends of their buckets), then all S-type suffixes from the L-type ones.
// On return every slot holds a plain position; with kLmsOnly, only the slots
// of LMS positions do and all others are 0: an entry is cleared once it has
// induced its predecessor, and the S pass writes only LMS positions plain.
// What a slot of the L pass holds once its entry has induced its predecessor.
enum class Induced { kept, cleared };

// The L pass, left to right. A plain entry j > 0 has an L-type predecessor
// (seeds are LMS; L entries are stored plain only when so).
template <Induced kDone, typename Char>
void induce_l_types(const Char* t, int32_t* sa, uint32_t n, uint32_t* b) {
  {
    const int32_t j = static_cast<int32_t>(n) - 1;  // induced by the end marker
    const Char c = t[j];
    sa[b[c]++] = (j > 0 && t[j - 1] >= c) ? j : ~j;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (i + kAhead < n) prefetch_symbol(t, sa[i + kAhead]);
    if (i + kAhead / 2 < n) prefetch_bucket(t, b, sa[i + kAhead / 2]);
    if (i + kAhead / 4 < n) prefetch_slot(t, b, sa, sa[i + kAhead / 4]);
    const int32_t v = sa[i];
    if (v > 0) {
      const int32_t j = v - 1;
      const Char c = t[j];
      sa[b[c]++] = (j > 0 && t[j - 1] >= c) ? j : ~j;
      if constexpr (kDone == Induced::cleared) sa[i] = 0;
    }
  }
}

template <bool kLmsOnly = false, typename Char>
void induce(const Char* t, int32_t* sa, uint32_t n, Buckets<Char>& buckets) {
  induce_l_types<kLmsOnly ? Induced::cleared : Induced::kept>(t, sa, n, buckets.heads());
  // S pass, right to left. Flagged entries have an S-type predecessor (or are
  // position 0); every S-type slot is written before the scan reaches it, so
  // the seeds are all overwritten.
  // With kLmsOnly, the plain entries the scan meets are the LMS positions, in
  // order; each goes to the top of the array, which the scan has left behind.
  uint32_t* b = buckets.ends();
  uint32_t top = n;
  for (uint32_t i = n; i-- > 0;) {
    if (i >= kAhead) prefetch_symbol(t, ~sa[i - kAhead]);
    if (i >= kAhead / 2) prefetch_bucket(t, b, ~sa[i - kAhead / 2]);
    if (i >= kAhead / 4) prefetch_slot(t, b, sa, ~sa[i - kAhead / 4]);
    const int32_t v = sa[i];
    if (v < 0) {
      const int32_t j = ~v;
      sa[i] = kLmsOnly ? 0 : j;
      if (j > 0) {
        const int32_t s = j - 1;
        const Char c = t[s];
        sa[--b[c]] = (s > 0 && t[s - 1] <= c) ? ~s : s;
      }
    } else if (kLmsOnly && v > 0) {
      sa[i] = 0;
      sa[--top] = v;
    }
  }
}

// The same induction for the top level when only the last column is wanted:
// a slot is done once its entry has induced its predecessor, and then holds
// that predecessor's symbol, which the pass has just read. Entries that need
// no further induction are written as their symbol straight away. Symbols are
// never negative, so the S pass skips them as it skips plain entries. Returns
// the slot of position 0, which holds t[n - 1].
// The L pass goes bucket by bucket: the bucket's L part, complete once the
// scan reaches its bound, then its seeds, which end the bucket from
// seed_start[c] on. The empty slots between them hold nothing to induce,
// and skipping them spares the scan a hard-to-predict test on each.
uint32_t induce_last_column(const uint8_t* t, int32_t* sa, uint32_t n, Buckets<uint8_t>& buckets,
                            const uint32_t (&seed_start)[256]) {
  uint32_t* b = buckets.heads();
  uint32_t start[257];
  std::copy(b, b + 256, start);
  start[256] = n;
  auto put_l = [&](int32_t j) {
    const uint8_t c = t[j];
    sa[b[c]++] = (j > 0 && t[j - 1] >= c) ? j : ~j;
    return c;
  };
  put_l(static_cast<int32_t>(n) - 1);  // induced by the end marker
  for (uint32_t c = 0; c < 256; ++c) {
    uint32_t i = start[c];
    for (; i < b[c]; ++i) {
      if (i + kAhead < n) prefetch_symbol(t, sa[i + kAhead]);
      const int32_t v = sa[i];
      if (v > 0) sa[i] = put_l(v - 1);
    }
    const uint32_t end = start[c + 1];
    for (i = seed_start[c]; i < end; ++i) {
      if (i + kAhead < end) prefetch_symbol(t, sa[i + kAhead]);
      sa[i] = put_l(sa[i] - 1);  // an LMS position, above 0
    }
  }

  uint32_t primary = 0;
  b = buckets.ends();
  for (uint32_t i = n; i-- > 0;) {
    if (i >= kAhead) prefetch_symbol(t, ~sa[i - kAhead]);
    const int32_t v = sa[i];
    if (v < 0) {
      const int32_t j = ~v;
      if (j > 0) {
        const int32_t s = j - 1;
        const uint8_t c = t[s];
        sa[i] = c;
        if (s == 0) {
          sa[--b[c]] = ~0;
        } else {
          const uint8_t before = t[s - 1];
          sa[--b[c]] = before <= c ? ~s : before;
        }
      } else {
        primary = i;
        sa[i] = t[n - 1];
      }
    }
  }
  return primary;
}

// Bit k of lt (eq) tells whether t[k] < t[k + 1] (t[k] == t[k + 1]), for
// k < 64; reads t[0..64].
template <typename Char>
inline void compare_next(const Char* t, uint64_t& lt, uint64_t& eq) {
#if defined(__SSE2__)
  uint64_t l = 0, e = 0;
  if constexpr (sizeof(Char) == 1) {
    for (int q = 0; q < 4; ++q) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * q));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * q + 1));
      const __m128i same = _mm_cmpeq_epi8(a, b);
      const __m128i at_most = _mm_cmpeq_epi8(_mm_min_epu8(a, b), a);
      const auto es = static_cast<uint32_t>(_mm_movemask_epi8(same));
      const auto ls = static_cast<uint32_t>(_mm_movemask_epi8(at_most)) & ~es;
      e |= uint64_t{es} << (16 * q);
      l |= uint64_t{ls} << (16 * q);
    }
  } else if constexpr (sizeof(Char) == 2) {
    // Unsigned order through the signed comparison, the top bits flipped.
    const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    for (int q = 0; q < 4; ++q) {
      const Char* at = t + 16 * q;
      const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8));
      const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
      const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 9));
      const __m128i same = _mm_packs_epi16(_mm_cmpeq_epi16(a0, b0), _mm_cmpeq_epi16(a1, b1));
      const __m128i less = _mm_packs_epi16(_mm_cmplt_epi16(_mm_xor_si128(a0, flip), _mm_xor_si128(b0, flip)),
                                           _mm_cmplt_epi16(_mm_xor_si128(a1, flip), _mm_xor_si128(b1, flip)));
      e |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(same))} << (16 * q);
      l |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(less))} << (16 * q);
    }
  } else {
    // Names are below 2^31, so the signed comparison orders them.
    for (int q = 0; q < 16; ++q) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 4 * q));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 4 * q + 1));
      const auto es = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b))));
      const auto ls = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(a, b))));
      e |= uint64_t{es} << (4 * q);
      l |= uint64_t{ls} << (4 * q);
    }
  }
  lt = l;
  eq = e;
#else
  uint64_t l = 0, e = 0;
  for (uint32_t k = 0; k < 64; ++k) {
    l |= uint64_t{t[k] < t[k + 1]} << k;
    e |= uint64_t{t[k] == t[k + 1]} << k;
  }
  lt = l;
  eq = e;
#endif
}

// Calls f(p) for every LMS position p, from the last one down to the first.
// The types of 64 positions come at once from their comparisons with the
// next symbol: a position is S-type when the first differing symbol after
// it is larger, so S-ness travels down through runs of equal neighbours,
// resolved by doubling instead of one position at a time.
template <typename Char, typename F>
void for_each_lms_downwards(const Char* t, uint32_t n, F&& f) {
  if (n < 2) return;
  bool above_s = false;  // position n - 1 is L-type: the end marker is below it
  Char tail[65];
  for (uint32_t hi = n - 1; hi > 0;) {
    // Bit k stands for position hi - 64 + k; below 0 (in the lowest word)
    // they are filler, and S-ness only travels downwards.
    const Char* w = t + hi - 64;
    if (hi < 64) {
      std::fill(tail, tail + 64 - hi, Char{0});
      std::copy(t, t + hi + 1, tail + 64 - hi);
      w = tail;
    }
    uint64_t s, run;
    compare_next(w, s, run);
    for (uint32_t shift = 1; shift < 64; shift <<= 1) {
      s |= run & (s >> shift);
      run &= (run >> shift) | ~(~uint64_t{0} >> shift);  // past the top the run goes on
    }
    if (above_s) s |= run;
    // Bit k: position hi - 63 + k is S-type and the one before it L-type.
    uint64_t lms = ((s >> 1) | (uint64_t{above_s} << 63)) & ~s;
    if (hi < 64) lms &= ~uint64_t{0} << (64 - hi);  // position >= 1
    while (lms != 0) {
      const uint32_t k = 63 - static_cast<uint32_t>(__builtin_clzll(lms));
      f(hi - 63 + k);
      lms ^= uint64_t{1} << k;
    }
    above_s = (s & 1) != 0;
    hi = hi > 64 ? hi - 64 : 0;
  }
}

// Moves the m LMS positions from the top of sa[0..n), where the sorting
// passes leave them (all other slots cleared), to its front, leaving the
// slots above m clear.
inline void lms_to_front(int32_t* sa, uint32_t n, uint32_t m) {
  std::memmove(sa, sa + (n - m), size_t{m} * sizeof(int32_t));
  std::fill(sa + std::max(m, n - m), sa + n, 0);
}

// Stage 1 of the byte level, naming as it sorts: the same two passes as
// induce<true>, bucket by bucket and each bucket's L part apart from its S
// part, so that the entries of one part are exactly those that share their
// first symbol and its type. Within a part the entries stand in the order of
// their LMS prefixes (the symbols from the entry to the next LMS position,
// inclusive), equal ones together; bit 30 of an entry marks one whose prefix
// differs from the entry before it in insertion order (L parts: its left
// neighbour; S parts, which fill from the right: its right neighbour). A pass
// numbers the groups of equal prefixes as it scans, and an induced entry
// differs from the one inserted before it into its bucket exactly when their
// sources are in different groups. No substring is compared, and neither the
// substring lengths nor the text are read again. Leaves the LMS positions in
// substring order in sa[0..m) and the 1-based name of each LMS position p at
// sa[m + p/2]; returns the number of names.
uint32_t name_bytes_by_induction(const uint8_t* t, int32_t* sa, uint32_t n, uint32_t m,
                                 Buckets<uint8_t>& buckets, const uint32_t (&seed_start)[256],
                                 uint32_t* counts) {
  constexpr int32_t kMark = 1 << 30;  // positions are below 2^30
  constexpr int32_t kPosition = kMark - 1;
  uint32_t start[257];
  uint32_t bound[256];
  uint32_t l_end[256];  // end of each bucket's L part
  uint32_t group_in[256];  // group of the source of the last entry put in each bucket
  {
    const uint32_t* heads = buckets.heads();
    for (uint32_t c = 0; c < 256; ++c) start[c] = bound[c] = heads[c];
    start[256] = n;
  }
  auto unflagged = [](int32_t v) { return v ^ (v >> 31); };
  auto ahead = [&](uint32_t i) {
    const int32_t u = unflagged(sa[i]) & kPosition;
    if (u > 0) __builtin_prefetch(t + (u - 1));
  };

  // L pass. Groups start at 1 so that 0 in group_in stands for no entry yet;
  // the end marker alone is group 1.
  std::fill(group_in, group_in + 256, 0u);
  uint32_t group = 1;
  auto put_l = [&](int32_t j) {
    const uint8_t c = t[j];
    const int32_t marked = j | (group_in[c] != group ? kMark : 0);
    group_in[c] = group;
    sa[bound[c]++] = (j > 0 && t[j - 1] >= c) ? marked : ~marked;
  };
  put_l(static_cast<int32_t>(n) - 1);
  for (uint32_t c = 0; c < 256; ++c) {
    uint32_t i = start[c];
    ++group;
    // The L part is complete once the scan reaches its bound.
    for (; i < bound[c]; ++i) {
      if (i + kAhead < n) ahead(i + kAhead);
      const int32_t v = sa[i];
      const int32_t u = unflagged(v);
      group += (u & kMark) != 0;
      if (v > 0) {
        put_l((u & kPosition) - 1);
        sa[i] = u & kMark;  // cleared, the mark kept for the S pass
      }
    }
    l_end[c] = i;
    ++group;
    // The seeds, one group, from seed_start[c] to the end of the bucket
    // (the slots before them are empty: see induce_last_column).
    const uint32_t end = start[c + 1];
    for (i = seed_start[c]; i < end; ++i) {
      if (i + kAhead < end) ahead(i + kAhead);
      put_l(sa[i] - 1);  // an LMS position, above 0
      sa[i] = 0;
    }
  }

  // S pass, from the right: S parts first, each filled ahead of the scan.
  std::fill(group_in, group_in + 256, 0u);
  for (uint32_t c = 0; c < 256; ++c) bound[c] = start[c + 1];
  auto put_s = [&](int32_t s) {
    const uint8_t c = t[s];
    const int32_t marked = s | (group_in[c] != group ? kMark : 0);
    group_in[c] = group;
    sa[--bound[c]] = (s > 0 && t[s - 1] <= c) ? ~marked : marked;
  };
  auto behind = [&](uint32_t i) {
    const int32_t v = sa[i];
    if (v < 0) {
      const int32_t u = ~v & kPosition;
      if (u > 0) __builtin_prefetch(t + (u - 1));
    }
  };
  uint32_t lms_group = 0;
  uint32_t top = n;  // the LMS positions found so far are in sa[top..n)
  for (uint32_t c = 256; c-- > 0;) {
    ++group;
    for (uint32_t i = start[c + 1]; i-- > l_end[c];) {
      if (i >= kAhead) behind(i - kAhead);
      const int32_t v = sa[i];
      const int32_t u = unflagged(v);
      group += (u & kMark) != 0;
      const int32_t x = u & kPosition;
      if (v < 0) {
        sa[i] = 0;
        if (x > 0) put_s(x - 1);
      } else if (x > 0) {
        // An LMS position, marked when its substring differs from that of
        // the LMS position to its right. It goes to the top of the array,
        // which the scan has left behind: so all else ends up cleared.
        sa[i] = 0;
        sa[--top] = x | (group != lms_group ? kMark : 0);
        lms_group = group;
      } else {
        sa[i] = 0;  // position 0 is no LMS position
      }
    }
    ++group;
    for (uint32_t i = l_end[c]; i-- > start[c];) {
      if (i >= kAhead) behind(i - kAhead);
      const int32_t v = sa[i];
      if (v == 0) continue;
      const int32_t u = unflagged(v);
      sa[i] = 0;
      if (v < 0) {
        const int32_t x = u & kPosition;
        if (x > 0) put_s(x - 1);
      }
      group += (u & kMark) != 0;
    }
  }

  // The LMS positions to the front, and name them.
  lms_to_front(sa, n, m);
  uint32_t names = 1;
  uint32_t first = 0;  // of the current name
  for (uint32_t r = 0; r < m; ++r) {
    if (r + kAhead < m) __builtin_prefetch(sa + m + ((sa[r + kAhead] & kPosition) >> 1));
    const int32_t v = sa[r];
    const int32_t p = v & kPosition;
    sa[r] = p;
    sa[m + (p >> 1)] = static_cast<int32_t>(names);
    if (counts != nullptr) counts[names - 1] = r + 1 - first;
    const bool next = (v & kMark) != 0 && r + 1 < m;
    names += next;
    first = next ? r + 1 : first;
  }
  return names;
}

// Stage 1 after the induction on a named level: gathers the LMS positions,
// now in substring order, into sa[0..m) and writes the 1-based name of each
// LMS position p at sa[m + p/2], comparing neighbouring substrings. Returns
// the number of names. With `counts`, leaves there how many LMS positions
// bear each name (as for name_bytes_by_induction).
template <typename Char>
uint32_t name_by_comparison(const Char* t, int32_t* sa, uint32_t n, uint32_t m, uint32_t* counts) {
  lms_to_front(sa, n, m);

  // Substring lengths (up to and including the next LMS symbol, or the end
  // marker for the last one) at sa[m + p/2]: LMS positions are at least two
  // apart, and m <= n/2; the slots above m are clear.
  {
    uint32_t next = n;
    for_each_lms_downwards(t, n, [&](uint32_t p) {
      sa[m + (p >> 1)] = static_cast<int32_t>(next - p + 1);
      next = p;
    });
  }

  // Names, 1-based so that 0 still marks a slot without an LMS position.
  uint32_t names = 0;
  uint32_t prev = 0;
  uint32_t prev_len = 0;
  uint32_t first = 0;
  for (uint32_t i = 0; i < m; ++i) {
    if (i + kAhead < m) {
      const uint32_t ahead = static_cast<uint32_t>(sa[i + kAhead]);
      __builtin_prefetch(sa + m + (ahead >> 1));
      __builtin_prefetch(t + ahead);
    }
    const uint32_t p = static_cast<uint32_t>(sa[i]);
    const uint32_t len = static_cast<uint32_t>(sa[m + (p >> 1)]);
    // A substring that reaches the end marker equals no other one.
    bool same = names > 0 && len == prev_len && p + len <= n && prev + len <= n;
    if (same) {
      for (uint32_t d = 0; d < len; ++d) {
        if (t[p + d] != t[prev + d]) {
          same = false;
          break;
        }
      }
    }
    if (!same) {
      ++names;
      prev = p;
      prev_len = len;
      first = i;
    }
    sa[m + (p >> 1)] = static_cast<int32_t>(names);
    if (counts != nullptr) counts[names - 1] = i + 1 - first;
  }
  return names;
}

template <typename Char>
void sais_level(const Char* t, int32_t* sa, uint32_t n, uint32_t k, uint32_t* scratch,
                size_t scratch_words, uint32_t* primary = nullptr, bool counted = false);

// Solves the named string r[0..m) one level down. Names that fit 16 bits are
// narrowed in place first: the passes read the symbols at random, and half
// the memory keeps more of them in cache.
void solve_named(uint32_t* r, int32_t* sa, uint32_t m, uint32_t names, uint32_t* scratch,
                 size_t scratch_words, bool counted) {
  if (names <= 65536) {
    // Each narrowed symbol lands at or below the one it is read from.
    uint8_t* const narrow = reinterpret_cast<uint8_t*>(r);
    for (uint32_t i = 0; i < m; ++i) {
      const auto v = static_cast<uint16_t>(r[i]);
      std::memcpy(narrow + 2 * size_t{i}, &v, sizeof v);
    }
    sais_level<uint16_t>(reinterpret_cast<const uint16_t*>(narrow), sa, m, names, scratch, scratch_words,
                         nullptr, counted);
    return;
  }
  sais_level<uint32_t>(r, sa, m, names, scratch, scratch_words, nullptr, counted);
}

// Stage 2 for a named string r[0..m) whose names are often borne by one
// position only. Comparing two suffixes of r never reads past such a name
// (the other suffix has another name there), so a position right after one
// can be left out of the string solved one level down; and a suffix that
// starts with such a name has its rank by its name alone. Leaves in sa[0..m)
// the indices into r in suffix order, as the deeper level would; returns
// false, having changed nothing, when too little would be left out or sa
// (n slots, r in the last m) has no room for the shorter string. `counts`
// holds how many positions bear each name; it is the front of the scratch.
bool sort_leaving_out_after_single_names(const uint32_t* r, int32_t* sa, uint32_t n, uint32_t m,
                                         uint32_t names, uint32_t* counts, size_t scratch_words) {
  // Position i >= 1 stays unless it and the one before it both bear a name
  // once; position 0 always stays.
  auto stays = [&](uint32_t i) { return (counts[r[i]] != 1) | (counts[r[i - 1]] != 1); };
  uint32_t kept = 1;
  for (uint32_t i = 1; i < m; ++i) kept += stays(i);
  if (kept > m - m / 4 || 3 * size_t{kept} > n - m || 2 * size_t{m} + kept > n) return false;

  // The shorter string after its suffix array, and where each of its
  // positions comes from.
  uint32_t* const shorter = reinterpret_cast<uint32_t*>(sa) + kept;
  uint32_t* const from = shorter + kept;
  for (uint32_t i = 0, j = 0; i < m; ++i) {
    if (i == 0 || stays(i)) {
      shorter[j] = r[i];
      from[j] = i;
      ++j;
    }
  }
  solve_named(shorter, sa, kept, names, counts, scratch_words, false);

  // The kept positions in suffix order, out of the way of the result.
  for (uint32_t j = 0; j < kept; ++j) {
    if (j + kAhead < kept) __builtin_prefetch(from + sa[j + kAhead]);
    sa[j] = static_cast<int32_t>(from[sa[j]]);
  }
  uint32_t* const order = reinterpret_cast<uint32_t*>(sa) + (n - m - kept);
  std::memcpy(order, sa, size_t{kept} * sizeof(uint32_t));

  // Where each name's suffixes begin, flagged when one position bears it.
  constexpr uint32_t kSingle = 1u << 31;
  uint32_t* const start = counts;
  std::fill(start, start + names, 0u);
  for (uint32_t i = 0; i < m; ++i) ++start[r[i]];
  uint32_t sum = 0;
  for (uint32_t x = 0; x < names; ++x) {
    const uint32_t c = start[x];
    start[x] = sum | (c == 1 ? kSingle : 0);
    sum += c;
  }
  for (uint32_t i = 0; i < m; ++i) {
    const uint32_t g = start[r[i]];
    if ((g & kSingle) != 0) sa[g & ~kSingle] = static_cast<int32_t>(i);
  }
  // Every position whose name is shared was kept; the deeper level ordered them.
  for (uint32_t j = 0; j < kept; ++j) {
    if (j + kAhead < kept) __builtin_prefetch(r + order[j + kAhead]);
    const uint32_t i = order[j];
    const uint32_t x = r[i];
    const uint32_t g = start[x];
    if ((g & kSingle) == 0) {
      sa[g] = static_cast<int32_t>(i);
      start[x] = g + 1;
    }
  }
  return true;
}

// Sorts the suffixes of one level into sa; with `primary` (top level only)
// leaves the last column instead (see induce_last_column). With `counted`,
// the symbol counts are already in front of the scratch.
template <typename Char>
void sais_level(const Char* t, int32_t* sa, uint32_t n, uint32_t k, uint32_t* scratch,
                size_t scratch_words, uint32_t* primary, bool counted) {
  Buckets<Char> buckets(t, n, k, scratch, scratch_words, counted);

  // Stage 1: sort the LMS substrings.
  std::fill(sa, sa + n, 0);
  uint32_t m = 0;
  uint32_t first_lms = 0;
  // Where the seeds of each bucket begin, at the byte level.
  uint32_t seed_start[256];
  {
    uint32_t* b = buckets.ends();
    for_each_lms_downwards(t, n, [&](uint32_t p) {
      sa[--b[t[p]]] = static_cast<int32_t>(p);
      first_lms = p;
      ++m;
    });
    if constexpr (sizeof(Char) == 1) std::copy(b, b + 256, seed_start);
  }

  if (m == 1) {
    std::fill(sa, sa + n, 0);
    sa[0] = static_cast<int32_t>(first_lms);
  } else if (m > 1) {
    // The level below works above this level's buckets when they leave it
    // room for its own (it has at most m symbols), so that they survive it;
    // with room for its counts as well, the naming takes them.
    const size_t used = buckets.words_used();
    const bool apart = scratch_words - used >= m;
    uint32_t* below = apart ? scratch + used : scratch;
    const size_t below_words = apart ? scratch_words - used : scratch_words;
    uint32_t* counts = apart && below_words >= 2 * size_t{m} ? below : nullptr;
    uint32_t names;
    if constexpr (sizeof(Char) == 1) {
      names = name_bytes_by_induction(t, sa, n, m, buckets, seed_start, counts);
    } else {
      induce<true>(t, sa, n, buckets);
      names = name_by_comparison(t, sa, n, m, counts);
    }

    // The named string, in text order, into the last m slots.
    uint32_t* s1 = reinterpret_cast<uint32_t*>(sa) + (n - m);
    {
      // Without branches: an empty slot writes the next slot to be filled,
      // which is at or above it and is written again or left outside s1.
      uint32_t j = n;
      for (uint32_t i = n; i-- > m;) {
        const int32_t v = sa[i];
        sa[j - 1] = v - 1;
        j -= v != 0;
      }
    }

    // Stage 2: order of the LMS suffixes.
    if (names < m) {
      // Names borne once are rare among the LMS substrings of bytes, common
      // below.
      bool done = false;
      if constexpr (sizeof(Char) > 1) {
        if (counts != nullptr) {
          done = sort_leaving_out_after_single_names(s1, sa, n, m, names, counts, below_words);
        }
      }
      if (!done) solve_named(s1, sa, m, names, below, below_words, counts != nullptr);
      if (!apart) buckets.recount();
    } else {
      for (uint32_t i = 0; i < m; ++i) sa[s1[i]] = static_cast<int32_t>(i);
    }

    // Ranks to positions.
    {
      uint32_t j = m;
      for_each_lms_downwards(t, n, [&](uint32_t p) { s1[--j] = p; });
    }
    for (uint32_t i = 0; i < m; ++i) {
      if (i + kAhead < m) __builtin_prefetch(s1 + sa[i + kAhead]);
      sa[i] = static_cast<int32_t>(s1[sa[i]]);
    }
    std::fill(sa + m, sa + n, 0);
  }

  // Stage 3: seed the sorted LMS suffixes at their bucket ends, last first
  // (the slot of rank i is never below i), and induce the whole order.
  if (m > 0 || sizeof(Char) == 1) {
    uint32_t* b = buckets.ends();
    for (uint32_t i = m; i-- > 0;) {
      if (i >= kAhead) __builtin_prefetch(t + sa[i - kAhead]);
      const int32_t p = sa[i];
      sa[i] = 0;
      sa[--b[t[p]]] = p;
    }
    if constexpr (sizeof(Char) == 1) std::copy(b, b + 256, seed_start);
  }
  if constexpr (sizeof(Char) == 1) {
    if (primary != nullptr) {
      *primary = induce_last_column(t, sa, n, buckets, seed_start);
      return;
    }
  }
  induce(t, sa, n, buckets);
}

}  // namespace

bool suffix_sort_sais(const uint8_t* text, uint32_t n, uint32_t* sa, uint32_t* scratch,
                      size_t scratch_words) {
  if (n == 0) return true;
  if (n > (1u << 30) || scratch_words < sais_scratch_words(n)) return false;
  sais_level<uint8_t>(text, reinterpret_cast<int32_t*>(sa), n, 256, scratch, scratch_words);
  return true;
}

bool last_column_sais(const uint8_t* text, uint32_t n, uint32_t* out, uint32_t* scratch,
                      size_t scratch_words, uint32_t* primary) {
  if (n == 0) return true;
  if (n > (1u << 30) || scratch_words < sais_scratch_words(n)) return false;
  sais_level<uint8_t>(text, reinterpret_cast<int32_t*>(out), n, 256, scratch, scratch_words,
                      primary);
  return true;
}

}  // namespace qep
