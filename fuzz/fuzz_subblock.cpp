// The sub-block decoding and inverse-sort stages on arbitrary bytes, for any
// length and payload settings, with the models carried from one input's
// sub-blocks to the next.
#include <cstdint>
#include <vector>

#include "bwt/subblock_frame.h"
#include "codec/memory_plan.h"
#include "entropy/models.h"
#include "entropy/range_coder.h"
#include "format/bitstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  constexpr uint32_t kBlock = 1 << 16;
  static qep::Models carried;
  qep::FrameOptions frame;
  const uint8_t mode = data[0];
  frame.skip_sort = mode & 1;
  frame.skip_coding = mode & 2;
  const uint8_t forward = (mode & 4) ? 0 : 1;
  const uint32_t n = (data[1] | (uint32_t{data[2]} << 8)) % (kBlock + 1);
  const uint32_t count = 1 + data[3] % 3;  // sub-blocks in a row
  qep::BlockState block;
  qep::UnpackingMemory mem;
  if (!qep::reserve_unpacking_memory(kBlock, block, mem).ok()) return 0;
  qep::Models fresh;
  qep::Models& models = (mode & 8) ? carried : fresh;
  qep::ByteSource in(data + 4, size - 4);
  qep::BitReader bits(in);
  qep::RangeDecoder coder(in);
  qep::SubBlockReader reader{in, bits, coder, models};
  const qep::BlockInfo info{0, n, forward};
  for (uint32_t k = 0; k < count; ++k) {
    qep::DecodedSubBlock sub;
    if (!qep::read_sub_block(reader, frame, info, block.block_buffer,
                             reinterpret_cast<uint8_t*>(mem.vector.get()), sub)
             .ok()) {
      break;
    }
    if (!qep::restore_sub_block(sub, info, mem.vector.get(), block.block_buffer).ok()) break;
  }
  return 0;
}
