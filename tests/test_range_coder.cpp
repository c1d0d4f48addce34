#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <random>
#include <vector>

#include "entropy/range_coder.h"

#include "range_encoding.h"

namespace qep {
namespace {

using Bytes = std::vector<uint8_t>;

using test::Encoding;

TEST(RangeCoder, EmptyStream) {
  Encoding e;
  EXPECT_EQ(e.finish(), (Bytes{0x12, 0x00, 0x00, 0x00}));
  Bytes bytes{0x12, 0x00, 0x00, 0x00};
  ByteSource src(bytes.data(), bytes.size());
  RangeDecoder dec(src);
  dec.start();
  EXPECT_EQ(dec.code(), 0u);
  EXPECT_EQ(dec.range(), 0xFFFFFFu);
  EXPECT_FALSE(src.at_end());
}

TEST(RangeCoder, ValueWithTotalOneChangesNothing) {
  Encoding e;
  e.enc.encode_value(0, 1);
  EXPECT_EQ(e.enc.low(), 0u);
  EXPECT_EQ(e.enc.range(), 0xFFFFFFu);
  EXPECT_TRUE(e.written().empty());
  Bytes bytes = e.finish();
  EXPECT_EQ(bytes, (Bytes{0x12, 0x00, 0x00, 0x00}));

  bytes.push_back(0xAB);
  ByteSource src(bytes.data(), bytes.size());
  RangeDecoder dec(src);
  dec.start();
  EXPECT_EQ(dec.decode_value(1), 0u);
  EXPECT_EQ(src.get(), 0xAB);  // nothing was read for it
}

TEST(RangeCoder, ValueWithTotal2To24MovesThreeBytes) {
  Encoding e;
  e.enc.encode_value(0x123456, 1u << 24);
  EXPECT_EQ(e.enc.range(), 0xFFFFFFu);
  Bytes bytes = e.finish();
  EXPECT_EQ(bytes.size(), 1u + 3u + 3u);
  ByteSource src(bytes.data(), bytes.size());
  RangeDecoder dec(src);
  dec.start();
  EXPECT_EQ(dec.decode_value(1u << 24), 0x123456u);
  EXPECT_EQ(dec.range(), 0xFFFFFFu);
}

// With range 0xFFFFFF and total 256 every value moves one byte out of low and
// keeps the range: V = low * 256 + v * 0xFFFFFF.
TEST(RangeCoder, CarryTurnsHeldBackFFBytesIntoZeros) {
  Encoding e;
  e.enc.encode_value(1, 256);  // byte 0x00 leaves; low = 0xFFFFFF
  e.enc.encode_value(0, 256);  // byte 0xFF held back
  e.enc.encode_value(0, 256);  // a second one; low = 0xFF0000
  EXPECT_EQ(e.enc.pending(), 2u);
  EXPECT_EQ(e.enc.cache(), 0x00);
  EXPECT_EQ(e.written(), (Bytes{0x12}));  // neither 0xFF is out yet

  e.enc.encode_value(2, 256);  // 0xFF000000 + 0x1FFFFFE carries
  // cache + 1, then pending - 1 zeros; the new cache 0 follows with the next byte.
  EXPECT_EQ(e.written(), (Bytes{0x12, 0x01, 0x00, 0x00}));
  EXPECT_EQ(e.enc.pending(), 0u);
  EXPECT_EQ(e.enc.cache(), 0x00);
  EXPECT_EQ(e.enc.low(), 0xFFFFFEu);
  EXPECT_EQ(e.finish(), (Bytes{0x12, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFE}));
}

TEST(RangeCoder, CarryWithoutHeldBytesRaisesCache) {
  Encoding e;
  e.enc.encode_value(1, 256);
  EXPECT_EQ(e.enc.cache(), 0x00);
  e.enc.encode_value(2, 256);  // 0xFFFFFF00 + 0x1FFFFFE carries into the cache
  EXPECT_EQ(e.written(), (Bytes{0x12, 0x01}));
  EXPECT_EQ(e.enc.cache(), 0x01);
  EXPECT_EQ(e.enc.pending(), 0u);
}

TEST(RangeCoder, HeldBackFFBytesLeaveAtFlushWithoutCarry) {
  Encoding e;
  e.enc.encode_value(1, 256);
  e.enc.encode_value(0, 256);
  e.enc.encode_value(0, 256);
  EXPECT_EQ(e.finish(), (Bytes{0x12, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
}

TEST(RangeCoder, IndexZeroOwnsTheRemainder) {
  // (0xFFFFFF << 16) / t = 65537 with the shift 16.
  const uint32_t t = static_cast<uint32_t>((uint64_t{0xFFFFFF} << 16) / 65537);
  const uint32_t table[2] = {1, 1};
  for (uint32_t index : {0u, 1u}) {
    Encoding e;
    e.enc.encode_value(0, t);
    ASSERT_EQ(e.enc.range(), 65537u);
    e.enc.encode_symbol(index, table, 2);
    // Widths 32769 and 32768, then one byte of renormalisation.
    EXPECT_EQ(e.enc.range(), (index == 0 ? 32769u : 32768u) << 8) << index;
    Bytes bytes = e.finish();

    ByteSource src(bytes.data(), bytes.size());
    RangeDecoder dec(src);
    dec.start();
    EXPECT_EQ(dec.decode_value(t), 0u);
    EXPECT_EQ(dec.range(), 65537u);
    EXPECT_EQ(dec.decode_symbol(table, 2, 2), index);
    EXPECT_EQ(dec.range(), e.enc.range());
  }
}

// The stream as one long number: each interval offset is added at the bottom
// with full carry propagation, and each byte of renormalisation appends a zero.
// Written from the arithmetic, not from the cache/pending mechanics.
struct ReferenceCoder {
  Bytes number{0x12, 0x00, 0x00, 0x00};
  uint32_t range = 0xFFFFFF;
  int carries_through_ff = 0;

  // v spans the last `window` bytes; past them only a carry moves on.
  void add(uint64_t v, size_t window) {
    size_t i = number.size();
    bool passed_ff = false;
    while (v != 0) {
      --i;
      v += number[i];
      if (i + window < number.size() && number[i] == 0xFF) passed_ff = true;
      number[i] = static_cast<uint8_t>(v);
      v >>= 8;
    }
    if (passed_ff) ++carries_through_ff;
  }
  void symbol(uint32_t i, const std::vector<uint32_t>& f, uint32_t total) {
    const uint32_t r = range / total, m = range % total;
    if (i == 0) {
      range = r * f[0] + m;
    } else {
      uint32_t cum = 0;
      for (uint32_t k = 0; k < i; ++k) cum += f[k];
      add(m + uint64_t{r} * cum, 3);
      range = r * f[i];
    }
    while (range < 65536) {
      number.push_back(0);
      range <<= 8;
    }
  }
  void value(uint32_t v, uint32_t total) {
    int s = 24;
    while (s > 0 && (uint64_t{range} << s) / total >= (1u << 24)) s -= 8;
    const uint64_t scaled = (uint64_t{range} << s) / total;
    for (int k = 0; k < s; k += 8) number.push_back(0);
    add(v * scaled, 3 + s / 8);
    range = static_cast<uint32_t>(scaled);
  }
};

struct Op {
  bool is_value;
  uint32_t x;  // index or value
  uint32_t total;
  int bits = -1;  // a value of 0..24 bits, coded as such
  std::vector<uint32_t> freq;
};

uint32_t draw(std::mt19937& rng, uint32_t below) { return static_cast<uint32_t>(rng() % below); }

std::vector<Op> random_ops(std::mt19937& rng, int count) {
  std::vector<Op> ops;
  for (int n = 0; n < count; ++n) {
    Op op{};
    switch (draw(rng, 5)) {
      case 0: {  // skewed tables push low up and make runs of 0xFF
        op.freq = {1 + draw(rng, 3), 60000 + draw(rng, 5000)};
        op.total = op.freq[0] + op.freq[1];
        op.x = draw(rng, 8) == 0 ? 0 : 1;
        break;
      }
      case 1: {
        const uint32_t size = 1 + draw(rng, 26);
        op.freq.resize(size);
        op.total = 0;
        for (auto& f : op.freq) op.total += f = 1 + draw(rng, 2000);
        op.x = draw(rng, size);
        break;
      }
      case 2:
        op.is_value = true;
        op.total = 1 + draw(rng, 1u << 24);
        op.x = op.total - 1 - draw(rng, std::min<uint32_t>(op.total, 4));
        break;
      case 3:
        op.is_value = true;
        op.bits = static_cast<int>(draw(rng, 25));
        op.total = 1u << op.bits;
        op.x = draw(rng, op.total);
        break;
      default:
        op.is_value = true;
        op.total = std::uniform_int_distribution<uint32_t>(1, 70000)(rng);
        op.x = draw(rng, op.total);
        break;
    }
    ops.push_back(op);
  }
  return ops;
}

// Decodes op with d, a RangeDecoder or its loop form.
template <class Decoder>
uint32_t decode_op(Decoder& d, const Op& op) {
  if (op.bits >= 0) return d.decode_bits(static_cast<uint32_t>(op.bits));
  if (op.is_value) return d.decode_value(op.total);
  return d.decode_symbol(op.freq.data(), static_cast<uint32_t>(op.freq.size()), op.total);
}

TEST(RangeCoder, MatchesArithmeticReferenceAndDecodesExactly) {
  std::mt19937 rng(12345);
  int carries = 0;
  for (int round = 0; round < 40; ++round) {
    const std::vector<Op> ops = random_ops(rng, 1 + round * 200);
    Encoding e;
    ReferenceCoder ref;
    for (const Op& op : ops) {
      if (op.bits >= 0) {
        e.enc.encode_bits(op.x, static_cast<uint32_t>(op.bits));
        ref.value(op.x, op.total);
      } else if (op.is_value) {
        e.enc.encode_value(op.x, op.total);
        ref.value(op.x, op.total);
      } else {
        e.enc.encode_symbol(op.x, op.freq.data(), op.total);
        ref.symbol(op.x, op.freq, op.total);
      }
      ASSERT_EQ(e.enc.range(), ref.range);
    }
    Bytes bytes = e.finish();
    ASSERT_EQ(bytes, ref.number) << "round " << round;
    carries += ref.carries_through_ff;

    bytes.push_back(0x5A);  // whatever follows the stream
    ByteSource src(bytes.data(), bytes.size());
    RangeDecoder dec(src);
    dec.start();
    for (const Op& op : ops) ASSERT_EQ(decode_op(dec, op), op.x);
    EXPECT_EQ(src.get(), 0x5A) << "decoder did not stop at the end of the stream";
    EXPECT_FALSE(src.at_end());
  }
  EXPECT_GT(carries, 5);  // the rounds did exercise carries over held-back bytes
}

// The loop decoder reads the source's buffer directly: across the source's
// refills (every 64 KiB of a stream read through a Source, at a different
// place in the stream for each lead-in) it must decode what the decoder
// decodes, and hand back exactly its place in the input.
TEST(RangeCoder, LocalDecoderMatchesAcrossRefills) {
  struct Chunks : Source {
    const Bytes& bytes;
    size_t at = 0;
    explicit Chunks(const Bytes& b) : bytes(b) {}
    size_t read(uint8_t* data, size_t n) override {
      const size_t k = std::min(n, bytes.size() - at);
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + k), data);
      at += k;
      return k;
    }
  };
  std::mt19937 rng(777);
  const std::vector<Op> ops = random_ops(rng, 200000);
  Encoding e;
  for (const Op& op : ops) {
    if (op.bits >= 0) {
      e.enc.encode_bits(op.x, static_cast<uint32_t>(op.bits));
    } else if (op.is_value) {
      e.enc.encode_value(op.x, op.total);
    } else {
      e.enc.encode_symbol(op.x, op.freq.data(), op.total);
    }
  }
  const Bytes stream = e.finish();
  ASSERT_GT(stream.size(), 3u * 65536);  // three refills at least
  for (size_t lead = 0; lead < 6; ++lead) {
    Bytes bytes(lead, 0x33);
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    bytes.push_back(0x5A);
    Chunks chunks(bytes);
    ByteSource src(&chunks);
    for (size_t k = 0; k < lead; ++k) src.get();
    RangeDecoder dec(src);
    dec.start();
    RangeDecoder::Local local(dec);
    size_t i = 0;
    for (; i < ops.size() / 2; ++i) ASSERT_EQ(decode_op(local, ops[i]), ops[i].x) << "lead " << lead << " op " << i;
    local.finish();
    // The decoder goes on from where the loop left.
    for (; i < ops.size(); ++i) ASSERT_EQ(decode_op(dec, ops[i]), ops[i].x) << "lead " << lead << " op " << i;
    EXPECT_EQ(src.get(), 0x5A) << "lead " << lead;
    EXPECT_FALSE(src.at_end());
  }
}

TEST(RangeCoder, ReciprocalDividesEveryRangeExactly) {
  // The quotient by multiply and shift cannot fall as x grows, so it is exact
  // for every x < 2^24 once it is at every multiple of d and just below it.
  for (uint32_t d = 1; d < detail::kReciprocalTotals; ++d) {
    uint32_t q = 1;
    for (uint32_t x = d; x < (1u << 24); x += d, ++q) {
      if (detail::divide_range(x, d) != q || detail::divide_range(x - 1, d) != q - 1) {
        FAIL() << "x " << x << " d " << d;
      }
    }
    ASSERT_EQ(detail::divide_range(0xFFFFFF, d), 0xFFFFFFu / d) << d;
    ASSERT_EQ(detail::divide_range(0, d), 0u) << d;
  }
  for (uint32_t d : {detail::kReciprocalTotals, 40000u, 65535u, 65536u}) {
    EXPECT_EQ(detail::divide_range(0xFFFFFF, d), 0xFFFFFFu / d);
  }
}

// A burst codes its intervals and bits as the encoder does one at a time:
// runs of bursts and single steps, over totals on both sides of the
// reciprocal's limit, with skewed tables for carries through held-back 0xFF
// bytes and wide bit fields for three bytes leaving at once.
TEST(RangeCoder, BurstMatchesStepByStepCoding) {
  std::mt19937 rng(777);
  int carries = 0;
  for (int round = 0; round < 60; ++round) {
    Encoding one, many;
    ReferenceCoder ref;
    const int segments = 1 + round % 5;
    for (int seg = 0; seg < segments; ++seg) {
      // Even segments go through a burst, odd ones through the encoder itself.
      std::vector<Op> ops;
      for (int n = 0; n < 1 + round * 40; ++n) {
        Op op{};
        const uint32_t kind = draw(rng, 4);
        if (kind == 0) {
          op.freq = {1 + draw(rng, 3), (round % 2 == 0 ? 60000 : 12000) + draw(rng, 4000)};
          op.x = draw(rng, 8) == 0 ? 0 : 1;
        } else if (kind < 3) {
          op.freq.resize(1 + draw(rng, 26));
          const uint32_t most = kind == 1 ? 600 : 2500;
          for (auto& f : op.freq) f = 1 + draw(rng, most);
          op.x = draw(rng, static_cast<uint32_t>(op.freq.size()));
        } else {
          op.is_value = true;
          op.bits = static_cast<int>(draw(rng, 25));
          op.total = 1u << op.bits;
          op.x = draw(rng, op.total);
        }
        if (!op.is_value) {
          op.total = 0;
          for (uint32_t f : op.freq) op.total += f;
        }
        ops.push_back(op);
      }
      RangeEncoder::Burst burst(many.enc);
      for (const Op& op : ops) {
        if (op.is_value) {
          one.enc.encode_bits(op.x, static_cast<uint32_t>(op.bits));
          ref.value(op.x, op.total);
        } else {
          one.enc.encode_symbol(op.x, op.freq.data(), op.total);
          ref.symbol(op.x, op.freq, op.total);
        }
        uint32_t cum = 0;
        for (uint32_t k = 0; k < op.x && !op.is_value; ++k) cum += op.freq[k];
        if (seg % 2 == 0) {
          if (op.is_value) {
            burst.encode_bits(op.x, static_cast<uint32_t>(op.bits));
          } else {
            burst.encode_interval(cum, op.freq[op.x], op.total);
          }
        } else if (op.is_value) {
          many.enc.encode_bits(op.x, static_cast<uint32_t>(op.bits));
        } else {
          many.enc.encode_interval(cum, op.freq[op.x], op.total);
        }
      }
      if (seg % 2 == 0) burst.finish();
      ASSERT_EQ(many.enc.low(), one.enc.low()) << "round " << round << " segment " << seg;
      ASSERT_EQ(many.enc.range(), one.enc.range());
      ASSERT_EQ(many.enc.cache(), one.enc.cache());
      ASSERT_EQ(many.enc.pending(), one.enc.pending());
    }
    const Bytes bytes = one.finish();
    ASSERT_EQ(bytes, ref.number) << "round " << round;
    ASSERT_EQ(many.finish(), bytes) << "round " << round;
    carries += ref.carries_through_ff;
  }
  EXPECT_GT(carries, 5);
}

TEST(RangeCoder, FlushReportsWriteError) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  {
    ByteSink sink(full);
    OutputBuffer out(sink);
    RangeEncoder enc(out);
    enc.start();
    // More than one buffer's worth, so a write reaches the stream.
    for (int i = 0; i < 12000; ++i) enc.encode_value(static_cast<uint32_t>(i), 1u << 24);
    enc.flush();
    EXPECT_TRUE(sink.failed());
    EXPECT_EQ(sink.error_number(), ENOSPC);
  }
  std::fclose(full);
}

TEST(RangeCoder, DamagedCodeStaysInsideTables) {
  // code = 0xFFFFFF equals the range: beyond every table's total.
  const Bytes bytes{0x12, 0xFF, 0xFF, 0xFF};
  ByteSource src(bytes.data(), bytes.size());
  RangeDecoder dec(src);
  dec.start();
  const uint32_t table[3] = {5, 6, 7};
  EXPECT_EQ(dec.decode_symbol(table, 3, 18), 2u);
  const uint32_t one[1] = {9};
  EXPECT_EQ(dec.decode_symbol(one, 1, 9), 0u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_LT(dec.decode_symbol(table, 3, 18), 3u);
    dec.decode_value(1000);
    dec.decode_value(0xFFFFFFFFu);  // a total only a damaged header gives
    dec.decode_bits(20);
    EXPECT_GE(dec.range(), 65536u);
  }
  EXPECT_TRUE(src.at_end());  // past the end, 0xFF bytes came in
}

}  // namespace
}  // namespace qep
