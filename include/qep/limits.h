// The limits every qep archive obeys.
#pragma once

#include <cstdint>

namespace qep {

inline constexpr uint32_t kDefaultBlockSize = 2097152;  // 2 MiB
inline constexpr uint32_t kMaxBlockSize = 16777216;     // 16 MiB: rows must fit 24 bits
inline constexpr uint32_t kBlockGranule = 2048;         // block sizes are multiples of it
inline constexpr uint64_t kLargestFileSize = 0xFFFFFFFFu;  // sizes are 32-bit

}  // namespace qep
