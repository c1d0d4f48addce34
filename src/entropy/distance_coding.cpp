#include "entropy/distance_coding.h"

#include <algorithm>
#include <iterator>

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
  RangeDecoder& dec;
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
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t slot = slots[j];
    const uint32_t v = slot & kDistanceValueMask;
    if (v == 0) continue;
    // A coded position has j + 2 < n.
    const uint32_t flags = slot & (NEAR2_FLAG | NEAR3_FLAG);
    uint32_t t = m.average[data[j + 1]];
    if (flags == NEAR3_FLAG) t = std::min(t, m.average[data[j + 2]]);
    const uint32_t a = data[j];
    const uint32_t r = m.average[a];
    FrequencyModel& model = m.class_models[detail::select_class_model(r, t, flags, m.activity)];
    const uint32_t c = detail::code_number(enc, m, model, v - 1);
    detail::refresh_stats(m, a, c, r);
  }
}

}  // namespace

void encode_distances(RangeEncoder& enc, Models& m, const uint8_t* data, const DistanceArray& da,
                      const uint32_t counts[256], uint32_t n) {
  (void)counts;  // implied by the distance array built from the same data
  code_distances(enc, m, data, da, n);
}

void advance_models(Models& m, const uint8_t* data, const DistanceArray& da,
                    const uint32_t counts[256], uint32_t n) {
  (void)counts;
  detail::ModelOnlyCoder none;
  code_distances(none, m, data, da, n);
}

void decode_distances(RangeDecoder& dec, Models& m, const uint32_t counts[256], uint32_t n,
                      uint8_t* out) {
  start_models(m, n);
  reset_stats(m);
  DecodedDistances source{dec, m};
  detail::rebuild_sequence(counts, n, out, source);
}

}  // namespace qep
