// Distances between equal bytes, with the two context flags beside each.
#pragma once

#include <cstdint>

namespace qep {

inline constexpr uint32_t NEAR2_FLAG = 1u << 24;
inline constexpr uint32_t NEAR3_FLAG = 1u << 25;
inline constexpr uint32_t kDistanceValueMask = (1u << 24) - 1;

// first[s]: the exact value of byte value s's first-occurrence slot (up to 2^24,
// hence kept apart from the flags). slots[j]: position slot of position j,
// bits 0-23 the value, NEAR2_FLAG and NEAR3_FLAG above.
struct DistanceArray {
  uint32_t first[256] = {};
  uint32_t* slots = nullptr;  // n words, provided by the caller
};

// Fills da.first and da.slots[0..n) for data[0..n), n >= 1.
void distance_transform(const uint8_t* data, uint32_t n, DistanceArray& da);

}  // namespace qep
