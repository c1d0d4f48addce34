// The archive's own parameters: what the archive header carries, and the
// limits every block obeys.
#pragma once

#include <cstdint>

#include "qep/limits.h"

namespace qep {

// The settings an archive carries in its header; they decide how every block
// is read back, whatever the extracting side was asked for. A flag that the
// header leaves out (they depend on skip_preprocessing and skip_sort) reads
// back as false.
struct ArchiveParams {
  uint32_t block_size = kDefaultBlockSize;  // a multiple of 2048, at most 16 MiB
  bool skip_preprocessing = false;
  bool analysis = false;         // content analysis forced on
  bool sub_block_table = false;  // block headers list sub-block lengths
  bool skip_sort = false;
  bool reverse_order = false;    // sub-blocks sorted on their reversed bytes
  bool skip_coding = false;
  bool call_filter = false;      // pieces of 2048 bytes or more carry filter fields
  bool line_flags = false;       // pieces carry the 2-bit line field
};

}  // namespace qep
