/*
 * Moves archive bytes between buffers and a stdio stream, memory or a caller's channel. Output
 * gathers in OutputBuffer and goes on to ByteSink, which only records a failed write, so callers
 * have to ask failed(). Input is refilled on demand until a read yields nothing; from then on the
 * end state stays set.
 */
#include "format/bitstream.h"

#include <cerrno>
#include <cstring>

namespace qep {

namespace {
struct BitLengthTable {
  uint8_t v[256];
  constexpr BitLengthTable() : v() {
    // Halving drops one bit, so v[5] = v[2] + 1 = 3; v[0] stays 0.
    for (int i = 1; i < 256; ++i) v[i] = static_cast<uint8_t>(v[i / 2] + 1);
  }
};
constexpr BitLengthTable kBitLength;
constexpr size_t kInputChunk = 65536;
}  // namespace

// Whole bytes are shifted off before the look-up: 2048 becomes 8 after one shift, giving 8 + 4 =
// 12.
uint32_t bit_length(uint32_t v) {
  uint32_t bits = 0;
  while (v > 255) {
    v >>= 8;
    bits += 8;
  }
  return bits + kBitLength.v[v];
}

void ByteSink::write(const uint8_t* data, size_t n) {
  if (n == 0) return;
  if (memory_ != nullptr) {
    memory_->insert(memory_->end(), data, data + n);
    return;
  }
  if (output_ != nullptr) {
    if (failed_) return;
    // Cleared so that a value left by an earlier call is not reported as this failure's cause.
    errno = 0;
    if (!output_->write(data, n)) {
      failed_ = true;
      error_number_ = errno != 0 ? errno : EIO;
    }
    return;
  }
  errno = 0;
  size_t done = std::fwrite(data, 1, n, file_);
  if (done != n && !failed_) {
    failed_ = true;
    error_number_ = errno != 0 ? errno : EIO;
  }
}

bool ByteSink::failed() const {
  if (failed_) return true;
  return file_ != nullptr && std::ferror(file_) != 0;
}

void OutputBuffer::flush_full() {
  sink_.write(data_.get(), capacity);
  fill_ = 0;
}

void OutputBuffer::drain() {
  if (fill_ != 0) {
    sink_.write(data_.get(), fill_);
    fill_ = 0;
  }
}

void OutputBuffer::write_direct(const uint8_t* data, size_t n) {
  // The bytes already held precede these in the archive, so they must go out first.
  drain();
  sink_.write(data, n);
}

ByteSource::ByteSource(std::FILE* file) : file_(file), own_(new uint8_t[kInputChunk]) {
  buf_ = own_.get();
}

ByteSource::ByteSource(ByteInput* input) : input_(input), own_(new uint8_t[kInputChunk]) {
  buf_ = own_.get();
}

// The bytes are not copied, so they must outlive this object.
ByteSource::ByteSource(const uint8_t* data, size_t n) : buf_(data), end_(n) {}

size_t ByteSource::read_through(uint8_t* dst, size_t n) {
  if (file_ != nullptr) return std::fread(dst, 1, n, file_);
  if (input_ != nullptr) return input_->read(dst, n);
  return 0;
}

bool ByteSource::refill() {
  if (file_ == nullptr && input_ == nullptr) return false;
  size_t got = read_through(own_.get(), kInputChunk);
  pos_ = 0;
  end_ = got;
  return got != 0;
}

uint8_t ByteSource::refill_get() {
  if (!at_end_ && refill()) return buf_[pos_++];
  at_end_ = true;
  return 255;
}

size_t ByteSource::read(uint8_t* dst, size_t n) {
  size_t done = 0;
  size_t held = end_ - pos_;
  if (held > 0) {
    size_t take = held < n ? held : n;
    std::memcpy(dst, buf_ + pos_, take);
    pos_ += take;
    done = take;
  }
  if (done < n && !at_end_) {
    // Large remainders go straight to the destination, not through the buffer.
    done += read_through(dst + done, n - done);
  }
  // With 100 bytes held and 300 wanted, fewer than 200 from the direct read marks the end.
  if (done < n) at_end_ = true;
  return done;
}

}  // namespace qep
