#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "entropy/models.h"

namespace qep {
namespace {

uint32_t sum_of(const FrequencyModel& m, uint32_t from, uint32_t to) {
  return std::accumulate(m.freq + from, m.freq + to, 0u);
}

TEST(Models, InitialTables) {
  auto m = std::make_unique<Models>();
  for (int i = 0; i < 48; ++i) {
    const FrequencyModel& model = m->class_models[i];
    EXPECT_EQ(sum_of(model, 0, 24), 2047u) << "class model " << i;
    EXPECT_EQ(model.freq[24], 1u) << i;
    EXPECT_EQ(model.freq[25], 1u) << i;
    for (uint32_t f : model.freq) EXPECT_GE(f, 1u) << i;
    EXPECT_EQ(model.increment, 3u);
  }
  // Rows at both ends, entry by entry.
  const uint32_t row0[8] = {1112, 424, 320, 130, 35, 5, 1, 4};
  const uint32_t row47[21] = {112, 33, 71, 89, 93, 84, 91, 111, 87, 127, 109,
                              156, 178, 176, 134, 150, 84, 35, 42, 67, 10};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(m->class_models[0].freq[k], row0[k]);
  for (int k = 0; k < 21; ++k) EXPECT_EQ(m->class_models[47].freq[k], row47[k]);

  const FrequencyModel* small[4] = {&m->bits1_model, &m->bits2_model, &m->bits3_model,
                                    &m->top_bits_model};
  const uint32_t sizes[4] = {2, 4, 8, 8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(small[i]->symbol_count, sizes[i]);
    EXPECT_EQ(small[i]->total, 2048u);
    EXPECT_EQ(sum_of(*small[i], 0, sizes[i]), 2048u);
    EXPECT_EQ(small[i]->increment, 3u);
  }
  EXPECT_EQ(m->top_bits_model.freq[7], 156u);
  EXPECT_EQ(m->activity, 0u);
  for (int s = 0; s < 256; ++s) EXPECT_EQ(m->average[s], 0u);
  for (uint32_t i = 1; i < 256; ++i) EXPECT_EQ(m->reciprocal[i], 16384 / i);
}

TEST(Models, StartSetsLiveEntriesAndTotals) {
  struct Case {
    uint32_t n, k, total_of_model_0;
  };
  const Case cases[] = {
      {1u << 21, 23, 2046},
      {1u << 24, 26, 2049},
      {1, 2, 1112 + 424},
  };
  for (const Case& c : cases) {
    auto m = std::make_unique<Models>();
    start_models(*m, c.n);
    for (const FrequencyModel& model : m->class_models) {
      EXPECT_EQ(model.symbol_count, c.k) << c.n;
      EXPECT_EQ(model.total, sum_of(model, 0, c.k)) << c.n;
      if (c.n != 1) {
        EXPECT_EQ(model.total, c.total_of_model_0) << c.n;
      }
    }
    EXPECT_EQ(m->class_models[0].total, c.total_of_model_0);
    EXPECT_EQ(m->bits3_model.total, 2048u);
  }
}

TEST(Models, UpdateHalvesOnBit13) {
  FrequencyModel model;
  model.symbol_count = 3;
  model.freq[0] = 8000;
  model.freq[1] = 189;
  model.freq[2] = 1;
  model.freq[3] = 500;  // not live: left alone
  model.total = 8190;
  update_model(model, 2);  // 8193: bit 13 set
  EXPECT_EQ(model.freq[0], 4000u);
  EXPECT_EQ(model.freq[1], 95u);
  EXPECT_EQ(model.freq[2], 2u);
  EXPECT_EQ(model.freq[3], 500u);
  EXPECT_EQ(model.total, 4097u);

  // 16384 and on has bit 13 clear: no halving until it is set again.
  model.freq[0] = 16000;
  model.freq[1] = 383;
  model.freq[2] = 1;
  model.total = 16384;
  update_model(model, 1);
  EXPECT_EQ(model.total, 16387u);
  EXPECT_EQ(model.freq[1], 386u);
  EXPECT_EQ(model.freq[0], 16000u);
}

TEST(Models, UpdateStatsFromResetState) {
  struct Case {
    uint32_t c;
    uint32_t weight, sum, average;
    int activity_change;  // the raise by d, less the 1 of every update
  };
  const Case cases[] = {
      {20, 17, 324, 19, 3},
      {0, 3, 32, 10, -1},
      {17, 14, 230, 16, -1},
      {18, 24, 416, 17, 1},
      {16, 14, 224, 15, -1},  // 224 * (16384 / 14) >> 14 rounds down to 15
  };
  for (const Case& c : cases) {
    auto m = std::make_unique<Models>();
    m->activity = 10;  // so that the decrement shows
    update_stats(*m, 65, c.c, 16);
    EXPECT_EQ(m->weight[65], c.weight) << c.c;
    EXPECT_EQ(m->sum[65], c.sum) << c.c;
    EXPECT_EQ(m->average[65], c.average) << c.c;
    EXPECT_EQ(static_cast<int>(m->activity) - 10, c.activity_change) << c.c;
    EXPECT_EQ(m->weight[66], 8u);  // other values untouched
  }
  // activity never goes below 0.
  auto m = std::make_unique<Models>();
  update_stats(*m, 1, 16, 16);
  EXPECT_EQ(m->activity, 0u);
}

TEST(Models, WeightStaysInRange) {
  auto m = std::make_unique<Models>();
  const uint32_t classes[] = {25, 0, 25, 25, 25, 0, 0, 1, 24, 3, 25, 25, 25, 25, 0, 0, 0, 0};
  for (int round = 0; round < 50; ++round) {
    for (uint32_t c : classes) {
      update_stats(*m, 9, c, m->average[9]);
      ASSERT_GE(m->weight[9], 1u);
      ASSERT_LE(m->weight[9], 127u);
    }
  }
}

// Entries left high by longer sub-blocks become live again at the start of a
// sub-block: the start halves them until the updates that follow cannot carry
// the total past what the coder accepts before a halving comes.
TEST(Models, StartKeepsTotalsCodable) {
  auto m = std::make_unique<Models>();
  start_models(*m, 1000);  // k = 11
  FrequencyModel& model = m->class_models[5];
  for (uint32_t k = 11; k < 26; ++k) model.freq[k] = 60000;
  start_models(*m, 1u << 24);  // all 26 live: 900000 and more
  EXPECT_LE(model.total, 65532u);
  EXPECT_GT(model.total, 65532u / 2);
  EXPECT_EQ(model.total, sum_of(model, 0, 26));
  for (uint32_t f : model.freq) EXPECT_GE(f, 1u);

  // At the limit a start total stays as it is; one above, it is halved.
  for (uint32_t total : {65532u, 65533u}) {
    for (uint32_t k = 0; k < 26; ++k) model.freq[k] = 1;
    model.freq[0] = total - 25;
    start_models(*m, 1u << 24);
    EXPECT_EQ(model.freq[0] == total - 25, total == 65532u) << total;
  }

  // From any start total the guard lets through, the totals used for coding
  // stay within 65536 until the first halving.
  std::vector<uint32_t> starts;
  for (uint32_t t = 26; t <= 65532; t += 97) starts.push_back(t);
  for (uint32_t edge : {16384u, 32768u, 49152u, 57344u, 65536u}) {
    for (uint32_t t = edge - 12; t <= std::min(edge + 4, 65532u); ++t) starts.push_back(t);
  }
  for (uint32_t start : starts) {
    for (uint32_t k = 0; k < 26; ++k) model.freq[k] = 1;
    model.freq[25] = start - 25;
    start_models(*m, 1u << 24);
    ASSERT_EQ(model.total, start);
    for (int step = 0; step < 6000; ++step) {
      ASSERT_LE(model.total, 65536u) << "start " << start << " step " << step;
      const uint32_t before = model.total;
      update_model(model, static_cast<uint32_t>(step) % 26);
      if (model.total < before) break;  // halved
    }
  }
}

}  // namespace
}  // namespace qep
