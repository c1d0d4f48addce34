// Inline forms of the model and statistics updates, for the coding loops.
#pragma once

#include <cstdint>

#include "entropy/models.h"

namespace qep::detail {

inline void raise_model(FrequencyModel& model, uint32_t i) {
  model.total += model.increment;
  model.freq[i] += model.increment;
  // Bit 13 alone triggers the halving, not total >= 8192.
  if (model.total & 8192) {
    uint32_t total = 0;
    for (uint32_t k = 0; k < model.symbol_count; ++k) {
      model.freq[k] = (model.freq[k] + 1) / 2;
      total += model.freq[k];
    }
    model.total = total;
  }
}

// Class c was just coded for byte value a; r is the reference class (16 for a
// first occurrence, else a's average before this update).
inline void refresh_stats(Models& m, uint32_t a, uint32_t c, uint32_t r) {
  // Written without branches on the data: the jumps are unpredictable.
  const int32_t d = static_cast<int32_t>(c) - static_cast<int32_t>(r);
  const uint32_t dist = static_cast<uint32_t>(d < 0 ? -d : d);
  // An upward jump by more than 1 counts extra and raises the activity.
  const uint32_t up = 0u - static_cast<uint32_t>(d > 1);
  uint32_t weight = m.weight[a] + 6 + ((5 * dist) & up);
  uint32_t sum = m.sum[a] + 6 * c + ((5 * dist * c) & up);
  const uint32_t activity = m.activity + (dist & up);
  // Jumps by more than 3, and by more than 9, each halve the statistics.
  const uint32_t halve = static_cast<uint32_t>(dist > 3) + static_cast<uint32_t>(dist > 9);
  weight >>= halve;
  sum >>= halve;
  m.activity = activity - static_cast<uint32_t>(activity > 0);
  const uint32_t over = static_cast<uint32_t>(weight > 127);
  weight >>= over;
  sum >>= over;
  m.weight[a] = weight;
  m.sum[a] = sum;
  m.average[a] = (sum * m.reciprocal[weight]) >> 14;
}

}  // namespace qep::detail
