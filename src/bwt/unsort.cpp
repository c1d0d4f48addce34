// Inverse block sort over one vector of packed words: bits 24-31 the byte of
// the last column, bits 0-23 the link to the next row of the walk.
#include "bwt/unsort.h"

#include <cstring>

namespace qep {

namespace {

constexpr uint32_t kMaxLength = 1u << 24;
constexpr uint32_t kLinkMask = kMaxLength - 1;

// Expands the bytes of L in place into words (from the top, so every byte is
// read before the word over it is written) and counts them. Four tables keep
// runs of one byte from serialising on a single counter.
void spread(uint32_t* vector, uint32_t n, uint32_t* seen) {
  const uint8_t* last = reinterpret_cast<const uint8_t*>(vector);
  uint32_t h[4][256] = {};
  uint32_t r = n;
  while (r >= 8) {  // words r-4..r-1 cover bytes from 4r-16 up, all >= r-4 when r >= 8
    const uint32_t b0 = last[r - 1], b1 = last[r - 2], b2 = last[r - 3], b3 = last[r - 4];
    vector[r - 1] = b0 << 24;
    vector[r - 2] = b1 << 24;
    vector[r - 3] = b2 << 24;
    vector[r - 4] = b3 << 24;
    ++h[0][b0];
    ++h[1][b1];
    ++h[2][b2];
    ++h[3][b3];
    r -= 4;
  }
  while (r > 0) {
    --r;
    const uint32_t b = last[r];
    vector[r] = b << 24;
    ++h[0][b];
  }
  for (int c = 0; c < 256; ++c) seen[c] = h[0][c] + h[1][c] + h[2][c] + h[3][c];
}

}  // namespace

bool unsort(uint32_t* vector, const uint32_t counts[256], uint32_t primary_index, bool forward,
            uint32_t n, uint8_t* dest) {
  if (n == 0 || n > kMaxLength || primary_index >= n) return false;
  uint64_t total = 0;
  for (int c = 0; c < 256; ++c) total += counts[c];
  if (total != n) return false;

  // With the counts of L exact, every cum[c] stays inside bucket c, so every
  // link is below n and the walk never leaves the vector.
  uint32_t seen[256];
  spread(vector, n, seen);
  if (std::memcmp(seen, counts, sizeof seen) != 0) return false;

  uint32_t cum[256];
  {
    uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
      cum[c] = sum;
      sum += counts[c];
    }
  }

  // Links: the primary row first takes the first slot of its byte.
  const uint32_t p = primary_index;
  if (forward) {
    vector[cum[vector[p] >> 24]++] += p;
    for (uint32_t r = 0; r < p; ++r) vector[cum[vector[r] >> 24]++] += r;
    for (uint32_t r = p + 1; r < n; ++r) vector[cum[vector[r] >> 24]++] += r;
  } else {
    vector[p] += cum[vector[p] >> 24]++;
    for (uint32_t r = 0; r < p; ++r) vector[r] += cum[vector[r] >> 24]++;
    for (uint32_t r = p + 1; r < n; ++r) vector[r] += cum[vector[r] >> 24]++;
  }

  // Walk.
  uint32_t w = vector[p];
  if (forward) {
    for (uint32_t j = 0; j < n; ++j) {
      w = vector[w & kLinkMask];
      dest[j] = static_cast<uint8_t>(w >> 24);
    }
  } else {
    for (uint32_t j = 0; j < n; ++j) {
      dest[j] = static_cast<uint8_t>(w >> 24);
      w = vector[w & kLinkMask];
    }
  }
  return true;
}

}  // namespace qep
