// Decodes arbitrary bytes as coded sub-blocks: counts, then distances.
// Input: two bytes giving n, one mode byte, then the stream. n is 1..2048
// unless the top bit of the second byte is set, then 32769..65536 (large sizes
// cost the instrumented build much more per input).
// Mode bit 0: a second sub-block follows, decoded with the models the first
// left. Bit 1: the counts are disturbed (bits 2-7 added to one of them), and
// the distances are decoded even though the counts no longer sum to n.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "entropy/counts.h"
#include "entropy/distance_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t word = data[0] | static_cast<uint32_t>(data[1]) << 8;
  const uint32_t n = 1 + ((data[1] & 0x80) != 0 ? word : word & 0x7FF);
  const uint8_t mode = data[2];
  qep::ByteSource src(data + 3, size - 3);
  auto models = std::make_unique<qep::Models>();
  std::vector<uint8_t> out(n);  // exactly n: any write past it is caught

  const int sub_blocks = (mode & 1) != 0 ? 2 : 1;
  for (int b = 0; b < sub_blocks; ++b) {
    qep::RangeDecoder dec(src);
    dec.start();
    uint32_t counts[256];
    qep::decode_counts(dec, n, counts);
    uint64_t total = 0;
    for (uint32_t c : counts) total += c;
    if ((mode & 2) != 0) {
      counts[(mode * 37u) & 255] += mode >> 2;
    } else if (total != n) {
      return 0;
    }
    qep::decode_distances(dec, *models, counts, n, out.data());
  }
  return 0;
}
