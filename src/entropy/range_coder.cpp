#include "entropy/range_coder.h"

#include <array>

namespace qep {

namespace {

using detail::value_shift;

}  // namespace

namespace detail {

// Multiplier and shift for each total the reciprocal covers (entry 0 unused).
constexpr std::array<uint32_t, kReciprocalTotals> make_reciprocals() {
  std::array<uint32_t, kReciprocalTotals> table{};
  for (uint32_t d = 1; d < kReciprocalTotals; ++d) {
    const uint32_t shift = 24 + static_cast<uint32_t>(std::bit_width(d - 1));
    const uint64_t m = ((uint64_t{1} << shift) + d - 1) / d;
    if (m >> kReciprocalBits) throw "multiplier too wide";  // stops the compilation
    table[d] = static_cast<uint32_t>(m) | (shift << kReciprocalBits);
  }
  return table;
}

constexpr std::array<uint32_t, kReciprocalTotals> kTotalReciprocal = make_reciprocals();

}  // namespace detail

void RangeEncoder::start() {
  low_ = 0;
  range_ = 0xFFFFFF;
  pending_ = 0;
  cache_ = 0x12;
}

void RangeEncoder::encode_value(uint32_t value, uint32_t total) {
  const uint32_t s = value_shift(range_, total);
  encode_scaled(value, s, (static_cast<uint64_t>(range_) << s) / total);
}

void RangeEncoder::take_bytes(uint64_t bytes, uint32_t count, uint32_t carries) {
  for (; carries > 0; --carries) add_carry();
  for (uint32_t b = count; b-- > 0;) shift_byte(static_cast<uint32_t>(bytes >> (8 * b)) & 0xFF);
}

void RangeEncoder::take_three(uint32_t bytes, uint32_t carries) {
  // Nearly always nothing is held back, nothing carries and no byte is 0xFF:
  // then the cache goes out, two bytes follow and the third is the new cache.
  const uint32_t b2 = bytes >> 16, b1 = (bytes >> 8) & 0xFF, b0 = bytes & 0xFF;
  if ((carries | pending_) == 0 && b2 != 0xFF && b1 != 0xFF && b0 != 0xFF) {
    out_->put(cache_);
    out_->put(static_cast<uint8_t>(b2));
    out_->put(static_cast<uint8_t>(b1));
    cache_ = static_cast<uint8_t>(b0);
    return;
  }
  take_bytes(bytes, 3, carries);
}

void RangeEncoder::flush() {
  out_->put(cache_);
  for (; pending_ > 0; --pending_) out_->put(0xFF);
  out_->put(static_cast<uint8_t>(low_ >> 16));
  out_->put(static_cast<uint8_t>(low_ >> 8));
  out_->put(static_cast<uint8_t>(low_));
}

void RangeDecoder::start() {
  in_.get();  // the encoder's first cache byte
  code_ = static_cast<uint32_t>(in_.get()) << 16;
  code_ |= static_cast<uint32_t>(in_.get()) << 8;
  code_ |= in_.get();
  range_ = 0xFFFFFF;
}

// One code path with the loops: each call is a decoding loop of one step.
uint32_t RangeDecoder::decode_symbol(const uint32_t* freq, uint32_t count, uint32_t total) {
  Local local(*this);
  const uint32_t i = local.decode_symbol(freq, count, total);
  local.finish();
  return i;
}

uint32_t RangeDecoder::decode_value(uint32_t total) {
  Local local(*this);
  const uint32_t v = local.decode_value(total);
  local.finish();
  return v;
}

uint32_t RangeDecoder::decode_bits(uint32_t k) {
  Local local(*this);
  const uint32_t v = local.decode_bits(k);
  local.finish();
  return v;
}

}  // namespace qep
