#include "entropy/distance_transform.h"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "entropy/recency_list.h"
#include "format/vector_support.h"

namespace qep {

namespace {

// Flags of slot j + i in a run of len positions from j, for -2 <= i < 16:
// kRunFlags[i + 19 - len]. A slot takes NEAR2 while the position two later is
// in the run (i < len - 2), NEAR3 while the one three later is (i < len - 3).
constexpr std::array<uint32_t, 36> make_run_flags() {
  std::array<uint32_t, 36> f{};
  for (uint32_t x = 0; x < 36; ++x) f[x] = x < 16 ? NEAR2_FLAG | NEAR3_FLAG : x == 16 ? NEAR2_FLAG : 0;
  return f;
}

alignas(16) constexpr std::array<uint32_t, 36> kRunFlagTable = make_run_flags();
constexpr const uint32_t* kRunFlags = kRunFlagTable.data();

// Slots are numbered over the sequence preceded by the 256 byte values:
// k < 256 is the first-occurrence slot of value k, k = 256 + j the slot of
// position j. A value's distance is written into the slot of its previous
// occurrence when the next one is seen, less the number of distinct values in
// between (its rank), which the decoder's queue skips for free.
template <bool kWide>
inline void transform(const uint8_t* data, uint32_t n, DistanceArray& da) {
  std::fill(std::begin(da.first), std::end(da.first), 0u);
  uint32_t* const slots = da.slots;
  detail::RecencyList<kWide> recency;
  uint32_t last[256];
  for (uint32_t s = 0; s < 256; ++s) last[s] = s;

  // The first three positions, whose flags would land before the sequence
  // (flags for slots below 256 would never be read, so they are not written).
  const uint32_t head = std::min(n, 3u);
  for (uint32_t j = 0; j < head; ++j) {
    const uint8_t a = data[j];
    const uint32_t k = 256 + j;
    slots[j] = 0;
    const uint32_t r = recency.move_to_front(a);
    if (r <= 1 && j >= 2) slots[j - 2] |= NEAR2_FLAG;
    const uint32_t prev = last[a];
    last[a] = k;
    // A run (rank 0) leaves the previous slot at 0.
    if (r == 0) continue;
    const uint32_t v = k - prev - r;
    if (prev < 256) {
      da.first[prev] = v;
    } else {
      slots[prev - 256] |= v;
    }
  }

  // From here on the flags need no bounds, and the first sixteen values of the
  // list stay in a register. A run (the front value again) is the one branch
  // on the data: in sorted data runs are long, and they skip the list.
  typename detail::RecencyList<kWide>::Front first = recency.take_front();
  uint32_t front = recency.front();
  for (uint32_t j = head; j < n; ++j) {
    const uint8_t a = data[j];
    const uint32_t k = 256 + j;
    slots[j] = 0;
    if (a == front) {
#if defined(__SSE2__)
      if (j + 16 <= n) {
        // Up to sixteen positions of the run at once: each position p of it
        // flags p - 2 and p - 3, and its own slot gets the flags of the run's
        // positions two and three later. The sixteen slots written may reach
        // past the run; those are cleared when their positions come.
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + j));
        const uint32_t same = static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(a)))));
        const uint32_t len = static_cast<uint32_t>(std::countr_zero(~same | 0x10000u));
        const uint32_t* const pattern = kRunFlags + 19 - len;
        slots[j - 3] |= NEAR3_FLAG;
        slots[j - 2] |= pattern[-2];
        slots[j - 1] |= pattern[-1];
        for (uint32_t i = 0; i < 16; i += 4) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(slots + j + i),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern + i)));
        }
        j += len - 1;
        last[a] = 256 + j;
        continue;
      }
#endif
      slots[j - 2] |= NEAR2_FLAG;
      slots[j - 3] |= NEAR3_FLAG;
      last[a] = k;
      continue;
    }
    front = a;
    const uint32_t r = recency.move_to_front(first, a);
    slots[j - 2] |= NEAR2_FLAG & (0u - static_cast<uint32_t>(r == 1));
    slots[j - 3] |= NEAR3_FLAG & (0u - static_cast<uint32_t>(r <= 2));
    const uint32_t prev = last[a];
    last[a] = k;
    const uint32_t v = k - prev - r;
    if (prev < 256) [[unlikely]] {
      da.first[prev] = v;
    } else {
      slots[prev - 256] |= v;
    }
  }
}

#if defined(QEP_WIDE_VECTORS)
// The whole loop compiled for the wide count, so that it is inlined.
[[gnu::target("avx2"), gnu::flatten]] void transform_wide(const uint8_t* data, uint32_t n, DistanceArray& da) {
  transform<true>(data, n, da);
}
#endif

}  // namespace

void distance_transform(const uint8_t* data, uint32_t n, DistanceArray& da) {
#if defined(QEP_WIDE_VECTORS)
  if (wide_vectors_available()) {
    transform_wide(data, n, da);
    return;
  }
#endif
  transform<false>(data, n, da);
}

}  // namespace qep
