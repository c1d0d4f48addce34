// Byte-oriented range coder with a 24-bit window.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "format/bitstream.h"

namespace qep {

namespace detail {

// Totals below this divide the range by a multiply and a shift: for
// 2^(l-1) < d <= 2^l and x < 2^24, floor(x * ceil(2^(24+l) / d) / 2^(24+l))
// is floor(x / d), because the multiplier's excess over 2^(24+l) / d is
// below 1, which x * excess / 2^(24+l) < 1 / d keeps short of the next
// multiple. The multipliers are below 2^25; each entry holds its shift
// 24 + l above them.
inline constexpr uint32_t kReciprocalTotals = 1u << 14;
inline constexpr uint32_t kReciprocalBits = 25;
extern const std::array<uint32_t, kReciprocalTotals> kTotalReciprocal;

// range / total for range < 2^24 and 1 <= total <= 65536.
inline uint32_t divide_range(uint32_t range, uint32_t total) {
  if (total < kReciprocalTotals) {
    const uint32_t e = kTotalReciprocal[total];
    return static_cast<uint32_t>((static_cast<uint64_t>(range) * (e & ((1u << kReciprocalBits) - 1))) >>
                                 (e >> kReciprocalBits));
  }
  return range / total;
}

// The shift s in {24, 16, 8, 0}, largest first, for which (range << s) /
// total stays below 2^24. floor(x / T) < 2^24 exactly when x < T * 2^24, so
// the test needs no division; the three tests hold from some point on, so
// their count picks s.
inline uint32_t value_shift(uint32_t range, uint32_t total) {
  const uint64_t t = total;
  return 8 * (static_cast<uint32_t>(range < t) + static_cast<uint32_t>(range < (t << 8)) +
              static_cast<uint32_t>(range < (t << 16)));
}

// A byte moves (out of the encoder, into the decoder) while the range is
// below this.
inline constexpr uint32_t kRenormBelow = 1u << 16;

// The bits by which a range of at least 1 is shifted until it reaches
// kRenormBelow: 0, 8 or 16, without a branch.
inline uint32_t renorm_shift(uint32_t range) {
  return 8 * (static_cast<uint32_t>(range < kRenormBelow) + static_cast<uint32_t>(range < 256));
}

// The interval of an entry with frequency freq and cumulative frequency cum
// below it, out of total: what low grows by, and the new range. Index 0
// (cum 0, the entries being >= 1) owns the remainder, at the bottom.
struct Narrowed {
  uint32_t low_add;
  uint32_t range;
};
inline Narrowed narrow(uint32_t range, uint32_t cum, uint32_t freq, uint32_t total) {
  const uint32_t r = divide_range(range, total);
  const uint32_t m = range - r * total;
  const uint32_t bottom = 0u - static_cast<uint32_t>(cum == 0);
  return {(m + r * cum) & ~bottom, r * freq + (m & bottom)};
}

}  // namespace detail

// The coding functions are inline so that a loop over a local copy keeps the
// coder's state in registers (see encode_distances); assigning the copy back
// hands the state on.
class RangeEncoder {
 public:
  explicit RangeEncoder(OutputBuffer& out) : out_(&out) {}
  void start();
  // Codes index i of table freq (entries 0..), whose entries sum to total.
  // Requires 1 <= total <= 65536 and freq[i] >= 1.
  void encode_symbol(uint32_t i, const uint32_t* freq, uint32_t total) {
    uint32_t cum = 0;
    for (uint32_t k = 0; k < i; ++k) cum += freq[k];
    encode_interval(cum, freq[i], total);
  }
  // The same as encode_symbol for an index whose entry is freq, with cum the
  // sum of the entries below it (0 only for index 0, the entries being >= 1).
  void encode_interval(uint32_t cum, uint32_t freq, uint32_t total) {
    const detail::Narrowed n = detail::narrow(range_, cum, freq, total);
    low_ += n.low_add;
    range_ = n.range;
    if (low_ >= kWindow) carry();
    while (range_ < detail::kRenormBelow) {
      shift_byte((low_ >> 16) & 0xFF);
      range_ <<= 8;
      low_ = (low_ << 8) & kLowMask;
    }
  }
  // Codes value < total, all equally likely; 1 <= total <= 2^24.
  void encode_value(uint32_t value, uint32_t total);
  // The same as encode_value(value, 2^k), without a division; k <= 24.
  void encode_bits(uint32_t value, uint32_t k) {
    const uint32_t s = detail::value_shift(range_, 1u << k);
    encode_scaled(value, s, (static_cast<uint64_t>(range_) << s) >> k);
  }
  // Writes the final bytes into the output buffer; a failed write shows in
  // the buffer's sink.
  void flush();

  class Burst;

  uint32_t low() const { return low_; }
  uint32_t range() const { return range_; }
  uint8_t cache() const { return cache_; }
  uint32_t pending() const { return pending_; }

 private:
  static constexpr uint32_t kWindow = 1u << 24;      // low and range live below this
  static constexpr uint32_t kLowMask = kWindow - 1;


  // Codes value in an interval of `scaled` per value, after shifting by s.
  void encode_scaled(uint32_t value, uint32_t s, uint64_t scaled) {
    const uint64_t v = (static_cast<uint64_t>(low_) << s) + value * scaled;
    if ((v >> (24 + s)) & 1) carry();
    // The s/8 bytes above bit 23 leave the window, most significant first.
    for (uint32_t shift = s + 16; shift >= 24; shift -= 8) {
      shift_byte(static_cast<uint32_t>(v >> shift) & 0xFF);
    }
    low_ = static_cast<uint32_t>(v) & kLowMask;
    range_ = static_cast<uint32_t>(scaled);
  }

  void shift_byte(uint32_t b) {
    if (b == 0xFF) {
      ++pending_;
      return;
    }
    out_->put(cache_);
    for (; pending_ > 0; --pending_) out_->put(0xFF);
    cache_ = static_cast<uint8_t>(b);
  }

  void carry() {
    add_carry();
    low_ &= kLowMask;
  }

  // Adds one just above the window: to the cache, or through the held-back
  // 0xFF bytes, which roll over to 0x00, the last one becoming the cache.
  void add_carry() {
    if (pending_ > 0) {
      out_->put(static_cast<uint8_t>(cache_ + 1));
      for (uint32_t i = 1; i < pending_; ++i) out_->put(0x00);
      cache_ = 0;
      pending_ = 0;
    } else {
      ++cache_;
    }
  }

  // Bytes that left the window, most significant first, after `carries`
  // additions just above them; see Burst.
  void take_bytes(uint64_t bytes, uint32_t count, uint32_t carries);
  // The same for three bytes.
  void take_three(uint32_t bytes, uint32_t carries);

  OutputBuffer* out_;
  uint32_t low_ = 0;
  uint32_t range_ = 0xFFFFFF;
  uint32_t pending_ = 0;
  uint8_t cache_ = 0x12;
};

// Codes a run of symbols exactly as the encoder would, with fewer branches:
// the bytes that leave the window wait above it in a 64-bit low, where a carry
// reaches them by plain addition, and go to the encoder a few at a time. The
// encoder is up to date after finish(), and must not be used before it.
class RangeEncoder::Burst {
 public:
  explicit Burst(RangeEncoder& enc) : enc_(enc), low_(enc.low_), range_(enc.range_) {}

  // As RangeEncoder::encode_interval.
  void encode_interval(uint32_t cum, uint32_t freq, uint32_t total) {
    const detail::Narrowed n = detail::narrow(range_, cum, freq, total);
    low_ += n.low_add;
    range_ = n.range;
    // Up to two bytes leave, while the range is below 2^16.
    const uint32_t shift = detail::renorm_shift(range_);
    range_ <<= shift;
    low_ <<= shift;
    held_ += shift;
    if (held_ >= 24) release_three();
  }

  // As RangeEncoder::encode_bits.
  void encode_bits(uint32_t value, uint32_t k) {
    const uint32_t s = detail::value_shift(range_, 1u << k);
    if (s > 16 && held_ > 0) release();  // three bytes leaving would not fit beside them
    const uint64_t scaled = (static_cast<uint64_t>(range_) << s) >> k;
    low_ = (low_ << s) + value * scaled;
    range_ = static_cast<uint32_t>(scaled);
    held_ += s;
    if (held_ >= 24) release_three();
  }

  void finish() {
    release();
    enc_.low_ = static_cast<uint32_t>(low_);
    enc_.range_ = range_;
  }

 private:
  // The three oldest bytes go once three wait: before a step at most two
  // wait, with any carry above them below bit 42, and a step adds at most two
  // (encode_bits releases first for three), so low stays below 2^58.
  void release_three() {
    const uint32_t above = kWindowBits + held_;
    held_ -= 24;
    enc_.take_three(static_cast<uint32_t>(low_ >> (kWindowBits + held_)) & 0xFFFFFF,
                    static_cast<uint32_t>(low_ >> above));
    low_ &= (uint64_t{1} << (kWindowBits + held_)) - 1;
  }

  void release() {
    enc_.take_bytes(low_ >> kWindowBits, held_ / 8, static_cast<uint32_t>(low_ >> (kWindowBits + held_)));
    low_ &= kLowMask;
    held_ = 0;
  }

  static constexpr uint32_t kWindowBits = 24;
  RangeEncoder& enc_;
  uint64_t low_;  // the window, then held_ bits that left it, then carries
  uint32_t range_;
  uint32_t held_ = 0;
};

class RangeDecoder {
 public:
  explicit RangeDecoder(ByteSource& in) : in_(in) {}
  void start();
  // Returns an index below `count`, the number of table entries (a code beyond
  // the table's total, only on damaged input, gives the last entry).
  uint32_t decode_symbol(const uint32_t* freq, uint32_t count, uint32_t total);
  // May return total or more on damaged input; callers bound it.
  uint32_t decode_value(uint32_t total);
  // The same as decode_value(2^k), with one division fewer; k <= 24.
  uint32_t decode_bits(uint32_t k);

  uint32_t code() const { return code_; }
  uint32_t range() const { return range_; }

  class Local;

 private:
  ByteSource& in_;
  uint32_t code_ = 0;
  uint32_t range_ = 0xFFFFFF;
};

// The decoder for a decoding loop: its state and its place in the input
// live in locals (registers) instead of behind references, the input bytes
// come straight from the source's buffer, and the bytes a step takes in come
// without a branch on how many while enough are at hand. It decodes exactly
// as the decoder would; finish() hands the state back, and the decoder must
// not be used in between.
class RangeDecoder::Local {
 public:
  explicit Local(RangeDecoder& dec) : dec_(dec), code_(dec.code_), range_(dec.range_) { window(); }

  // As RangeDecoder::decode_symbol.
  uint32_t decode_symbol(const uint32_t* freq, uint32_t count, uint32_t total) {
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
    // A byte comes in while the range is below 2^16, two at most (the range
    // is at least 1).
    if (end_ - p_ >= 2) [[likely]] {
      const uint32_t shift = detail::renorm_shift(range_);
      const uint32_t next = uint32_t{p_[0]} << 8 | p_[1];
      code_ = (code_ << shift) | (next >> (16 - shift));
      range_ <<= shift;
      p_ += shift / 8;
    } else {
      while (range_ < detail::kRenormBelow) {
        range_ <<= 8;
        code_ = (code_ << 8) | get();
      }
    }
    return i;
  }

  // As RangeDecoder::decode_bits.
  uint32_t decode_bits(uint32_t k) {
    const uint32_t s = detail::value_shift(range_, 1u << k);
    return decode_scaled(s, (static_cast<uint64_t>(range_) << s) >> k);
  }

  // As RangeDecoder::decode_value.
  uint32_t decode_value(uint32_t total) {
    // Only a damaged header can ask for more; keep the arithmetic defined.
    if (total > kMaxValueTotal) total = kMaxValueTotal;
    const uint32_t s = detail::value_shift(range_, total);
    return decode_scaled(s, (static_cast<uint64_t>(range_) << s) / total);
  }

  void finish() {
    dec_.in_.take(static_cast<size_t>(p_ - start_));
    dec_.code_ = code_;
    dec_.range_ = range_;
  }

 private:
  static constexpr uint32_t kMaxValueTotal = 1u << 24;

  // The s / 8 bytes (s in {0, 8, 16, 24}) in below the code, then the value.
  uint32_t decode_scaled(uint32_t s, uint64_t scaled) {
    uint64_t x = code_;
    if (end_ - p_ >= 3) [[likely]] {
      const uint32_t next = uint32_t{p_[0]} << 16 | uint32_t{p_[1]} << 8 | p_[2];
      x = (x << s) | (next >> (24 - s));
      p_ += s / 8;
    } else {
      for (uint32_t b = 0; b < s; b += 8) x = (x << 8) | get();
    }
    const uint64_t v = x / scaled;
    code_ = static_cast<uint32_t>(x - v * scaled);
    range_ = static_cast<uint32_t>(scaled);
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
  }

  void window() {
    size_t count;
    start_ = p_ = dec_.in_.unread(count);
    end_ = p_ + count;
  }

  uint8_t get() {
    if (p_ != end_) return *p_++;
    return refill();
  }

  // The source's own read, which refills its buffer or reports the end.
  [[gnu::noinline]] uint8_t refill() {
    dec_.in_.take(static_cast<size_t>(p_ - start_));
    const uint8_t b = dec_.in_.get();
    window();
    return b;
  }

  RangeDecoder& dec_;
  uint32_t code_;
  uint32_t range_;
  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* start_;  // of the window, for what finish() takes
};

}  // namespace qep
