// An in-process encoder and decoder pair around one archive byte stream,
// driving the codec's stages directly.
#pragma once

#include <memory>
#include <vector>

#include "bwt/subblock_frame.h"
#include "codec/block_header.h"
#include "codec/creation.h"
#include "codec/memory_plan.h"
#include "entropy/models.h"
#include "entropy/range_coder.h"
#include "format/bitstream.h"

namespace qep::test {

// The layout of the archive the options make; the reader takes the same one
// from the header.
inline BlockLayout layout_of(const CreateOptions& o, uint32_t file_count) {
  // The options are settled here just as in the Writer constructor, so the layout and the coding
  // stages rest on the same parameters.
  return block_layout(settle_options(o).params, file_count);
}

// Coded output passes from `bits` and `coder` through the shared `out` and `sink` into `bytes`.
// Members are initialised in declaration order, so each must stay below the one it is built from.
struct Writer {
  CreateOptions options;
  SettledOptions settled;
  BlockState block;
  PackingMemory mem;
  std::vector<uint8_t> bytes;
  ByteSink sink{&bytes};
  OutputBuffer out{sink};
  BitWriter bits{out};
  RangeEncoder coder{out};
  Models models;

  explicit Writer(const CreateOptions& o, uint32_t file_count = 1, uint64_t total = 1u << 30)
      : options(o), settled(settle_options(o)) {
    PackingPlan plan{settled.params.block_size, settled.analysis_off, false, file_count, total};
    if (!reserve_packing_memory(plan, block, mem).ok()) throw std::bad_alloc();
  }
  // Sorts, transforms and codes one sub-block of `data`.
  void sub_block(const std::vector<uint8_t>& data, uint8_t forward = 1) {
    // The data goes to the start of the block buffer with no length check here, so it must fit the
    // reserved block.
    std::copy(data.begin(), data.end(), block.block_buffer);
    const BlockInfo info{0, static_cast<uint32_t>(data.size()), forward};
    PreparedSubBlock sub;
    if (!sort_sub_block(settled.frame, block.block_buffer, info, mem.sort, sub).ok()) {
      throw std::logic_error("sort area");
    }
    // Sorting comes first because it fills `sub`, which this step and the write below then take
    // up.
    transform_sub_block(settled.frame, block.block_buffer, info, mem.work + 257, sub);
    SubBlockWriter w{out, bits, coder, models};
    write_sub_block(w, settled.frame, block.block_buffer, info, sub);
  }
  // The block formed in `block`: its header and sub-blocks (no check value).
  void code(FileTable& files, const BlockLayout& layout) {
    // The header goes out before any sub-block, the order in which Reader::block_of takes them
    // back.
    if (!write_block_header(block, files, layout, bits).ok()) throw std::logic_error("header");
    SubBlockWriter w{out, bits, coder, models};
    for (uint32_t k = 0; k < block.sub_block_count; ++k) {
      const BlockInfo& info = block.block_info[k];
      uint8_t* data = block.block_buffer + info.offset;
      PreparedSubBlock sub;
      if (!sort_sub_block(settled.frame, data, info, mem.sort, sub).ok()) {
        throw std::logic_error("sort area");
      }
      transform_sub_block(settled.frame, data, info, mem.work + 257, sub);
      write_sub_block(w, settled.frame, data, info, sub);
    }
  }
  // Call this after the last sub-block: draining `out` brings `bytes` up to date. The reference is
  // to the member, so it lives only as long as the Writer.
  const std::vector<uint8_t>& finish() {
    out.drain();
    return bytes;
  }
};

enum class SubBlockResult { ok, input_ended, corrupt };
enum class BlockReadResult { block_read, no_block, corrupt };

// Owns the archive bytes that `in` reads, so `bytes` must be declared before `in` and stay
// unchanged while reading goes on.
struct Reader {
  FrameOptions frame;
  BlockState block;
  UnpackingMemory mem;
  std::vector<uint8_t> bytes;
  ByteSource in;
  BitReader bits{in};
  RangeDecoder coder{in};
  Models models;

  // `in` takes its pointer and size from the member `bytes`, since the parameter `data` has
  // already been moved from.
  Reader(const CreateOptions& o, std::vector<uint8_t> data)
      : frame(settle_options(o).frame), bytes(std::move(data)), in(bytes.data(), bytes.size()) {
    if (!reserve_unpacking_memory(o.block_size, block, mem).ok()) throw std::bad_alloc();
  }

  SubBlockResult sub_block(const BlockInfo& info) {
    SubBlockReader r{in, bits, coder, models};
    DecodedSubBlock sub;
    uint8_t* data = block.block_buffer + info.offset;
    Result res = read_sub_block(r, frame, info, data, reinterpret_cast<uint8_t*>(mem.vector.get()),
                                sub);
    // Restoring runs only after a successful read, so `res` keeps the first failure. Both steps
    // use `mem.vector`, the read through a byte pointer.
    if (res.ok()) res = restore_sub_block(sub, info, mem.vector.get(), data);
    if (res.status == Status::input_ended) return SubBlockResult::input_ended;
    return res.ok() ? SubBlockResult::ok : SubBlockResult::corrupt;
  }
  // Offset 0 matches where Writer::sub_block puts its data, so after sub_block(500) the result is
  // buffer(500).
  SubBlockResult sub_block(uint32_t n, uint8_t forward = 1) {
    return sub_block(BlockInfo{0, n, forward});
  }
  // A block header and its sub-blocks (without the check value).
  BlockReadResult block_of(FileTable& files, const BlockLayout& layout) {
    const Result r = read_block_header(block, files, layout, bits);
    // Input that ends within the header counts as no further block, not as damage.
    if (r.status == Status::input_ended) return BlockReadResult::no_block;
    if (!r.ok()) return BlockReadResult::corrupt;
    for (uint32_t k = 0; k < block.sub_block_count; ++k) {
      if (sub_block(block.block_info[k]) == SubBlockResult::corrupt) return BlockReadResult::corrupt;
    }
    return BlockReadResult::block_read;
  }
  // Returns a copy, which later decoding into the block buffer leaves alone; n must not exceed
  // that buffer.
  std::vector<uint8_t> buffer(uint32_t n) const {
    return std::vector<uint8_t>(block.block_buffer, block.block_buffer + n);
  }
};

}  // namespace qep::test
