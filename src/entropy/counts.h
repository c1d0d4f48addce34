// Coding of a sub-block's 256 symbol counts at the start of its stream.
#pragma once

#include <cstdint>

#include "entropy/range_coder.h"

namespace qep {

void encode_counts(RangeEncoder& enc, const uint32_t counts[256]);
// Decodes counts for a sub-block of n bytes. They always add up to n: on
// damaged input each half is kept inside its node, so wrong counts are still
// a partition of n (the block check value finds them).
void decode_counts(RangeDecoder& dec, uint32_t n, uint32_t counts[256]);

}  // namespace qep
