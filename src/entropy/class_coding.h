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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qep::detail {

// Class model for a distance of a value with average r, context average t
// and the position's flags (first occurrences use 11 or 47 directly).
constexpr uint32_t select_class_model(uint32_t r, uint32_t t, uint32_t flags, uint32_t activity) {
  const uint32_t f = std::min<uint32_t>(r, 11);
  if ((flags & NEAR2_FLAG) != 0 && t > 1) return t <= 3 ? f + 12 : f + 24;
  if (flags == NEAR3_FLAG && t > 2) return f + 12;
  if (activity > 4) return f + 36;
  return f;
}

// x | 1 spares the bit scan its test for zero.
inline uint32_t class_of(uint32_t x) {
  return static_cast<uint32_t>(std::bit_width(x | 1)) - static_cast<uint32_t>(x == 0);
}

// Stands in for the range coder where only the models' updates are wanted:
// the coder never feeds back into the models, so they end as coding leaves them.
struct ModelOnlyCoder {
  void encode_interval(uint32_t, uint32_t, uint32_t) {}
  void encode_bits(uint32_t, uint32_t) {}
};

// The smaller of a and b, without a branch.
inline uint32_t min_of(uint32_t a, uint32_t b) { return b + ((a - b) & (0u - static_cast<uint32_t>(a < b))); }

// Sum of the entries below i < 26. The first W (a multiple of 4, at most 16)
// entries are all read and masked, so that no loop follows i below W; the
// coded classes are nearly always below 16.
template <uint32_t W>
inline uint32_t cumulative_below(const FrequencyModel& model, uint32_t i) {
  static_assert(W % 4 == 0 && W <= 16);
  uint32_t cum = 0;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi32(static_cast<int>(i));
  __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
  __m128i sum = _mm_setzero_si128();
  for (uint32_t k = 0; k < W; k += 4) {
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(model.freq + k));
    sum = _mm_add_epi32(sum, _mm_and_si128(f, _mm_cmplt_epi32(lanes, below)));
    lanes = _mm_add_epi32(lanes, _mm_set1_epi32(4));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  cum = static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
#else
  for (uint32_t k = 0; k < W; ++k) cum += model.freq[k] & (0u - static_cast<uint32_t>(k < i));
#endif
  for (uint32_t k = W; k < i; ++k) cum += model.freq[k];
  return cum;
}

template <uint32_t W, class Encoder>
inline void code_entry(Encoder& enc, FrequencyModel& model, uint32_t i) {
  enc.encode_interval(cumulative_below<W>(model, i), model.freq[i], model.total);
  raise_model(model, i);
}

// Classes 0 and 1 are the value itself; 2..4 send their low bits through a
// small model; from 5 up the three bits below the leading one go through the
// top-bits model and the rest with equal weight.
inline constexpr FrequencyModel Models::* kLowBitsModel[4] = {&Models::bits1_model, &Models::bits2_model,
                                                             &Models::bits3_model, &Models::top_bits_model};

template <class Encoder>
inline void code_low_bits(Encoder& enc, Models& m, uint32_t c, uint32_t x) {
  if (c < 2) return;
  // Below class 5 no bits go with equal weight, and coding none changes nothing.
  const uint32_t rest = c > 4 ? c - 4 : 0;
  const uint32_t index = (x >> rest) & ((1u << min_of(c - 1, 3)) - 1);
  code_entry<8>(enc, m.*kLowBitsModel[min_of(c, 5) - 2], index);
  enc.encode_bits(x & ((1u << rest) - 1), rest);
}

// c < 26. Returns x < 2^c whatever the input holds.
inline uint32_t decode_low_bits(RangeDecoder::Local& dec, Models& m, uint32_t c) {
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
  code_entry<16>(enc, model, c);
  code_low_bits(enc, m, c, x);
  return c;
}

// Decodes a class with the given model; the class is below the live count.
inline uint32_t decode_class(RangeDecoder::Local& dec, FrequencyModel& model) {
  const uint32_t c = dec.decode_symbol(model.freq, model.symbol_count, model.total);
  raise_model(model, c);
  return c;
}

}  // namespace qep::detail
