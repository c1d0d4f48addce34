// The creation's decisions that fix archive bytes, in one place: how the
// switches settle into the archive's parameters, and how a formed block is
// coded.
#pragma once

#include "bwt/subblock_frame.h"
#include "codec/block_header.h"
#include "codec/memory_plan.h"
#include "codec/piece_prep.h"
#include "entropy/models.h"
#include "entropy/range_coder.h"
#include "format/bitstream.h"
#include "format/params.h"
#include "qep/qep.h"

namespace qep {

// A member left automatic follows its master; the header carries the settled values.
struct SettledOptions {
  ArchiveParams params;
  PrepOptions prep;
  FrameOptions frame;
  bool analysis_off = false;  // the area needs no room for analysis growth
};

SettledOptions settle_options(const CreateOptions& options);

// The coder state that runs through the whole archive, in archive order.
struct BlockWriter {
  OutputBuffer& out;
  BitWriter& bits;
  RangeEncoder& coder;
  Models& models;
};

// Codes the formed block in `block`: its header, every sub-block (sorted in
// the area, coded in order) and its check value. Lowers the files' `remaining`.
Result code_block(BlockState& block, FileTable& files, const SettledOptions& options,
                  const PackingMemory& mem, BlockWriter& w);

}  // namespace qep
