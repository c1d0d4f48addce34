// The 256 byte values in order of last use, front first.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "format/vector_support.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qep::detail {

#if defined(__SSE2__)

// kUpTo[l]: lanes 0..l set.
struct LaneMasks {
  alignas(16) uint8_t up_to[16][16];
};

constexpr LaneMasks make_lane_masks() {
  LaneMasks m{};
  for (int l = 0; l < 16; ++l) {
    for (int i = 0; i <= l; ++i) m.up_to[l][i] = 0xFF;
  }
  return m;
}

inline constexpr LaneMasks kLaneMasks = make_lane_masks();

// The first sixteen values live in a vector register, so that a value found
// among them (nearly every one, in sorted data) moves to the front without a
// trip through memory and without a branch on where it was.
//
// The other 240 are not kept in order. Each carries the time it left the
// first sixteen, and those times order them as the list would: a value
// leaves them only for the front and joins them only at their head. The
// sixteen carry a time above all others, so a value's rank is the number of
// values whose time is above its own: one count over the 256 times, with
// no search and no branch on where the value is. With kWide the count takes
// 256-bit vectors; the caller must then be compiled for them.
template <bool kWide>
class RecencyList {
 public:
  // 255 at the front, 0 at the back.
  RecencyList() {
    alignas(16) uint8_t first[16];
    for (int i = 0; i < 16; ++i) first[i] = static_cast<uint8_t>(255 - i);
    front_ = _mm_load_si128(reinterpret_cast<const __m128i*>(first));
    for (int v = 0; v < 256; ++v) left_[v] = v < 240 ? static_cast<int16_t>(v) : kInFront;
  }

  uint8_t front() const { return static_cast<uint8_t>(_mm_cvtsi128_si32(front_)); }

  // Returns the rank of a (0 at the front) and moves a to the front.
  uint32_t move_to_front(uint8_t a) { return move_to_front(front_, a); }

  // The first sixteen values, for a loop that keeps them in a register and
  // passes them to move_to_front(first, a) in place of the list's own copy.
  using Front = __m128i;
  Front take_front() const { return front_; }

  uint32_t move_to_front(Front& first, uint8_t a) {
    // Every value is stored one place back with a coming in at the front; the
    // places after a's keep their values.
    const __m128i shifted = _mm_or_si128(_mm_slli_si128(first, 1), _mm_cvtsi32_si128(a));
    const uint32_t hit = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(first, _mm_set1_epi8(static_cast<char>(a)))));
    if (hit != 0) [[likely]] {
      const uint32_t l = static_cast<uint32_t>(std::countr_zero(hit));
      const __m128i upto = _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneMasks.up_to[l]));
      first = _mm_or_si128(_mm_and_si128(upto, shifted), _mm_andnot_si128(upto, first));
      return l;
    }
    const auto leaving = static_cast<uint8_t>(_mm_extract_epi16(first, 7) >> 8);
    first = shifted;
    const int16_t since = left_[a];
#if defined(QEP_WIDE_VECTORS)
    const uint32_t rank = kWide ? count_above_wide(left_, since) : count_above(left_, since);
#else
    const uint32_t rank = count_above(left_, since);
#endif
    left_[a] = kInFront;
    left_[leaving] = ++clock_;
    if (clock_ == kInFront - 1) [[unlikely]] renumber();
    return rank;
  }

 private:
  static constexpr int16_t kInFront = INT16_MAX;

  static uint32_t count_above(const int16_t* times, int16_t t) {
    const __m128i x = _mm_set1_epi16(t);
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    for (int i = 0; i < 256; i += 16) {
      a = _mm_sub_epi16(a, _mm_cmpgt_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(times + i)), x));
      b = _mm_sub_epi16(b, _mm_cmpgt_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(times + i + 8)), x));
    }
    return sum_lanes(_mm_add_epi16(a, b));
  }

#if defined(QEP_WIDE_VECTORS)
  [[gnu::target("avx2")]] static uint32_t count_above_wide(const int16_t* times, int16_t t) {
    const __m256i x = _mm256_set1_epi16(t);
    __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
    for (int i = 0; i < 256; i += 32) {
      a = _mm256_sub_epi16(a, _mm256_cmpgt_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(times + i)), x));
      b = _mm256_sub_epi16(b, _mm256_cmpgt_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(times + i + 16)), x));
    }
    const __m256i s = _mm256_add_epi16(a, b);
    return sum_lanes(_mm_add_epi16(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1)));
  }
#endif

  // Eight counts of at most 256 each.
  static uint32_t sum_lanes(__m128i s) {
    s = _mm_madd_epi16(s, _mm_set1_epi16(1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
  }

  // The times run out: the 240 are numbered 0..239 again in their order.
  void renumber() {
    uint32_t keyed[256];
    for (int v = 0; v < 256; ++v) keyed[v] = (static_cast<uint32_t>(left_[v] - INT16_MIN) << 8) | static_cast<uint32_t>(v);
    std::sort(keyed, keyed + 256);  // the sixteen last
    for (int i = 0; i < 240; ++i) left_[keyed[i] & 0xFF] = static_cast<int16_t>(i);
    clock_ = 239;
  }

  __m128i front_;
  alignas(32) int16_t left_[256];  // when each value left the first sixteen
  int16_t clock_ = 239;
};

#else

template <bool kWide>
class RecencyList {
 public:
  // 255 at the front, 0 at the back.
  RecencyList() {
    for (int i = 0; i < 256; ++i) order_[i] = static_cast<uint8_t>(255 - i);
  }

  uint8_t front() const { return order_[0]; }

  struct Front {};
  Front take_front() const { return {}; }
  uint32_t move_to_front(Front&, uint8_t a) { return move_to_front(a); }

  // Returns the rank of a (0 at the front) and moves a to the front.
  uint32_t move_to_front(uint8_t a) {
    if (order_[0] == a) return 0;
    uint32_t r = 1;
    while (order_[r] != a) ++r;
    std::memmove(order_ + 1, order_, r);
    order_[0] = a;
    return r;
  }

 private:
  uint8_t order_[256];
};

#endif

}  // namespace qep::detail
