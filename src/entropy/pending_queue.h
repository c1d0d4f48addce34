// Inverse of the distance transform: the queue of byte values waiting for
// their next position, and the position-by-position rebuild that it drives.
#pragma once

#include <cstdint>
#include <cstring>

#include "entropy/distance_transform.h"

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

// Rebuilds out[0..n) from the counts and the x = v - 1 of every coded slot.
// `source.first_x(s)` gives x of value s's first occurrence;
// `source.position_x(j, q)` gives x of position j, with q as it stands (the
// head holds the value at j). Both must return x < 2^25. Any counts are safe:
// every write stays inside out[0..n) and the queue, and it stops after n
// positions.
template <class Source>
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
        p = source.first_x(s);
        while (q.pos[i] <= p) {
          ++p;
          ++i;
        }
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
      left[a] -= end - 1 - j;
      std::memset(out + j + 1, static_cast<int>(a), end - 1 - j);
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
    uint32_t p = j + 1 + source.position_x(j, q);
    // p is the (x + 1)-th free position after j; the taken ones move up.
    uint32_t i = 1;
    while (q.pos[i] <= p) {
      q.pos[i - 1] = q.pos[i];
      q.value[i - 1] = q.value[i];
      ++p;
      ++i;
    }
    q.pos[i - 1] = p;
    q.value[i - 1] = static_cast<uint8_t>(a);
  }
}

}  // namespace qep::detail
