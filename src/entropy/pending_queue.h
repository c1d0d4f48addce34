// Inverse of the distance transform: the queue of byte values waiting for
// their next position, and the position-by-position rebuild that it drives.
#pragma once

#include <cstdint>
#include <cstring>

#include "entropy/distance_transform.h"

namespace qep::detail {

struct QueueEntry {
  uint32_t pos;
  uint32_t value;
};

// Ends every walk: above any position a walk reaches (x < 2^25, n <= 2^24).
inline constexpr uint32_t kSentinelPos = 0xFFFFFFFFu;

// Up to 256 entries in increasing order of position, then the sentinel.
// Values with no occurrence left sit at position n + 1.
using PendingQueue = QueueEntry[257];

// The context flags the encoder put beside position j's distance, as the queue
// shows them when that distance is decoded: NEAR2_FLAG when position j + 2 is
// still free, else NEAR3_FLAG when position j + 3 is.
inline uint32_t queue_flags(const PendingQueue& q, uint32_t j) {
  if (q[2].pos > j + 2) return NEAR2_FLAG;
  if (q[3].pos > j + 3) return NEAR3_FLAG;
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

  // First occurrences, in increasing order of value: each lands on the x-th
  // position not taken by the first occurrence of a smaller value.
  uint32_t size = 0;
  q[0] = {kSentinelPos, 0};
  for (uint32_t s = 0; s < 256; ++s) {
    uint32_t i = 0;
    uint32_t p = beyond;
    if (left[s] == 0) {
      i = size;
    } else {
      --left[s];
      if (s == 255 && q[0].pos != 0) {
        p = 0;  // 255 at position 0 is implied, nothing was coded for it
      } else {
        p = source.first_x(s);
        while (q[i].pos <= p) {
          ++p;
          ++i;
        }
      }
    }
    std::memmove(&q[i + 1], &q[i], (size + 1 - i) * sizeof(QueueEntry));
    q[i] = {p, s};
    ++size;
  }

  // Positions: the head holds the value at j.
  for (uint32_t j = 0;; ++j) {
    const uint32_t a = q[0].value;
    out[j] = static_cast<uint8_t>(a);
    if (j + 1 == n) break;
    if (q[1].pos > j + 1) {
      // A run: every free position before the next taken one is a's.
      const uint32_t end = q[1].pos < n ? q[1].pos : n;
      left[a] -= end - 1 - j;
      std::memset(out + j + 1, static_cast<int>(a), end - 1 - j);
      j = end - 1;
      if (end == n) break;
    }
    if (left[a] == 0) {
      // a's last occurrence: it leaves for the back of the queue.
      std::memmove(&q[0], &q[1], 255 * sizeof(QueueEntry));
      q[255] = {beyond, a};
      continue;
    }
    --left[a];
    uint32_t p = j + 1 + source.position_x(j, q);
    // p is the (x + 1)-th free position after j; the taken ones move up.
    uint32_t i = 1;
    while (q[i].pos <= p) {
      q[i - 1] = q[i];
      ++p;
      ++i;
    }
    q[i - 1] = {p, a};
  }
}

}  // namespace qep::detail
