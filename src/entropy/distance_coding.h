// Coding of a sub-block's distances after its counts, in the same stream.
#pragma once

#include <cstdint>

#include "entropy/distance_transform.h"
#include "entropy/models.h"
#include "entropy/range_coder.h"

namespace qep {

void encode_distances(RangeEncoder& enc, Models& models, const uint8_t* data,
                      const DistanceArray& da, const uint32_t counts[256], uint32_t n);

// Leaves `models` exactly as encode_distances over the same sub-block would,
// without coding anything: the models' state at every sub-block can be found
// ahead of the coding, which may then run elsewhere from those states.
void advance_models(Models& models, const uint8_t* data, const DistanceArray& da,
                    const uint32_t counts[256], uint32_t n);

// Rebuilds n bytes into out. On damaged input it stays inside out[0..n) and its
// own tables, stops after n positions, and may produce wrong bytes (the block
// check finds them).
void decode_distances(RangeDecoder& dec, Models& models, const uint32_t counts[256], uint32_t n,
                      uint8_t* out);

}  // namespace qep
