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

  for (uint32_t j = 0; j < n; ++j) {
    const uint8_t a = data[j];
    const uint32_t k = 256 + j;
    slots[j] = 0;
    // Flags for slots below 256 would never be read, so they are not written.
    if (recency.front() == a) {
      // A run: the previous slot keeps 0.
      if (j >= 2) slots[j - 2] |= NEAR2_FLAG;
      if (j >= 3) slots[j - 3] |= NEAR3_FLAG;
      last[a] = k;
      continue;
    }
    const uint32_t r = recency.move_to_front(a);
    if (r == 1) {
      if (j >= 2) slots[j - 2] |= NEAR2_FLAG;
      if (j >= 3) slots[j - 3] |= NEAR3_FLAG;
    } else if (r == 2) {
      if (j >= 3) slots[j - 3] |= NEAR3_FLAG;
    }
    const uint32_t prev = last[a];
    const uint32_t v = k - prev - r;
    if (prev < 256) {
      da.first[prev] = v;
    } else {
      slots[prev - 256] |= v;
    }
    last[a] = k;
  }
}

}  // namespace qep
