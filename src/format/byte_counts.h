// Occurrences of each byte value in a buffer.
#pragma once

#include <cstdint>

namespace qep {

// Four interleaved tables keep runs of one value from stalling on one counter.
inline void count_byte_values(const uint8_t* data, uint32_t n, uint32_t counts[256]) {
  uint32_t part[4][256] = {};
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++part[0][data[i]];
    ++part[1][data[i + 1]];
    ++part[2][data[i + 2]];
    ++part[3][data[i + 3]];
  }
  for (; i < n; ++i) ++part[0][data[i]];
  for (unsigned v = 0; v < 256; ++v) counts[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
}

}  // namespace qep
