// Coding of a sub-block's 256 symbol counts at the start of its stream.
#pragma once

#include <cstdint>

#include "entropy/range_coder.h"

namespace qep {

void encode_counts(RangeEncoder& enc, const uint32_t counts[256]);
// Decodes counts for a sub-block of n bytes. On damaged input the counts may
// not add up to n; callers check before use.
void decode_counts(RangeDecoder& dec, uint32_t n, uint32_t counts[256]);

}  // namespace qep
