// The frame around one sub-block: stored or sorted, header bits and primary
// index, then the raw or range-coded payload. Each direction is split into
// stages over explicit buffers: the pure ones (sort, distance transform,
// inverse sort) depend on the sub-block alone; the coding ones run in
// archive order, since the models carry from one sub-block to the next.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bwt/block_sort.h"
#include "entropy/distance_transform.h"
#include "entropy/models.h"
#include "entropy/range_coder.h"
#include "format/bitstream.h"
#include "format/block_records.h"
#include "qep/result.h"

namespace qep {

// How the archive codes its sub-blocks (from its header), and the traces.
struct FrameOptions {
  bool skip_sort = false;
  bool skip_coding = false;
  bool ignore_checks = false;  // creation: sort sub-blocks that look random
  uint32_t verbosity = 0;
  std::FILE* diag = nullptr;   // traces, may be null
};

// A sub-block ready to be coded.
struct PreparedSubBlock {
  bool stored = false;         // written as it stands, not sorted
  uint32_t primary_index = 0;
  uint32_t counts[256] = {};
  DistanceArray distances;     // slots valid when the payload is range-coded
};

// Sorting stage (pure): sorts `data` in place (it becomes the last column)
// unless the sub-block is stored, and takes the byte counts. `internal` when
// the area is too small for the sub-block (a planning bug).
Result sort_sub_block(const FrameOptions& options, uint8_t* data, const BlockInfo& info,
                      const SortArea& area, PreparedSubBlock& out);

// Transform stage (pure): the distances of a range-coded payload, in
// `slots` (info.length words); nothing for a raw payload.
void transform_sub_block(const FrameOptions& options, const uint8_t* data, const BlockInfo& info,
                         uint32_t* slots, PreparedSubBlock& sub);

// Coding stage (serial): the frame bits, then the payload.
struct SubBlockWriter {
  OutputBuffer& out;
  BitWriter& bits;
  RangeEncoder& coder;
  Models& models;
};
void write_sub_block(SubBlockWriter& w, const FrameOptions& options, const uint8_t* data,
                     const BlockInfo& info, const PreparedSubBlock& sub);

// A sub-block as the decoding stage leaves it.
struct DecodedSubBlock {
  bool sorted = false;  // the last column waits in `column` for the inverse sort
  uint32_t primary_index = 0;
  uint32_t counts[256] = {};
};

// Decoding stage (serial): reads the frame bits and the payload. A plain
// payload lands in `data`, a sorted one's last column in `column` (n bytes,
// typically the start of the inverse sort's vector). `input_ended`: the
// archive ended inside the sub-block (what was read is in place); `corrupt`:
// the primary index or the counts cannot come from an encoder.
struct SubBlockReader {
  ByteSource& in;
  BitReader& bits;
  RangeDecoder& coder;
  Models& models;
};
Result read_sub_block(SubBlockReader& r, const FrameOptions& options, const BlockInfo& info,
                      uint8_t* data, uint8_t* column, DecodedSubBlock& out);

// Inverse sort stage (pure): rebuilds the sub-block into `data` from the last
// column at the start of `vector` (room for n words). `corrupt` when the
// column cannot come from a sort; nothing outside `vector` and `data` is written.
Result restore_sub_block(const DecodedSubBlock& sub, const BlockInfo& info, uint32_t* vector,
                         uint8_t* data);

}  // namespace qep
