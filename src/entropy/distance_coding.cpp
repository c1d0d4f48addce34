#include "entropy/distance_coding.h"

#include <algorithm>
#include <bit>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "entropy/class_coding.h"
#include "entropy/model_update.h"
#include "entropy/pending_queue.h"

namespace qep {

namespace {

constexpr uint32_t kFirstModel = 11;
constexpr uint32_t kFirstModelActive = 47;

void reset_stats(Models& m) {
  std::fill(std::begin(m.weight), std::end(m.weight), 8u);
  std::fill(std::begin(m.sum), std::end(m.sum), 128u);
}

FrequencyModel& first_model(Models& m) {
  return m.class_models[m.activity > 4 ? kFirstModelActive : kFirstModel];
}

// Supplies the rebuild with decoded distances, choosing each model from what
// the queue shows, exactly as the encoder chose it from the flags it stored.
struct DecodedDistances {
  RangeDecoder::Local& dec;
  Models& m;

  uint32_t first_x(uint32_t s) {
    const uint32_t c = detail::decode_class(dec, first_model(m));
    const uint32_t x = detail::decode_low_bits(dec, m, c);
    detail::refresh_stats(m, s, c, 16);
    return x;
  }

  uint32_t position_x(uint32_t j, const detail::PendingQueue& q) {
    const uint32_t flags = detail::queue_flags(q, j);
    uint32_t t = m.average[q.value[1]];
    if (flags == NEAR3_FLAG) t = std::min(t, m.average[q.value[2]]);
    const uint32_t a = q.value[0];
    const uint32_t r = m.average[a];
    FrequencyModel& model = m.class_models[detail::select_class_model(r, t, flags, m.activity)];
    const uint32_t c = detail::decode_class(dec, model);
    const uint32_t x = detail::decode_low_bits(dec, m, c);
    detail::refresh_stats(m, a, c, r);
    return x;
  }
};

// The class model is min(r, 11) plus an offset that depends only on the two
// flags, t up to 4 and whether the activity is above 4.
struct ContextOffsets {
  uint8_t at[4][5][2];
};

constexpr ContextOffsets make_context_offsets() {
  ContextOffsets o{};
  for (uint32_t flags = 0; flags < 4; ++flags) {
    for (uint32_t t = 0; t < 5; ++t) {
      for (uint32_t active = 0; active < 2; ++active) {
        o.at[flags][t][active] = static_cast<uint8_t>(
            detail::select_class_model(0, t, flags * NEAR2_FLAG, active != 0 ? 5 : 0));
      }
    }
  }
  return o;
}

constexpr ContextOffsets kContextOffsets = make_context_offsets();
static_assert(NEAR3_FLAG == 2 * NEAR2_FLAG && (kDistanceValueMask >> 24) == 0);

// Bit k set when position base + k (k < 64, below n) has a coded number, so
// that the coding loop does not branch on which positions are coded.
inline uint64_t coded_positions(const uint32_t* slots, uint32_t base, uint32_t n) {
  uint64_t bits = 0;
  uint32_t k = 0;
#if defined(__SSE2__)
  if (n - base >= 64) {
    const __m128i mask = _mm_set1_epi32(static_cast<int>(kDistanceValueMask));
    for (; k < 64; k += 4) {
      const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(slots + base + k)), mask);
      const __m128i none = _mm_cmpeq_epi32(v, _mm_setzero_si128());
      bits |= static_cast<uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(none)) ^ 0xF) << k;
    }
    return bits;
  }
#endif
  for (; k < 64 && base + k < n; ++k) {
    bits |= static_cast<uint64_t>((slots[base + k] & kDistanceValueMask) != 0) << k;
  }
  return bits;
}

// Runs and last occurrences have v = 0 in their slots (as do values absent
// from the sub-block), so every coded number is found by the one test v != 0.
// One body for coding and for the model-only pass, so the two cannot drift.
template <class Encoder>
void code_distances(Encoder& enc, Models& m, const uint8_t* data, const DistanceArray& da,
                    uint32_t n) {
  start_models(m, n);
  reset_stats(m);

  for (uint32_t s = 0; s < 256; ++s) {
    const uint32_t v = da.first[s];
    if (v == 0) continue;
    const uint32_t c = detail::code_number(enc, m, first_model(m), v - 1);
    detail::refresh_stats(m, s, c, 16);
  }

  const uint32_t* const slots = da.slots;
  for (uint32_t base = 0; base < n; base += 64) {
    for (uint64_t coded = coded_positions(slots, base, n); coded != 0; coded &= coded - 1) {
      // A coded position has j + 2 < n.
      const uint32_t j = base + static_cast<uint32_t>(std::countr_zero(coded));
      const uint32_t slot = slots[j];
      const uint32_t flags = slot >> 24;
      const uint32_t t1 = m.average[data[j + 1]];
      const uint32_t t2 = detail::min_of(t1, m.average[data[j + 2]]);
      const uint32_t t = flags == NEAR3_FLAG >> 24 ? t2 : t1;
      const uint32_t a = data[j];
      const uint32_t r = m.average[a];
      const uint32_t model = detail::min_of(r, 11) +
                             kContextOffsets.at[flags][detail::min_of(t, 4)][m.activity > 4 ? 1 : 0];
      const uint32_t c = detail::code_number(enc, m, m.class_models[model], (slot & kDistanceValueMask) - 1);
      detail::refresh_stats(m, a, c, r);
    }
  }
}

}  // namespace

void encode_distances(RangeEncoder& enc, Models& m, const uint8_t* data, const DistanceArray& da,
                      const uint32_t counts[256], uint32_t n) {
  (void)counts;  // implied by the distance array built from the same data
  RangeEncoder::Burst burst(enc);
  code_distances(burst, m, data, da, n);
  burst.finish();
}

void advance_models(Models& m, const uint8_t* data, const DistanceArray& da,
                    const uint32_t counts[256], uint32_t n) {
  (void)counts;
  detail::ModelOnlyCoder none;
  code_distances(none, m, data, da, n);
}

namespace {

template <bool kWide>
inline void decode_with(RangeDecoder& dec, Models& m, const uint32_t counts[256], uint32_t n,
                        uint8_t* out) {
  start_models(m, n);
  reset_stats(m);
  RangeDecoder::Local local(dec);
  DecodedDistances source{local, m};
  detail::rebuild_sequence<kWide>(counts, n, out, source);
  local.finish();
}

#if defined(QEP_WIDE_VECTORS)
// The whole loop compiled for the wide walk's target, so that the walk and
// everything around it are inlined into one body.
[[gnu::target("avx2"), gnu::flatten]] void decode_wide(RangeDecoder& dec, Models& m,
                                                       const uint32_t counts[256], uint32_t n,
                                                       uint8_t* out) {
  decode_with<true>(dec, m, counts, n, out);
}
#endif

}  // namespace

void decode_distances(RangeDecoder& dec, Models& m, const uint32_t counts[256], uint32_t n,
                      uint8_t* out) {
#if defined(QEP_WIDE_VECTORS)
  if (wide_vectors_available()) {
    decode_wide(dec, m, counts, n, out);
    return;
  }
#endif
  decode_with<false>(dec, m, counts, n, out);
}

}  // namespace qep
