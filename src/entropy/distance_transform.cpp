#include "entropy/distance_transform.h"

#include <algorithm>
#include <iterator>

#include "entropy/recency_list.h"

namespace qep {

// Slots are numbered over the sequence preceded by the 256 byte values:
// k < 256 is the first-occurrence slot of value k, k = 256 + j the slot of
// position j. A value's distance is written into the slot of its previous
// occurrence when the next one is seen, less the number of distinct values in
// between (its rank), which the decoder's queue skips for free.
void distance_transform(const uint8_t* data, uint32_t n, DistanceArray& da) {
  std::fill(std::begin(da.first), std::end(da.first), 0u);
  uint32_t* const slots = da.slots;
  detail::RecencyList recency;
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
  detail::RecencyList::Front first = recency.take_front();
  uint32_t front = recency.front();
  for (uint32_t j = head; j < n; ++j) {
    const uint8_t a = data[j];
    const uint32_t k = 256 + j;
    slots[j] = 0;
    if (a == front) {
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

}  // namespace qep
