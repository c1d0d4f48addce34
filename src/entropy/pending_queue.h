// Inverse of the distance transform: the queue of byte values waiting for
// their next position, and the position-by-position rebuild that it drives.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "entropy/distance_transform.h"
#include "format/vector_support.h"

namespace qep::detail {

// Ends every walk: above any position a walk reaches (x < 2^25, n <= 2^24),
// and below 2^31, so that positions compare the same signed or unsigned.
inline constexpr uint32_t kSentinelPos = 0x7FFFFFFFu;

// Up to 256 entries in increasing order of position, then the sentinel.
// Values with no occurrence left sit at position n + 1. Positions and values
// are kept apart so that a walk reads several positions at once.
struct PendingQueue {
  uint32_t pos[257];
  uint8_t value[257];
};

// The context flags the encoder put beside position j's distance, as the queue
// shows them when that distance is decoded: NEAR2_FLAG when position j + 2 is
// still free, else NEAR3_FLAG when position j + 3 is.
inline uint32_t queue_flags(const PendingQueue& q, uint32_t j) {
  if (q.pos[2] > j + 2) return NEAR2_FLAG;
  if (q.pos[3] > j + 3) return NEAR3_FLAG;
  return 0;
}

// A walk from index `from` for a number p0 moves p0 up past every entry at or
// below it, so it stops at the first i >= from with pos[i] > p0 + (i - from):
// at the sentinel at the latest. The queues of damaged input need not be in
// order; the first such i is the stop all the same.

// The first i >= 0 with pos[i] > x + i; q.pos[size] is the sentinel.
inline uint32_t first_stop(const PendingQueue& q, uint32_t x) {
#if defined(__SSE2__)
  __m128i lo_limit = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(x)), _mm_setr_epi32(0, 1, 2, 3));
  __m128i hi_limit = _mm_add_epi32(lo_limit, _mm_set1_epi32(4));
  for (uint32_t k = 0;; k += 8) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.pos + k));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.pos + k + 4));
    const int stop = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(lo, lo_limit))) |
                     _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(hi, hi_limit))) << 4;
    if (stop != 0) return k + static_cast<uint32_t>(std::countr_zero(static_cast<uint32_t>(stop)));
    lo_limit = _mm_add_epi32(lo_limit, _mm_set1_epi32(8));
    hi_limit = _mm_add_epi32(hi_limit, _mm_set1_epi32(8));
  }
#else
  uint32_t i = 0;
  while (q.pos[i] <= x + i) ++i;
  return i;
#endif
}

// Takes the head out of a full queue and puts a where a walk from index 1 for
// p0 stops: at the first i >= 1 with pos[i] > p0 + i - 1, the entries before
// it moving down one place, a taking index i - 1 and position p0 + i - 1.
inline void reinsert_head(PendingQueue& q, uint32_t p0, uint8_t a) {
  if (q.pos[1] > p0) {
    // The head's place: text gives many of these.
    q.pos[0] = p0;
    q.value[0] = a;
    return;
  }
#if defined(__SSE2__)
  // Eight entries a step: positions k..k+7 are compared with their limits and
  // stored one place down, values likewise as one 8-byte word. The step that
  // finds the stop blends: lanes before it shifted, a at it, the rest as they
  // were (the lanes after the stop were never written).
  const __m128i lane_lo = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i lane_hi = _mm_setr_epi32(4, 5, 6, 7);
  __m128i lo_limit = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(p0)), lane_lo);
  __m128i hi_limit = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(p0)), lane_hi);
  for (uint32_t k = 1;; k += 8) {
    __m128i* const dst = reinterpret_cast<__m128i*>(q.pos + k - 1);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.pos + k));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.pos + k + 4));
    uint64_t values;
    std::memcpy(&values, q.value + k, 8);
    const int stop = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(lo, lo_limit))) |
                     _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(hi, hi_limit))) << 4;
    if (stop == 0) {
      _mm_storeu_si128(dst, lo);
      _mm_storeu_si128(dst + 1, hi);
      std::memcpy(q.value + k - 1, &values, 8);
      lo_limit = _mm_add_epi32(lo_limit, _mm_set1_epi32(8));
      hi_limit = _mm_add_epi32(hi_limit, _mm_set1_epi32(8));
      continue;
    }
    const uint32_t l = static_cast<uint32_t>(std::countr_zero(static_cast<uint32_t>(stop)));
    const __m128i at = _mm_set1_epi32(static_cast<int>(l));
    const __m128i before_lo = _mm_cmpgt_epi32(at, lane_lo);
    const __m128i before_hi = _mm_cmpgt_epi32(at, lane_hi);
    const __m128i here_lo = _mm_cmpeq_epi32(at, lane_lo);
    const __m128i here_hi = _mm_cmpeq_epi32(at, lane_hi);
    const __m128i old_lo = _mm_loadu_si128(dst);
    const __m128i old_hi = _mm_loadu_si128(dst + 1);
    // The limit in lane l is p0 + i - 1, a's new position.
    _mm_storeu_si128(dst, _mm_or_si128(_mm_or_si128(_mm_and_si128(before_lo, lo), _mm_and_si128(here_lo, lo_limit)),
                                       _mm_andnot_si128(_mm_or_si128(before_lo, here_lo), old_lo)));
    _mm_storeu_si128(dst + 1, _mm_or_si128(_mm_or_si128(_mm_and_si128(before_hi, hi), _mm_and_si128(here_hi, hi_limit)),
                                           _mm_andnot_si128(_mm_or_si128(before_hi, here_hi), old_hi)));
    uint64_t old_values;
    std::memcpy(&old_values, q.value + k - 1, 8);
    const uint64_t below = (uint64_t{1} << (8 * l)) - 1;
    const uint64_t mine = uint64_t{0xFF} << (8 * l);
    const uint64_t merged = (values & below) | (uint64_t{a} << (8 * l)) | (old_values & ~(below | mine));
    std::memcpy(q.value + k - 1, &merged, 8);
    return;
  }
#else
  uint32_t i = 1;
  while (q.pos[i] <= p0 + i - 1) ++i;
  std::memmove(&q.pos[0], &q.pos[1], (i - 1) * sizeof q.pos[0]);
  std::memmove(&q.value[0], &q.value[1], i - 1);
  q.pos[i - 1] = p0 + i - 1;
  q.value[i - 1] = a;
#endif
}

#if defined(QEP_WIDE_VECTORS)
// reinsert_head sixteen entries a step, for processors with 256-bit integer
// vectors: on long walks (compiled code, packed data) the eight-entry steps
// are bound by their number of instructions.
[[gnu::target("avx2")]] inline void reinsert_head_wide(PendingQueue& q, uint32_t p0, uint8_t a) {
  const __m256i lanes_lo = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i lanes_hi = _mm256_add_epi32(lanes_lo, _mm256_set1_epi32(8));
  __m256i lo_limit = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(p0)), lanes_lo);
  __m256i hi_limit = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(p0)), lanes_hi);
  // The sentinel at index 256 stops every walk by k = 241, so no read goes
  // past it.
  for (uint32_t k = 1;; k += 16) {
    __m256i* const dst = reinterpret_cast<__m256i*>(q.pos + k - 1);
    __m128i* const value_dst = reinterpret_cast<__m128i*>(q.value + k - 1);
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.pos + k));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.pos + k + 8));
    const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q.value + k));
    const uint32_t stop =
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(lo, lo_limit)))) |
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(hi, hi_limit)))) << 8;
    if (stop == 0) {
      _mm256_storeu_si256(dst, lo);
      _mm256_storeu_si256(dst + 1, hi);
      _mm_storeu_si128(value_dst, values);
      lo_limit = _mm256_add_epi32(lo_limit, _mm256_set1_epi32(16));
      hi_limit = _mm256_add_epi32(hi_limit, _mm256_set1_epi32(16));
      continue;
    }
    // Lanes before the stop shifted, a at it (the limit there is p0 + i - 1,
    // its new position), the rest as they were.
    const int l = std::countr_zero(stop);
    const __m256i at = _mm256_set1_epi32(l);
    const __m256i before_lo = _mm256_cmpgt_epi32(at, lanes_lo);
    const __m256i before_hi = _mm256_cmpgt_epi32(at, lanes_hi);
    const __m256i old_lo = _mm256_loadu_si256(dst);
    const __m256i old_hi = _mm256_loadu_si256(dst + 1);
    _mm256_storeu_si256(dst, _mm256_blendv_epi8(
                                 _mm256_blendv_epi8(old_lo, lo_limit, _mm256_cmpeq_epi32(at, lanes_lo)), lo, before_lo));
    _mm256_storeu_si256(dst + 1, _mm256_blendv_epi8(
                                     _mm256_blendv_epi8(old_hi, hi_limit, _mm256_cmpeq_epi32(at, lanes_hi)), hi, before_hi));
    const __m128i bytes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i byte_at = _mm_set1_epi8(static_cast<char>(l));
    const __m128i old_values = _mm_loadu_si128(value_dst);
    _mm_storeu_si128(value_dst,
                     _mm_blendv_epi8(_mm_blendv_epi8(old_values, _mm_set1_epi8(static_cast<char>(a)),
                                                     _mm_cmpeq_epi8(byte_at, bytes)),
                                     values, _mm_cmpgt_epi8(byte_at, bytes)));
    return;
  }
}
#endif

// Rebuilds out[0..n) from the counts and the x = v - 1 of every coded slot.
// `source.first_x(s)` gives x of value s's first occurrence;
// `source.position_x(j, q)` gives x of position j, with q as it stands (the
// head holds the value at j). Both must return x < 2^25. Any counts are safe:
// every write stays inside out[0..n) and the queue, and it stops after n
// positions. kWide takes reinsert_head_wide (see there) for the walks.
template <bool kWide = false, class Source>
void rebuild_sequence(const uint32_t counts[256], uint32_t n, uint8_t* out, Source& source) {
  if (n == 0) return;
  const uint32_t beyond = n + 1;
  uint32_t left[256];
  std::memcpy(left, counts, sizeof left);
  PendingQueue q;
  for (uint32_t& p : q.pos) p = kSentinelPos;
  std::memset(q.value, 0, sizeof q.value);

  // First occurrences, in increasing order of value: each lands on the x-th
  // position not taken by the first occurrence of a smaller value.
  uint32_t size = 0;
  for (uint32_t s = 0; s < 256; ++s) {
    uint32_t i = 0;
    uint32_t p = beyond;
    if (left[s] == 0) {
      i = size;
    } else {
      --left[s];
      if (s == 255 && q.pos[0] != 0) {
        p = 0;  // 255 at position 0 is implied, nothing was coded for it
      } else {
        const uint32_t x = source.first_x(s);
        i = first_stop(q, x);
        p = x + i;
      }
    }
    std::memmove(&q.pos[i + 1], &q.pos[i], (size + 1 - i) * sizeof q.pos[0]);
    std::memmove(&q.value[i + 1], &q.value[i], size + 1 - i);
    q.pos[i] = p;
    q.value[i] = static_cast<uint8_t>(s);
    ++size;
  }

  // Positions: the head holds the value at j.
  for (uint32_t j = 0;; ++j) {
    const uint32_t a = q.value[0];
    out[j] = static_cast<uint8_t>(a);
    if (j + 1 == n) break;
    if (q.pos[1] > j + 1) {
      // A run: every free position before the next taken one is a's.
      const uint32_t end = q.pos[1] < n ? q.pos[1] : n;
      const uint32_t length = end - 1 - j;
      left[a] -= length;
#if defined(__SSE2__)
      if (length <= 16 && j + 17 <= n) {
        // Most runs are short: one store, without a call. The bytes it puts
        // past the run are written again when their positions come.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 1), _mm_set1_epi8(static_cast<char>(a)));
      } else {
        std::memset(out + j + 1, static_cast<int>(a), length);
      }
#else
      std::memset(out + j + 1, static_cast<int>(a), length);
#endif
      j = end - 1;
      if (end == n) break;
    }
    if (left[a] == 0) {
      // a's last occurrence: it leaves for the back of the queue.
      std::memmove(&q.pos[0], &q.pos[1], 255 * sizeof q.pos[0]);
      std::memmove(&q.value[0], &q.value[1], 255);
      q.pos[255] = beyond;
      q.value[255] = static_cast<uint8_t>(a);
      continue;
    }
    --left[a];
    // a's next position is the (x + 1)-th free one after j.
    const uint32_t p0 = j + 1 + source.position_x(j, q);
#if defined(QEP_WIDE_VECTORS)
    if constexpr (kWide) {
      reinsert_head_wide(q, p0, static_cast<uint8_t>(a));
      continue;
    }
#endif
    reinsert_head(q, p0, static_cast<uint8_t>(a));
  }
}

}  // namespace qep::detail
