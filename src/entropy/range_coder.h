// Byte-oriented range coder with a 24-bit window.
#pragma once

#include <cstdint>

#include "format/bitstream.h"

namespace qep {

class RangeEncoder {
 public:
  explicit RangeEncoder(OutputBuffer& out) : out_(out) {}
  void start();
  // Codes index i of table freq (entries 0..), whose entries sum to total.
  // Requires 1 <= total <= 65536 and freq[i] >= 1.
  void encode_symbol(uint32_t i, const uint32_t* freq, uint32_t total);
  // Codes value < total, all equally likely; 1 <= total <= 2^24.
  void encode_value(uint32_t value, uint32_t total);
  // The same as encode_value(value, 2^k), without a division; k <= 24.
  void encode_bits(uint32_t value, uint32_t k);
  // Writes the final bytes into the output buffer; a failed write shows in
  // the buffer's sink.
  void flush();

  uint32_t low() const { return low_; }
  uint32_t range() const { return range_; }
  uint8_t cache() const { return cache_; }
  uint32_t pending() const { return pending_; }

 private:
  // Codes value in an interval of `scaled` per value, after shifting by s.
  void encode_scaled(uint32_t value, uint32_t s, uint64_t scaled);
  void shift_byte(uint32_t b);
  void carry();
  OutputBuffer& out_;
  uint32_t low_ = 0;
  uint32_t range_ = 0xFFFFFF;
  uint32_t pending_ = 0;
  uint8_t cache_ = 0x12;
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

 private:
  uint32_t decode_scaled(uint32_t s, uint64_t scaled);
  ByteSource& in_;
  uint32_t code_ = 0;
  uint32_t range_ = 0xFFFFFF;
};

}  // namespace qep
