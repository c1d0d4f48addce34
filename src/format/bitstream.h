// Byte and bit streams of an archive: the output buffer that collects the
// archive being written, the buffered input it is read back from, and the
// least-significant-bit-first bit writer and reader on top of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "qep/io.h"

namespace qep {

// Number of significant bits of v (0 for 0, 1 for 1, 2 for 2..3, ...).
uint32_t bit_length(uint32_t v);

// Archive bytes from and to the caller's own channels (qep/io.h).
using ByteOutput = Sink;
using ByteInput = Source;

// Where archive bytes go: a stdio stream, a vector or a caller's ByteOutput.
// Records whether any write has failed (short write or stream error).
class ByteSink {
 public:
  explicit ByteSink(std::FILE* file) : file_(file) {}
  explicit ByteSink(std::vector<uint8_t>* memory) : memory_(memory) {}
  explicit ByteSink(ByteOutput* output) : output_(output) {}
  void write(const uint8_t* data, size_t n);
  // True once a write has failed or the stream reports an error.
  bool failed() const;
  // errno of the first failure (0 if unknown).
  int error_number() const { return error_number_; }

 private:
  std::FILE* file_ = nullptr;
  std::vector<uint8_t>* memory_ = nullptr;
  ByteOutput* output_ = nullptr;
  bool failed_ = false;
  int error_number_ = 0;
};

// Collects the archive in 32 KiB and writes it to the sink in whole pieces.
class OutputBuffer {
 public:
  static constexpr uint32_t capacity = 32768;
  explicit OutputBuffer(ByteSink& sink) : sink_(sink), data_(new uint8_t[capacity]) {}

  void put(uint8_t byte) {
    data_[fill_++] = byte;
    if (fill_ == capacity) flush_full();
  }
  void put_u32(uint32_t v) {
    put(static_cast<uint8_t>(v));
    put(static_cast<uint8_t>(v >> 8));
    put(static_cast<uint8_t>(v >> 16));
    put(static_cast<uint8_t>(v >> 24));
  }
  // Writes what is held, if anything, in one write.
  void drain();
  // Drains, then writes n bytes straight to the sink in one write.
  void write_direct(const uint8_t* data, size_t n);
  uint32_t fill() const { return fill_; }
  ByteSink& sink() { return sink_; }

 private:
  void flush_full();
  ByteSink& sink_;
  std::unique_ptr<uint8_t[]> data_;
  uint32_t fill_ = 0;
};

// Buffered archive input from a stdio stream, from memory or from a caller's
// ByteInput. A byte read at the end counts as 255 and sets the end-of-input
// state (which stays set); a failed read counts as the end.
class ByteSource {
 public:
  explicit ByteSource(std::FILE* file);
  explicit ByteSource(ByteInput* input);
  ByteSource(const uint8_t* data, size_t n);

  uint8_t get() {
    if (pos_ < end_) return buf_[pos_++];
    return refill_get();
  }
  // Reads up to n bytes into dst; returns the number read. A short read sets
  // the end-of-input state.
  size_t read(uint8_t* dst, size_t n);
  bool at_end() const { return at_end_; }

  // For a reader that keeps its place in registers: the bytes at hand and
  // not yet read, then taking the first k of them as read.
  const uint8_t* unread(size_t& count) const {
    count = end_ - pos_;
    return buf_ + pos_;
  }
  void take(size_t k) { pos_ += k; }

 private:
  uint8_t refill_get();
  bool refill();
  size_t read_through(uint8_t* dst, size_t n);
  std::FILE* file_ = nullptr;
  ByteInput* input_ = nullptr;
  std::unique_ptr<uint8_t[]> own_;
  const uint8_t* buf_ = nullptr;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
};

// Packs fields least significant bit first. Emits while more than 8 bits are
// pending, so a full byte may stay pending until the next field or finish().
class BitWriter {
 public:
  explicit BitWriter(OutputBuffer& out) : out_(out) {}
  // value must fit in width bits (width 0..25).
  void put_bits(uint32_t value, uint32_t width) {
    bits_ |= static_cast<uint64_t>(value) << count_;
    count_ += width;
    while (count_ > 8) {
      out_.put(static_cast<uint8_t>(bits_));
      bits_ >>= 8;
      count_ -= 8;
    }
  }
  // Pads the pending bits with zeros to a whole byte.
  void finish() {
    if (count_ != 0) out_.put(static_cast<uint8_t>(bits_));
    bits_ = 0;
    count_ = 0;
  }
  uint32_t pending() const { return count_; }

 private:
  OutputBuffer& out_;
  uint64_t bits_ = 0;
  uint32_t count_ = 0;
};

// Reads fields written by BitWriter, one byte at a time and never ahead.
class BitReader {
 public:
  explicit BitReader(ByteSource& in) : in_(in) {}
  // width 1..25 (0 returns 0 and reads nothing).
  uint32_t get_bits(uint32_t width) {
    if (width == 0) return 0;
    while (count_ < width) {
      window_ = (window_ >> 8) | (static_cast<uint32_t>(in_.get()) << 24);
      count_ += 8;
    }
    uint32_t v = (window_ >> (32 - count_)) & ((1u << width) - 1);
    count_ -= width;
    return v;
  }
  // Drops the unread bits of the current byte.
  void reset() {
    window_ = 0;
    count_ = 0;
  }
  bool at_end() const { return in_.at_end(); }
  ByteSource& source() { return in_; }

 private:
  ByteSource& in_;
  uint32_t window_ = 0;
  uint32_t count_ = 0;
};

}  // namespace qep
