// The block sort with its work bound exposed, for tests and benchmarks that
// drive each of its two paths on purpose. block_sort uses the defaults.
#pragma once

#include <cstdint>

#include "bwt/block_sort.h"

namespace qep {

struct SortControl {
  // Compared key words the comparison sort may spend per byte of the
  // sub-block before the suffix sorter takes over: 0 goes straight to the
  // suffix sorter, UINT32_MAX never leaves the comparison sort.
  uint32_t work_per_byte = 16;
  // Gives up before the bound when the work runs ahead of the rows sorted.
  bool paced = true;
  // Sends sub-blocks whose byte frequencies promise long shared prefixes
  // (below kRepeatsBelowBits bits a byte) straight to the suffix sorter.
  bool by_content = false;
  // Partitions four words a step where the processor can; the result and
  // the work counted are the same either way.
  bool wide_partition = true;
};

struct SortTrace {
  bool fallback = false;  // the suffix sorter produced the order
  uint64_t work = 0;      // key words compared by the comparison sort
};

// What block_sort uses. Beyond kComparisonMax bytes the keys and pointers no
// longer fit the caches and the comparison sort, though it may finish within
// its budget, runs behind the suffix sorter on most inputs. Below it, on
// 2 MiB blocks, the comparison sort is ahead on blocks it finishes in under
// some 2.5 words per byte (compiled code, compressed data) and behind on
// those that need more (source text, documents). The work it spends does not
// tell them apart early enough, but the byte frequencies do, roughly: text
// and other sub-blocks rich in repeats hold fewer than 5.75 bits of order-0
// information per byte, compiled code and packed data more.
constexpr uint32_t kComparisonMax = 8u << 20;
constexpr uint32_t kWorkPerByte = 6;
constexpr double kRepeatsBelowBits = 5.75;
SortControl sort_control_for(uint32_t n);

SortResult block_sort_controlled(uint8_t* data, uint32_t n, bool forward, bool ignore_checks,
                                 const SortArea& area, const SortControl& control,
                                 SortTrace* trace);

}  // namespace qep
