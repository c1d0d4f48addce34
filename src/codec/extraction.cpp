// Extraction: reads the header and file table, then each block: its header,
// the sub-blocks' payloads (serial), the inverse sort, the check value and
// the inverse filter of every piece.
#include "bwt/subblock_frame.h"
#include "codec/block_header.h"
#include "codec/memory_plan.h"
#include "entropy/models.h"
#include "entropy/range_coder.h"
#include "format/archive.h"
#include "format/bitstream.h"
#include "format/block_records.h"
#include "format/file_entry.h"
#include "format/params.h"
#include "prep/x86_filter.h"
#include "qep/qep.h"

namespace qep {

namespace {

class SourceInput final : public ByteInput {
 public:
  explicit SourceInput(Source& source) : source_(source) {}
  size_t read(uint8_t* data, size_t n) override { return source_.read(data, n); }

 private:
  Source& source_;
};

ArchiveInfo public_info(const ArchiveParams& p) {
  ArchiveInfo i;
  i.block_size = p.block_size;
  i.skip_preprocessing = p.skip_preprocessing;
  i.analysis = p.analysis;
  i.sub_block_table = p.sub_block_table;
  i.skip_sort = p.skip_sort;
  i.reverse_order = p.reverse_order;
  i.skip_coding = p.skip_coding;
  i.call_filter = p.call_filter;
  i.line_flags = p.line_flags;
  return i;
}

uint32_t get_u32(ByteSource& in) {
  uint32_t v = in.get();
  v |= uint32_t{in.get()} << 8;
  v |= uint32_t{in.get()} << 16;
  v |= uint32_t{in.get()} << 24;
  return v;
}

}  // namespace

struct Reader::Impl {
  SourceInput input;
  ByteSource in;
  BitReader bits{in};
  RangeDecoder coder{in};
  Models models;
  ArchiveParams params;
  FrameOptions frame;
  ArchiveInfo info;
  FileTable files;
  BlockLayout layout;
  BlockState block;
  UnpackingMemory mem;
  enum class Stage { start, header, table } stage = Stage::start;
  bool reserved = false;

  Impl(Source& source, uint32_t verbosity, std::FILE* diag) : input(source), in(&input) {
    frame.verbosity = verbosity;
    frame.diag = diag;
  }

  Result decode_block(Block& out);
};

Reader::Reader(Source& in, uint32_t verbosity, std::FILE* diagnostics)
    : impl_(std::make_unique<Impl>(in, verbosity, diagnostics)) {}

Reader::~Reader() = default;

Result Reader::read_header() {
  Impl& x = *impl_;
  if (x.stage != Impl::Stage::start) return Result::failure(Status::internal, "header read twice");
  for (char c : kMagic) {
    if (x.in.get() != static_cast<uint8_t>(c) || x.in.at_end()) {
      return Result::failure(Status::not_an_archive, "magic");
    }
  }
  x.params = read_archive_header(x.bits);
  if (x.params.block_size > kMaxBlockSize) return Result::failure(Status::corrupt, "block size");
  x.frame.skip_sort = x.params.skip_sort;
  x.frame.skip_coding = x.params.skip_coding;
  x.info = public_info(x.params);
  x.stage = Impl::Stage::header;
  return Result::success();
}

Result Reader::reserve_memory() {
  Impl& x = *impl_;
  if (x.stage == Impl::Stage::start || x.reserved) {
    return Result::failure(Status::internal, "memory before header");
  }
  if (Result r = reserve_unpacking_memory(x.params.block_size, x.block, x.mem); !r.ok()) return r;
  x.reserved = true;
  return Result::success();
}

uint64_t Reader::memory_used() const { return impl_->mem.memory_used; }

Result Reader::read_file_table() {
  Impl& x = *impl_;
  if (x.stage != Impl::Stage::header) return Result::failure(Status::internal, "table before header");
  Result r = qep::read_file_table(x.in, x.files, x.info.total_size);
  // `state` counts down the bytes of each file delivered so far.
  for (FileEntry& f : x.files) f.state = 0;
  x.info.entries.clear();
  x.info.entries.reserve(x.files.size());
  for (const FileEntry& f : x.files) {
    x.info.entries.push_back(Entry{f.name, f.size, f.time1, f.time2});
  }
  if (!r.ok()) return r;
  x.layout = block_layout(x.params, static_cast<uint32_t>(x.files.size()));
  x.stage = Impl::Stage::table;
  return Result::success();
}

const ArchiveInfo& Reader::info() const { return impl_->info; }

Result Reader::Impl::decode_block(Block& out) {
  out.pieces.clear();
  out.check_matches = true;
  out.input_ended = false;
  if (files.empty()) return Result::failure(Status::input_ended, "archive");
  if (Result r = read_block_header(block, files, layout, bits); !r.ok()) return r;

  SubBlockReader reader{in, bits, coder, models};
  uint8_t* column = reinterpret_cast<uint8_t*>(mem.vector.get());
  for (uint32_t k = 0; k < block.sub_block_count; ++k) {
    const BlockInfo& info = block.block_info[k];
    uint8_t* data = block.block_buffer + info.offset;
    DecodedSubBlock sub;
    Result r = read_sub_block(reader, frame, info, data, column, sub);
    if (r.status == Status::input_ended) {
      out.input_ended = true;
    } else if (!r.ok()) {
      return r;
    }
    if (Result u = restore_sub_block(sub, info, mem.vector.get(), data); !u.ok()) return u;
  }
  const uint32_t stored_check = get_u32(in);
  if (in.at_end()) out.input_ended = true;
  out.check_matches = block_check_value(block.block_buffer, block.block_length) == stored_check;

  uint32_t position = 0;
  out.pieces.reserve(block.piece_count);
  for (uint32_t k = 0; k < block.piece_count; ++k) {
    const FileInfo& piece = block.file_info[k];
    FileEntry& e = files[piece.file_index];
    const uint32_t offset = 0u - static_cast<uint32_t>(e.state);
    e.state = static_cast<int32_t>(static_cast<uint32_t>(e.state) - piece.length);
    uint8_t* bytes = block.block_buffer + position;
    // The filter fields lie outside the check value: a filtered piece is
    // checked against what the filter would have made of the restored bytes.
    bool damaged = false;
    if (!params.skip_preprocessing && piece.filter_mode != 0) {
      damaged = !unfilter_calls_checked(piece, bytes, piece.length, offset, e.size);
    }
    out.pieces.push_back(Piece{piece.file_index, offset, piece.length, bytes, damaged});
    position += piece.length;
  }
  return Result::success();
}

Result Reader::read_block(Block& block) {
  Impl& x = *impl_;
  if (x.stage != Impl::Stage::table || !x.reserved) {
    return Result::failure(Status::internal, "block before table and memory");
  }
  return x.decode_block(block);
}

}  // namespace qep
