// Forward block sort (Burrows-Wheeler) of one sub-block, in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qep {

// The sort's working memory, carved from the creation run's one area.
// `work` starts the area; the keys (n + 1 words) and the suffix pointers
// (n words) must end at or before `buckets`, which has 65538 words.
// The sub-block's bytes may themselves lie inside the area between the two
// (the block buffer follows the pointer room), and the sort copes with that.
struct SortArea {
  uint32_t* work = nullptr;
  size_t work_bytes = 0;  // bytes from `work` to `buckets`
  uint32_t* buckets = nullptr;
};

// What the caller reports when the area was too small: a planning bug, never
// a property of the data.
inline constexpr const char* kSortAreaTooSmall = "memory distribution error, please report me about";

struct [[nodiscard]] SortResult {
  bool area_too_small = false;  // nothing sorted (n above 2^24 counts as well)
  bool refused = false;        // the bytes look random; nothing was changed
  uint32_t primary_index = 0;  // row of the whole sequence
  uint32_t counts[256] = {};   // occurrences of each byte value
};

// Sorts the n bytes at `data` (1 <= n <= 2^24), or their reverse when
// `forward` is false, and replaces them by the last column. Without
// `ignore_checks` a sub-block whose byte statistics are near uniform is refused.
SortResult block_sort(uint8_t* data, uint32_t n, bool forward, bool ignore_checks,
                      const SortArea& area);

}  // namespace qep
