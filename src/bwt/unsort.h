// Inverse block sort.
#pragma once

#include <cstdint>

namespace qep {

// On entry the first n bytes of `vector` (room for n words) hold the last
// column L. Rebuilds the sub-block's n bytes into `dest` (outside `vector`).
// Returns false, having written nothing outside `vector` and `dest`, when the
// input cannot come from a sort: n is 0 or above 2^24, p >= n, the counts do
// not add up to n or do not match L so that a link would leave the vector.
bool unsort(uint32_t* vector, const uint32_t counts[256], uint32_t primary_index, bool forward,
            uint32_t n, uint8_t* dest);

}  // namespace qep
