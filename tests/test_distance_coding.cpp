#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "entropy/class_coding.h"
#include "entropy/counts.h"
#include "entropy/distance_coding.h"

namespace qep {
namespace {

using Bytes = std::vector<uint8_t>;
using Counts = std::array<uint32_t, 256>;

Counts count_of(const Bytes& data) {
  Counts counts{};
  for (uint8_t b : data) ++counts[b];
  return counts;
}

// A run's output: sub-blocks coded one after another into one buffer, the
// models carried, each stream started and flushed as the frame does.
struct Stream {
  Bytes mem;
  ByteSink sink{&mem};
  OutputBuffer out{sink};
  RangeEncoder enc{out};
  std::vector<size_t> starts;

  void add(Models& m, const Bytes& data) {
    out.drain();
    starts.push_back(mem.size());
    const uint32_t n = static_cast<uint32_t>(data.size());
    enc.start();
    const Counts counts = count_of(data);
    encode_counts(enc, counts.data());
    std::vector<uint32_t> slots(n);
    DistanceArray da;
    da.slots = slots.data();
    distance_transform(data.data(), n, da);
    encode_distances(enc, m, data.data(), da, counts.data(), n);
    enc.flush();
  }
  Bytes finish() {
    out.drain();
    return mem;
  }
};

Bytes decode_block(ByteSource& src, Models& m, uint32_t n) {
  RangeDecoder dec(src);
  dec.start();
  Counts counts{};
  decode_counts(dec, n, counts.data());
  Bytes out(n);
  decode_distances(dec, m, counts.data(), n, out.data());
  return out;
}

std::string first_difference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return "first difference at " + std::to_string(i);
  }
  return "";
}

bool same_models(const Models& a, const Models& b) { return std::memcmp(&a, &b, sizeof(Models)) == 0; }

// Codes the blocks in order, decodes them in order with models of their own,
// and checks the bytes, the end of the stream and the models' final state.
void round_trip(const std::vector<Bytes>& blocks) {
  auto enc_models = std::make_unique<Models>();
  Stream s;
  for (const Bytes& b : blocks) s.add(*enc_models, b);
  Bytes bytes = s.finish();
  bytes.push_back(0x6B);

  auto dec_models = std::make_unique<Models>();
  ByteSource src(bytes.data(), bytes.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Bytes out = decode_block(src, *dec_models, static_cast<uint32_t>(blocks[i].size()));
    ASSERT_TRUE(out == blocks[i]) << "block " << i << ": " << first_difference(out, blocks[i]);
  }
  EXPECT_EQ(src.get(), 0x6B) << "decoder did not end where the encoder did";
  EXPECT_FALSE(src.at_end());
  EXPECT_TRUE(same_models(*enc_models, *dec_models));
}

// One coded number as the distance coder must code it: the class of x with the
// named class model, the low bits (classes up to 4 here), then the statistics.
struct Coded {
  uint8_t value;
  uint32_t x;
  uint32_t model;
  uint32_t reference;
  uint32_t average_after;
};

// Codes `data` with fresh models, and the same stream again call by call from
// the list; the two must agree byte for byte and in the models they leave.
void expect_codes(const Bytes& data, const std::vector<Coded>& expected) {
  auto models = std::make_unique<Models>();
  Stream s;
  s.add(*models, data);
  const Bytes bytes = s.finish();

  auto ref = std::make_unique<Models>();
  Bytes mem;
  ByteSink sink(&mem);
  OutputBuffer out(sink);
  RangeEncoder enc(out);
  enc.start();
  const Counts counts = count_of(data);
  encode_counts(enc, counts.data());
  start_models(*ref, static_cast<uint32_t>(data.size()));
  for (const Coded& c : expected) {
    FrequencyModel& model = ref->class_models[c.model];
    const uint32_t cls = static_cast<uint32_t>(std::bit_width(c.x));
    enc.encode_symbol(cls, model.freq, model.total);
    update_model(model, cls);
    FrequencyModel* small[5] = {nullptr, nullptr, &ref->bits1_model, &ref->bits2_model, &ref->bits3_model};
    ASSERT_LE(cls, 4u);
    if (cls >= 2) {
      const uint32_t low = c.x & ((1u << (cls - 1)) - 1);
      enc.encode_symbol(low, small[cls]->freq, small[cls]->total);
      update_model(*small[cls], low);
    }
    update_stats(*ref, c.value, cls, c.reference);
    EXPECT_EQ(ref->average[c.value], c.average_after) << "after value " << int{c.value};
  }
  enc.flush();
  out.drain();
  EXPECT_EQ(bytes, mem);
  EXPECT_TRUE(same_models(*models, *ref));

  std::vector<Bytes> blocks{data};
  round_trip(blocks);
}

const Bytes kExample = {'r', 'd', 'a', 'r', 'c', 'a', 'a', 'a', 'a', 'b', 'b'};

TEST(DistanceCoding, ShortSequenceByHand) {
  expect_codes(kExample, {
                             {'a', 2, 11, 16, 11},  // class 2, then 0 through bits1
                             {'b', 8, 11, 16, 12},  // class 4, then 0 through bits3
                             {'c', 3, 11, 16, 11},  // class 2, then 1
                             {'d', 1, 11, 16, 10},
                             {'r', 0, 11, 16, 10},
                             // Position 0: NEAR3 alone, t = min(10, 10).
                             {'r', 0, 22, 10, 4},
                             // Position 2: NEAR3 alone, t = min(4, 11).
                             {'a', 0, 23, 11, 4},
                         });
}

TEST(DistanceCoding, OneValueAndLengthOne) {
  expect_codes(Bytes(100, 'q'), {{'q', 0, 11, 16, 10}});
  expect_codes(Bytes(1, 'q'), {{'q', 0, 11, 16, 10}});
  expect_codes(Bytes(100, 255), {});  // 255 at position 0 costs nothing
  expect_codes(Bytes(1, 255), {});
}

TEST(DistanceCoding, SelectClassModel) {
  struct Case {
    uint32_t r, t, flags, activity, index;
  };
  const Case cases[] = {
      {5, 2, NEAR2_FLAG, 0, 17},
      {5, 3, NEAR2_FLAG, 0, 17},
      {5, 4, NEAR2_FLAG, 0, 29},
      {20, 9, NEAR2_FLAG | NEAR3_FLAG, 0, 35},
      {5, 1, NEAR2_FLAG, 0, 5},   // NEAR2 with t <= 1 falls through
      {5, 1, NEAR2_FLAG, 5, 41},  // ... to the activity test
      {5, 3, NEAR3_FLAG, 0, 17},
      {5, 2, NEAR3_FLAG, 0, 5},
      {5, 2, NEAR3_FLAG, 7, 41},
      {0, 9, 0, 4, 0},
      {0, 9, 0, 5, 36},
      {30, 0, 0, 0, 11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::select_class_model(c.r, c.t, c.flags, c.activity), c.index)
        << c.r << " " << c.t << " " << c.flags << " " << c.activity;
  }
}

TEST(DistanceCoding, LowBitsOfLongClasses) {
  // From class 5 up: the three bits below the leading one through the top-bits
  // model, then the c - 4 lowest with equal weight (total 2 for class 5, 2^20
  // for class 24).
  struct Case {
    uint32_t c, x, top, rest, rest_total;
  };
  const Case cases[] = {
      {5, 0b10110, 0b011, 0, 2},
      {5, 0b11111, 0b111, 1, 2},
      {24, (1u << 23) | (5u << 20) | 0xABCDE, 5, 0xABCDE, 1u << 20},
  };
  for (const Case& c : cases) {
    auto models = std::make_unique<Models>();
    Bytes got, want;
    {
      ByteSink sink(&got);
      OutputBuffer out(sink);
      RangeEncoder enc(out);
      enc.start();
      detail::code_low_bits(enc, *models, c.c, c.x);
      enc.flush();
      out.drain();
    }
    {
      Models ref;
      ByteSink sink(&want);
      OutputBuffer out(sink);
      RangeEncoder enc(out);
      enc.start();
      enc.encode_symbol(c.top, ref.top_bits_model.freq, ref.top_bits_model.total);
      enc.encode_value(c.rest, c.rest_total);
      enc.flush();
      out.drain();
    }
    EXPECT_EQ(got, want) << c.c << " " << c.x;
    EXPECT_EQ(models->top_bits_model.freq[c.top], Models().top_bits_model.freq[c.top] + 3);

    auto dec_models = std::make_unique<Models>();
    ByteSource src(got.data(), got.size());
    RangeDecoder dec(src);
    dec.start();
    RangeDecoder::Local local(dec);
    EXPECT_EQ(detail::decode_low_bits(local, *dec_models, c.c), c.x);
  }
}

Bytes random_bytes(std::mt19937& rng, size_t n, uint32_t alphabet, uint32_t run_chance) {
  Bytes data;
  while (data.size() < n) {
    const uint8_t b = static_cast<uint8_t>(rng() % alphabet * (256 / alphabet));
    size_t run = rng() % 100 < run_chance ? 1 + rng() % 20 : 1;
    while (run-- > 0 && data.size() < n) data.push_back(b);
  }
  return data;
}

Bytes corpus_text(size_t n) {
  std::ifstream in(std::string(QEP_CORPUS) + "/canterbury/alice29.txt", std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > n) data.resize(n);
  return data;
}

TEST(DistanceCoding, RoundTrips) {
  std::mt19937 rng(2024);
  std::vector<Bytes> cases = {kExample, {255}, {0}, {255, 255, 7}, {3, 255}, Bytes(257, 255)};
  for (size_t n : {1, 2, 3, 256, 257, 4000}) {
    for (uint32_t alphabet : {1u, 2u, 16u, 256u}) {
      for (uint32_t runs : {0u, 70u}) cases.push_back(random_bytes(rng, n, alphabet, runs));
    }
  }
  Bytes every(256 * 5);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(255 - i % 256);
  cases.push_back(every);
  // Rare values far apart: large classes, through the top-bits model.
  Bytes sparse(400000, 'z');
  for (size_t i = 7; i < sparse.size(); i += 40000 + rng() % 30000) sparse[i] = static_cast<uint8_t>(rng());
  cases.push_back(sparse);
  cases.push_back(random_bytes(rng, 300000, 256, 10));
  const Bytes text = corpus_text(300000);
  ASSERT_GT(text.size(), 100000u);
  cases.push_back(text);
  for (const Bytes& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.size()));
    round_trip({c});
  }
}

TEST(DistanceCoding, LargestSubBlockWithLargestFirstValue) {
  // One value, then the only occurrence of a smaller one at position 2^24 - 1:
  // its first-occurrence value is 2^24, coded as class 24.
  Bytes data(1u << 24, 'k');
  data.back() = 'A';
  round_trip({data});
}

// Each value comes in a short burst, then stays away for long: large upward
// jumps of the class that keep the activity high.
Bytes bursts(std::mt19937& rng, size_t n) {
  Bytes data;
  while (data.size() < n) {
    const uint8_t x = static_cast<uint8_t>(rng()), y = static_cast<uint8_t>(rng());
    for (int i = 0; i < 4; ++i) {
      data.push_back(x);
      data.push_back(y);
    }
  }
  return data;
}

TEST(DistanceCoding, ModelsCarryAcrossSubBlocks) {
  std::mt19937 rng(5);
  const std::vector<Bytes> blocks = {
      bursts(rng, 20000),
      corpus_text(5000),
      {255, 255, 1, 255, 2, 1},  // 255 at 0 keeps the average of earlier blocks
      random_bytes(rng, 3000, 16, 30),
      bursts(rng, 3000),
      Bytes(300, 'x'),
  };
  round_trip(blocks);

  auto models = std::make_unique<Models>();
  const Models initial;
  Stream s;
  s.add(*models, blocks[0]);
  EXPECT_GT(models->activity, 4u);
  s.add(*models, blocks[1]);
  // With the activity carried, first occurrences and flagless positions used
  // the active group.
  EXPECT_NE(std::memcmp(models->class_models[47].freq, initial.class_models[47].freq, 26 * 4), 0);
  for (size_t i = 2; i < blocks.size(); ++i) s.add(*models, blocks[i]);
  const Bytes bytes = s.finish();

  // A later sub-block decoded with fresh models does not come out.
  for (size_t i = 1; i < blocks.size(); ++i) {
    auto fresh = std::make_unique<Models>();
    ByteSource src(bytes.data() + s.starts[i], bytes.size() - s.starts[i]);
    const Bytes out = decode_block(src, *fresh, static_cast<uint32_t>(blocks[i].size()));
    if (i != 5) {
      EXPECT_NE(out, blocks[i]) << "block " << i;  // the run of 'x' codes one class 0 either way
    }
  }
}

// The model-only pass leaves the models as coding leaves them, sub-block
// after sub-block, so a sub-block coded on its own from the state the pass
// reached gives the same bytes as in the carried stream.
TEST(DistanceCoding, ModelOnlyPassMatchesCoding) {
  std::mt19937 rng(11);
  const std::vector<Bytes> blocks = {
      bursts(rng, 20000),
      random_bytes(rng, 40000, 256, 10),  // enough codes for the models to halve
      corpus_text(60000),
      {7},
      Bytes(300, 'x'),
      random_bytes(rng, 3000, 16, 30),
      bursts(rng, 3000),
  };
  auto coded = std::make_unique<Models>();
  auto advanced = std::make_unique<Models>();
  Stream whole;
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& data = blocks[i];
    const uint32_t n = static_cast<uint32_t>(data.size());
    auto start = std::make_unique<Models>(*advanced);
    whole.add(*coded, data);

    const Counts counts = count_of(data);
    std::vector<uint32_t> slots(n);
    DistanceArray da;
    da.slots = slots.data();
    distance_transform(data.data(), n, da);
    advance_models(*advanced, data.data(), da, counts.data(), n);
    ASSERT_TRUE(same_models(*advanced, *coded));

    Stream alone;
    alone.add(*start, data);
    const Bytes bytes = alone.finish();
    whole.out.drain();
    const Bytes& all = whole.mem;
    ASSERT_EQ(all.size() - whole.starts[i], bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), all.begin() + static_cast<ptrdiff_t>(whole.starts[i])));
    EXPECT_TRUE(same_models(*start, *coded));
  }
  EXPECT_FALSE(same_models(*coded, Models()));
}

TEST(DistanceCoding, DormantHighEntriesStillRoundTrip) {
  // Entries above the live count of a short sub-block, left at high values as
  // if by long ones before; a long sub-block makes them live again.
  auto crafted = std::make_unique<Models>();
  for (FrequencyModel& model : crafted->class_models) {
    for (uint32_t k = 14; k < 26; ++k) model.freq[k] = 30000 + 1000 * k;
  }
  std::mt19937 rng(8);
  const std::vector<Bytes> blocks = {random_bytes(rng, 70000, 256, 20), corpus_text(60000)};
  {
    auto probe = std::make_unique<Models>(*crafted);
    start_models(*probe, 70000);  // 18 live entries, summing to far above 65536
    for (const FrequencyModel& model : probe->class_models) ASSERT_LE(model.total, 65536u);
  }

  auto enc_models = std::make_unique<Models>(*crafted);
  Stream s;
  for (const Bytes& b : blocks) s.add(*enc_models, b);
  for (const FrequencyModel& model : enc_models->class_models) EXPECT_LE(model.total, 65536u);
  Bytes bytes = s.finish();

  auto dec_models = std::make_unique<Models>(*crafted);
  ByteSource src(bytes.data(), bytes.size());
  for (const Bytes& b : blocks) {
    const Bytes out = decode_block(src, *dec_models, static_cast<uint32_t>(b.size()));
    ASSERT_TRUE(out == b) << first_difference(out, b);
  }
  EXPECT_TRUE(same_models(*enc_models, *dec_models));
}

// Output inside guard bytes: nothing may be written outside out[0..n).
struct GuardedOutput {
  static constexpr size_t kGuard = 64;
  Bytes buf;
  explicit GuardedOutput(size_t n) : buf(n + 2 * kGuard, 0xA5) {}
  uint8_t* data() { return buf.data() + kGuard; }
  bool guards_intact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (buf[i] != 0xA5 || buf[buf.size() - 1 - i] != 0xA5) return false;
    }
    return true;
  }
};

TEST(DistanceCoding, DecoderStaysInBoundsForAnyCounts) {
  std::mt19937 rng(77);
  const Bytes data = random_bytes(rng, 5000, 64, 20);
  auto models = std::make_unique<Models>();
  Stream s;
  s.add(*models, data);
  const Bytes good = s.finish();
  const Counts real = count_of(data);

  std::vector<Counts> variants;
  Counts more = real, fewer = real, none{}, huge{};
  more[real[0] ? 0 : 64] += 900;
  for (uint32_t& c : fewer) c /= 3;
  huge.fill(0xFFFFFFFFu);
  variants = {more, fewer, none, huge};
  for (int k = 0; k < 20; ++k) {
    Counts r{};
    for (uint32_t& c : r) c = rng() % 4 == 0 ? static_cast<uint32_t>(rng() % 200) : 0;
    variants.push_back(r);
  }
  for (const Counts& counts : variants) {
    for (int junk = 0; junk < 2; ++junk) {
      Bytes input = good;
      if (junk) {
        for (auto& b : input) b = static_cast<uint8_t>(rng());
      }
      auto dec_models = std::make_unique<Models>();
      ByteSource src(input.data(), input.size());
      RangeDecoder dec(src);
      dec.start();
      GuardedOutput out(data.size());
      decode_distances(dec, *dec_models, counts.data(), static_cast<uint32_t>(data.size()), out.data());
      EXPECT_TRUE(out.guards_intact());
    }
  }
}

}  // namespace
}  // namespace qep
