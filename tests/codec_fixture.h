// An in-process encoder and decoder pair around one archive byte stream.
#pragma once

#include <memory>
#include <vector>

#include "app/memory_plan.h"
#include "bwt/subblock_frame.h"
#include "entropy/models.h"
#include "entropy/range_coder.h"
#include "format/bitstream.h"
#include "format/block_header.h"

namespace qep::test {

struct Writer {
  Settings settings;
  BlockState block;
  PackingMemory mem;
  std::vector<uint8_t> bytes;
  ByteSink sink{&bytes};
  OutputBuffer out{sink};
  BitWriter bits{out};
  RangeEncoder coder{out};
  Models models;
  std::unique_ptr<SubBlockEncoder> encoder;

  explicit Writer(const Settings& s, uint32_t file_count = 1, uint64_t total = 1u << 30)
      : settings(s) {
    mem = reserve_packing_memory(settings, file_count, total, block, nullptr);
    encoder.reset(new SubBlockEncoder{settings, out, bits, coder, models, mem.sort, mem.work,
                                      block.block_buffer, nullptr});
  }
  void sub_block(const std::vector<uint8_t>& data, uint8_t forward = 1) {
    std::copy(data.begin(), data.end(), block.block_buffer);
    encode_sub_block(*encoder, BlockInfo{0, static_cast<uint32_t>(data.size()), forward});
  }
  const std::vector<uint8_t>& finish() {
    out.drain();
    return bytes;
  }
};

struct Reader {
  Settings settings;
  BlockState block;
  UnpackingMemory mem;
  std::vector<uint8_t> bytes;
  ByteSource in;
  BitReader bits{in};
  RangeDecoder coder{in};
  Models models;
  SubBlockDecoder decoder;

  Reader(const Settings& s, std::vector<uint8_t> data)
      : settings(s),
        mem(reserve_unpacking_memory(settings, block, nullptr)),
        bytes(std::move(data)),
        in(bytes.data(), bytes.size()),
        decoder{settings, in, bits, coder, models, mem.vector.get(), block.block_buffer, nullptr} {}

  SubBlockResult sub_block(uint32_t n, uint8_t forward = 1) {
    return decode_sub_block(decoder, BlockInfo{0, n, forward});
  }
  std::vector<uint8_t> buffer(uint32_t n) const {
    return std::vector<uint8_t>(block.block_buffer, block.block_buffer + n);
  }
};

}  // namespace qep::test
