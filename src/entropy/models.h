// Adaptive frequency models and per-value statistics of the distance coder.
// They live for the whole run and carry from one coded sub-block to the next.
#pragma once

#include <cstdint>

namespace qep {

struct FrequencyModel {
  uint32_t symbol_count = 0;
  uint32_t total = 0;
  uint32_t increment = 3;
  uint32_t freq[26] = {};
};

struct Models {
  Models();  // initial tables, average 0, activity 0, reciprocal filled

  FrequencyModel class_models[48];
  FrequencyModel bits1_model, bits2_model, bits3_model, top_bits_model;
  uint32_t weight[256];
  uint32_t sum[256];
  uint32_t average[256];
  uint32_t activity = 0;
  uint32_t reciprocal[256];
};

void start_models(Models& m, uint32_t n);
void update_model(FrequencyModel& model, uint32_t i);
void update_stats(Models& m, uint32_t a, uint32_t c, uint32_t r);

}  // namespace qep
