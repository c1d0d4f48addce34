// The inverse sort on arbitrary columns, against the plain walk of the same
// links. Input: three bytes of primary index, a mode byte, then the column.
// Mode bit 0: forward. Bit 1: the column is stretched past the size where the
// walk is split (each repetition of the input shifted by its number), so that
// columns no sort produced, whose links form several cycles, reach the split
// walk. Bit 2: one count is moved to another byte value (bits 4-7 say which),
// which must be refused. Bit 3: the bytes are not a column but a sub-block,
// sorted first; the inverse sort must give it back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/memory_plan.h"
#include "bwt/block_sort.h"
#include "bwt/unsort.h"

namespace {

// The links and the walk of the inverse sort, one step at a time.
std::vector<uint8_t> plain(const std::vector<uint8_t>& last, const uint32_t counts[256],
                           uint32_t p, bool forward) {
  const uint32_t n = static_cast<uint32_t>(last.size());
  uint32_t cum[256];
  for (uint32_t c = 0, sum = 0; c < 256; sum += counts[c], ++c) cum[c] = sum;
  std::vector<uint32_t> link(n);
  auto visit = [&](uint32_t r) {
    if (forward) {
      link[cum[last[r]]++] = r;
    } else {
      link[r] = cum[last[r]]++;
    }
  };
  visit(p);
  for (uint32_t r = 0; r < n; ++r) {
    if (r != p) visit(r);
  }
  std::vector<uint8_t> out(n);
  uint32_t i = p;
  for (uint32_t j = 0; j < n; ++j) {
    if (forward) {
      i = link[i];
      out[j] = last[i];
    } else {
      out[j] = last[i];
      i = link[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint32_t index = data[0] | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16;
  const uint8_t mode = data[3];
  const uint8_t* column = data + 4;
  const uint32_t m = static_cast<uint32_t>(size - 4);
  const uint32_t n = (mode & 2) != 0 ? (1u << 17) + index % 4096 : m;
  std::vector<uint8_t> last(n);
  for (uint32_t i = 0; i < n; ++i) last[i] = static_cast<uint8_t>(column[i % m] + i / m);
  uint32_t counts[256] = {};
  for (uint8_t b : last) ++counts[b];
  const uint32_t p = index % n;
  const bool forward = (mode & 1) != 0;
  if ((mode & 8) != 0) {
    qep::PackingPlan plan{(n + 2047) / 2048 * 2048, false, false, 1, n};
    qep::BlockState block;
    qep::PackingMemory mem;
    if (!qep::reserve_packing_memory(plan, block, mem).ok()) std::abort();
    std::memcpy(block.block_buffer, last.data(), n);
    const qep::SortResult sorted = qep::block_sort(block.block_buffer, n, forward, true, mem.sort);
    std::vector<uint32_t> vector(n);
    std::memcpy(vector.data(), block.block_buffer, n);
    std::vector<uint8_t> dest(n);
    if (sorted.refused ||
        !qep::unsort(vector.data(), sorted.counts, sorted.primary_index, forward, n, dest.data()) ||
        dest != last) {
      std::abort();
    }
    return 0;
  }
  const bool moved = (mode & 4) != 0 && counts[last[0]] != 0;
  if (moved) {
    --counts[last[0]];
    ++counts[static_cast<uint8_t>(last[0] + 1 + (mode >> 4))];
  }

  std::vector<uint32_t> vector(n);
  std::memcpy(vector.data(), last.data(), n);
  std::vector<uint8_t> dest(n);
  const bool done = qep::unsort(vector.data(), counts, p, forward, n, dest.data());
  if (done == moved) std::abort();  // exact counts are taken, moved ones refused
  if (done && dest != plain(last, counts, p, forward)) std::abort();
  return 0;
}
