// The 256 byte values in order of last use, front first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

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
class RecencyList {
 public:
  // 255 at the front, 0 at the back.
  RecencyList() {
    alignas(16) uint8_t first[16];
    for (int i = 0; i < 16; ++i) first[i] = static_cast<uint8_t>(255 - i);
    for (int i = 0; i < 240; ++i) rest_[i] = static_cast<uint8_t>(239 - i);
    front_ = _mm_load_si128(reinterpret_cast<const __m128i*>(first));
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
    const __m128i before = first;
    first = shifted;
    return 16 + move_in_rest(a, before);
  }

 private:
  // Sixteen places a step over the other 240: each block is compared with a
  // and stored one place back, the last value of the block before (`before`
  // for the first) coming in at its front. The blocks are read as they were,
  // so the steps do not wait on each other. The block holding a takes the
  // shifted values up to a's place and keeps the rest. The list holds every
  // value, so the search ends at a. Returns a's place among the 240.
  uint32_t move_in_rest(uint8_t a, __m128i before) {
    const __m128i needle = _mm_set1_epi8(static_cast<char>(a));
    for (uint32_t k = 0;; k += 16) {
      __m128i* const at = reinterpret_cast<__m128i*>(rest_ + k);
      const __m128i block = _mm_load_si128(at);
      const __m128i shifted = _mm_or_si128(_mm_slli_si128(block, 1), _mm_srli_si128(before, 15));
      const uint32_t hit = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
      if (hit == 0) {
        _mm_store_si128(at, shifted);
        before = block;
        continue;
      }
      const uint32_t l = static_cast<uint32_t>(std::countr_zero(hit));
      const __m128i upto = _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneMasks.up_to[l]));
      _mm_store_si128(at, _mm_or_si128(_mm_and_si128(upto, shifted), _mm_andnot_si128(upto, block)));
      return k + l;
    }
  }

  __m128i front_;
  alignas(16) uint8_t rest_[240];
};

#else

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
