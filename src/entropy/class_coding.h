// One coded distance: its bit-length class through a class model, then the
// bits below the leading one.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "entropy/distance_transform.h"
#include "entropy/model_update.h"
#include "entropy/models.h"
#include "entropy/range_coder.h"

namespace qep::detail {

// Class model for a distance of a value with average r, context average t
// and the position's flags (first occurrences use 11 or 47 directly).
inline uint32_t select_class_model(uint32_t r, uint32_t t, uint32_t flags, uint32_t activity) {
  const uint32_t f = std::min<uint32_t>(r, 11);
  if ((flags & NEAR2_FLAG) != 0 && t > 1) return t <= 3 ? f + 12 : f + 24;
  if (flags == NEAR3_FLAG && t > 2) return f + 12;
  if (activity > 4) return f + 36;
  return f;
}

inline uint32_t class_of(uint32_t x) { return static_cast<uint32_t>(std::bit_width(x)); }

// Stands in for the range coder where only the models' updates are wanted:
// the coder never feeds back into the models, so they end as coding leaves them.
struct ModelOnlyCoder {
  void encode_symbol(uint32_t, const uint32_t*, uint32_t) {}
  void encode_bits(uint32_t, uint32_t) {}
};

// Classes 0 and 1 are the value itself; 2..4 send their low bits through a
// small model; from 5 up the three bits below the leading one go through the
// top-bits model and the rest with equal weight.
template <class Encoder>
inline void code_low_bits(Encoder& enc, Models& m, uint32_t c, uint32_t x) {
  FrequencyModel* small;
  uint32_t index;
  switch (c) {
    case 0:
    case 1:
      return;
    case 2:
      small = &m.bits1_model;
      index = x & 1;
      break;
    case 3:
      small = &m.bits2_model;
      index = x & 3;
      break;
    case 4:
      small = &m.bits3_model;
      index = x & 7;
      break;
    default:
      small = &m.top_bits_model;
      index = (x >> (c - 4)) & 7;
      break;
  }
  enc.encode_symbol(index, small->freq, small->total);
  raise_model(*small, index);
  if (c >= 5) {
    enc.encode_bits(x & ((1u << (c - 4)) - 1), c - 4);
  }
}

// c < 26. Returns x < 2^c whatever the input holds.
inline uint32_t decode_low_bits(RangeDecoder& dec, Models& m, uint32_t c) {
  FrequencyModel* small;
  switch (c) {
    case 0:
    case 1:
      return c;
    case 2:
      small = &m.bits1_model;
      break;
    case 3:
      small = &m.bits2_model;
      break;
    case 4:
      small = &m.bits3_model;
      break;
    default:
      small = &m.top_bits_model;
      break;
  }
  const uint32_t b = dec.decode_symbol(small->freq, small->symbol_count, small->total);
  raise_model(*small, b);
  if (c < 5) return (1u << (c - 1)) + b;
  const uint32_t rest = 1u << (c - 4);
  const uint32_t low = dec.decode_bits(c - 4) & (rest - 1);
  return (1u << (c - 1)) + b * rest + low;
}

// Codes x with the given class model; returns its class.
template <class Encoder>
inline uint32_t code_number(Encoder& enc, Models& m, FrequencyModel& model, uint32_t x) {
  const uint32_t c = class_of(x);
  enc.encode_symbol(c, model.freq, model.total);
  raise_model(model, c);
  code_low_bits(enc, m, c, x);
  return c;
}

// Decodes a class with the given model; the class is below the live count.
inline uint32_t decode_class(RangeDecoder& dec, FrequencyModel& model) {
  const uint32_t c = dec.decode_symbol(model.freq, model.symbol_count, model.total);
  raise_model(model, c);
  return c;
}

}  // namespace qep::detail
