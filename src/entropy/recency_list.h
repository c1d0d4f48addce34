// The 256 byte values in order of last use, front first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qep::detail {

class RecencyList {
 public:
  // 255 at the front, 0 at the back.
  RecencyList() {
    for (int i = 0; i < 256; ++i) order_[i] = static_cast<uint8_t>(255 - i);
  }

  uint8_t front() const { return order_[0]; }

  // Returns the rank of a (0 at the front) and moves a to the front.
  uint32_t move_to_front(uint8_t a) {
    if (order_[0] == a) return 0;
#if defined(__SSE2__)
    // Sixteen places a step: each block is compared with a and stored one
    // place back, the last value of the block before coming in at its front
    // (a itself at the very front). The block holding a takes the shifted
    // values up to a's place and keeps the rest. The list holds every value,
    // so the search ends at a.
    const __m128i needle = _mm_set1_epi8(static_cast<char>(a));
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    uint32_t carried = a;
    for (uint32_t k = 0;; k += 16) {
      __m128i* const at = reinterpret_cast<__m128i*>(order_ + k);
      const __m128i block = _mm_load_si128(at);
      const __m128i shifted = _mm_or_si128(_mm_slli_si128(block, 1), _mm_cvtsi32_si128(static_cast<int>(carried)));
      const uint32_t hit = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
      if (hit == 0) {
        _mm_store_si128(at, shifted);
        carried = static_cast<uint32_t>(_mm_extract_epi16(block, 7)) >> 8;
        continue;
      }
      const uint32_t l = static_cast<uint32_t>(std::countr_zero(hit));
      const __m128i upto = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(l + 1)), lanes);
      _mm_store_si128(at, _mm_or_si128(_mm_and_si128(upto, shifted), _mm_andnot_si128(upto, block)));
      return k + l;
    }
#else
    uint32_t r = 1;
    while (order_[r] != a) ++r;
    std::memmove(order_ + 1, order_, r);
    order_[0] = a;
    return r;
#endif
  }

 private:
  alignas(16) uint8_t order_[256];
};

}  // namespace qep::detail
