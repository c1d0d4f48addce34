// decode_sub_block on arbitrary bytes, for any length and payload settings,
// with the models carried from one input's sub-blocks to the next.
#include <cstdint>
#include <vector>

#include "app/memory_plan.h"
#include "bwt/subblock_frame.h"
#include "entropy/models.h"
#include "entropy/range_coder.h"
#include "format/bitstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  constexpr uint32_t kBlock = 1 << 16;
  static qep::Models carried;
  qep::Settings s;
  s.block_size = kBlock;
  const uint8_t mode = data[0];
  s.skip_sort = mode & 1;
  s.skip_coding = mode & 2;
  const uint8_t forward = (mode & 4) ? 0 : 1;
  const uint32_t n = (data[1] | (uint32_t{data[2]} << 8)) % (kBlock + 1);
  const uint32_t count = 1 + data[3] % 3;  // sub-blocks in a row
  qep::BlockState block;
  qep::UnpackingMemory mem = qep::reserve_unpacking_memory(s, block, nullptr);
  qep::Models fresh;
  qep::Models& models = (mode & 8) ? carried : fresh;
  qep::ByteSource in(data + 4, size - 4);
  qep::BitReader bits(in);
  qep::RangeDecoder coder(in);
  qep::SubBlockDecoder dec{s, in, bits, coder, models, mem.vector.get(), block.block_buffer, nullptr};
  for (uint32_t k = 0; k < count; ++k) {
    if (qep::decode_sub_block(dec, qep::BlockInfo{0, n, forward}) != qep::SubBlockResult::ok) break;
  }
  return 0;
}
