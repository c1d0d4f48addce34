#include "entropy/range_coder.h"

#include <array>

namespace qep {

namespace {

constexpr uint32_t kRenormBelow = 1u << 16;  // a byte leaves while range is below this
constexpr uint32_t kMaxValueTotal = 1u << 24;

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

uint32_t RangeDecoder::decode_symbol(const uint32_t* freq, uint32_t count, uint32_t total) {
  const uint32_t r = range_ / total;
  const uint32_t m = range_ % total;
  uint32_t i = 0;
  uint32_t base = 0;  // r times the cumulative frequency below entry i
  if (code_ >= m) {
    // Smallest i with (code - m) / r below its cumulative frequency, found by
    // comparing products instead of dividing: k <= floor(t / r) exactly when
    // k * r <= t, and r * total <= range keeps every product below 2^24. A
    // code past the total (damaged input) stops at the last entry.
    const uint32_t t = code_ - m;
    uint32_t next = r * freq[0];
    while (i + 1 < count && next <= t) {
      base = next;
      next += r * freq[++i];
    }
  }
  if (i == 0) {
    range_ = r * freq[0] + m;
  } else {
    code_ -= m + base;
    range_ = r * freq[i];
  }
  while (range_ < kRenormBelow) {
    range_ <<= 8;
    code_ = (code_ << 8) | in_.get();
  }
  return i;
}

uint32_t RangeDecoder::decode_value(uint32_t total) {
  // Only a damaged header can ask for more; keep the arithmetic defined.
  if (total > kMaxValueTotal) total = kMaxValueTotal;
  const uint32_t s = value_shift(range_, total);
  return decode_scaled(s, (static_cast<uint64_t>(range_) << s) / total);
}

uint32_t RangeDecoder::decode_bits(uint32_t k) {
  const uint32_t s = value_shift(range_, 1u << k);
  return decode_scaled(s, (static_cast<uint64_t>(range_) << s) >> k);
}

uint32_t RangeDecoder::decode_scaled(uint32_t s, uint64_t scaled) {
  uint64_t x = code_;
  for (uint32_t k = 0; k < s; k += 8) x = (x << 8) | in_.get();
  const uint64_t v = x / scaled;
  code_ = static_cast<uint32_t>(x - v * scaled);
  range_ = static_cast<uint32_t>(scaled);
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

}  // namespace qep
