// The frame around one sub-block: stored or sorted, header bits and primary
// index, then the raw or range-coded payload.
#pragma once

#include <cstdint>
#include <cstdio>

#include "app/settings.h"
#include "bwt/block_sort.h"
#include "entropy/models.h"
#include "entropy/range_coder.h"
#include "format/bitstream.h"
#include "format/block_records.h"

namespace qep {

struct SubBlockEncoder {
  const Settings& settings;  // skip_sort, skip_coding, ignore_checks, verbosity
  OutputBuffer& out;
  BitWriter& bits;
  RangeEncoder& coder;
  Models& models;
  SortArea sort_area;
  uint32_t* work;        // coder work area: 4 * (n + 257) bytes at least
  uint8_t* block_buffer;
  std::FILE* diag;       // diagnostics (stderr), may be null
};

// Writes one sub-block. May leave the sorted bytes in the block buffer.
// Throws ArchiveWriteError when the archive could not be written.
void encode_sub_block(SubBlockEncoder& enc, const BlockInfo& info);

struct SubBlockDecoder {
  const Settings& settings;  // skip_sort, skip_coding from the archive header
  ByteSource& in;
  BitReader& bits;
  RangeDecoder& coder;
  Models& models;
  uint32_t* vector;      // room for n words
  uint8_t* block_buffer;
  std::FILE* diag;
};

enum class SubBlockResult { ok, input_ended, corrupt };

// Reads one sub-block back into the block buffer. `corrupt`: the sub-block
// cannot have been written by an encoder (primary index, counts); nothing is
// printed here. `input_ended`: the archive ended inside it.
SubBlockResult decode_sub_block(SubBlockDecoder& dec, const BlockInfo& info);

}  // namespace qep
