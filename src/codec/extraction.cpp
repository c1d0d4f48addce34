// Extraction: reads the header and file table, then each block: its header,
// the sub-blocks' payloads (serial), the inverse sort, the check value and
// the inverse filter of every piece.
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bwt/subblock_frame.h"
#include "codec/block_header.h"
#include "codec/memory_plan.h"
#include "codec/pipeline.h"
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

// Above this many sub-blocks in one block, the decoding thread restores
// each sub-block as soon as it is read, as a single thread does: what a
// sub-block leaves for a later restore is a kilobyte, and the header alone
// sets their number (a hostile one to millions, three bytes each). Encoders
// make a few per block.
constexpr uint32_t kHeldSubBlocks = 64;

// One block in flight above one thread: its own buffer, vector and tables,
// what the decoder left for the restore, and the block as handed out.
struct ExtractionSlot {
  BlockState block;
  UnpackingMemory mem;
  std::vector<DecodedSubBlock> subs;
  bool restored = false;          // the decoder restored the sub-blocks itself
  std::vector<uint32_t> offsets;  // of each piece in its file
  uint32_t stored_check = 0;
  bool input_ended = false;
  Result result;                  // of the restore, when it failed
  Block out;
};

struct Reader::Impl {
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

  // Above one thread: the decoder thread fills slots in archive order, the
  // workers restore them, read_block hands them out in order.
  uint32_t threads = 1;
  std::vector<std::unique_ptr<ExtractionSlot>> slots;
  std::unique_ptr<OrderedPipeline> pipe;
  std::thread decoder;
  Result ended = Result::success();   // why the decoder stopped
  Result failure = Result::success(); // handed out, and again on every later call
  std::optional<size_t> held;         // the slot the caller's Block points into
  std::exception_ptr thrown;          // by the Source on the decoding thread

  Impl(Source& source, uint32_t verbosity, std::FILE* diag) : in(&source) {
    frame.verbosity = verbosity;
    frame.diag = diag;
  }
  // The decoder is stopped and joined before the pipeline joins its workers.
  ~Impl() {
    if (pipe) pipe->stop();
    if (decoder.joinable()) decoder.join();
  }

  Result decode_block(Block& out);
  Result reserve_slots(uint32_t count);
  Result next_block(Block& out);
  void decode_all();
  Result decode_into(ExtractionSlot& s);
  bool restore_block(ExtractionSlot& s) const;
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

void Reader::set_threads(uint32_t threads) {
  if (!impl_->reserved) impl_->threads = threads == 0 ? 1 : threads;
}

uint32_t Reader::threads() const { return impl_->threads; }

Result Reader::Impl::reserve_slots(uint32_t count) {
  try {
    for (uint32_t i = 0; i < count; ++i) {
      auto s = std::make_unique<ExtractionSlot>();
      if (Result r = reserve_unpacking_memory(params.block_size, s->block, s->mem); !r.ok()) return r;
      s->subs.resize(1);
      s->offsets.resize(s->block.file_info.size());
      s->out.pieces.reserve(s->block.file_info.size());
      slots.push_back(std::move(s));
    }
  } catch (const std::bad_alloc&) {
    return Result::failure(Status::out_of_memory, "vector");
  }
  return Result::success();
}

Result Reader::reserve_memory() {
  Impl& x = *impl_;
  if (x.stage == Impl::Stage::start || x.reserved) {
    return Result::failure(Status::internal, "memory before header");
  }
  // Fewer threads first: the blocks do not depend on them.
  for (; x.threads > 1; --x.threads) {
    if (x.reserve_slots(unpacking_slots(x.threads)).ok()) break;
    x.slots.clear();
  }
  if (x.threads <= 1) {
    if (Result r = reserve_unpacking_memory(x.params.block_size, x.block, x.mem); !r.ok()) return r;
  }
  x.reserved = true;
  return Result::success();
}

uint64_t Reader::memory_used() const {
  const Impl& x = *impl_;
  if (x.slots.empty()) return x.mem.memory_used;
  uint64_t total = 0;
  for (const auto& s : x.slots) total += s->mem.memory_used;
  return total;
}

uint64_t Reader::memory_for(uint32_t block_size, uint32_t threads) {
  return unpacking_memory_for(block_size, threads);
}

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

// The serial part of decode_block: the header, every sub-block's payload
// (the first one's column in the vector, the others' in their own place in
// the buffer, so that none overwrites another's) and the stored check value;
// the pieces' offsets follow the files in archive order.
Result Reader::Impl::decode_into(ExtractionSlot& s) {
  s.input_ended = false;
  s.result = Result::success();
  if (Result r = read_block_header(s.block, files, layout, bits); !r.ok()) return r;
  s.restored = s.block.sub_block_count > kHeldSubBlocks;
  try {
    if (!s.restored && s.subs.size() < s.block.sub_block_count) s.subs.resize(s.block.sub_block_count);
    if (s.offsets.size() < s.block.piece_count) s.offsets.resize(s.block.piece_count);
  } catch (const std::bad_alloc&) {
    return Result::failure(Status::out_of_memory, "block info");
  }
  SubBlockReader reader{in, bits, coder, models};
  uint32_t* vector = s.mem.vector.get();
  DecodedSubBlock at_once;
  for (uint32_t k = 0; k < s.block.sub_block_count; ++k) {
    const BlockInfo& info = s.block.block_info[k];
    uint8_t* data = s.block.block_buffer + info.offset;
    uint8_t* column = k == 0 || s.restored ? reinterpret_cast<uint8_t*>(vector) : data;
    DecodedSubBlock& sub = s.restored ? at_once : s.subs[k];
    Result r = read_sub_block(reader, frame, info, data, column, sub);
    if (r.status == Status::input_ended) {
      s.input_ended = true;
    } else if (!r.ok()) {
      return r;
    }
    if (s.restored) {
      if (Result u = restore_sub_block(sub, info, vector, data); !u.ok()) return u;
    }
  }
  s.stored_check = get_u32(in);
  if (in.at_end()) s.input_ended = true;
  for (uint32_t k = 0; k < s.block.piece_count; ++k) {
    const FileInfo& piece = s.block.file_info[k];
    FileEntry& e = files[piece.file_index];
    s.offsets[k] = 0u - static_cast<uint32_t>(e.state);
    e.state = static_cast<int32_t>(static_cast<uint32_t>(e.state) - piece.length);
  }
  return Result::success();
}

// The rest of decode_block, on a worker: inverse sort, check value, unfilter.
bool Reader::Impl::restore_block(ExtractionSlot& s) const {
  Block& out = s.out;
  out.pieces.clear();
  out.input_ended = s.input_ended;
  uint32_t* vector = s.mem.vector.get();
  for (uint32_t k = 0; !s.restored && k < s.block.sub_block_count; ++k) {
    const BlockInfo& info = s.block.block_info[k];
    const DecodedSubBlock& sub = s.subs[k];
    uint8_t* data = s.block.block_buffer + info.offset;
    if (k > 0 && sub.sorted) std::memcpy(vector, data, info.length);
    if (Result u = restore_sub_block(sub, info, vector, data); !u.ok()) {
      s.result = u;
      return false;
    }
  }
  out.check_matches = block_check_value(s.block.block_buffer, s.block.block_length) == s.stored_check;
  uint32_t position = 0;
  try {
    for (uint32_t k = 0; k < s.block.piece_count; ++k) {
      const FileInfo& piece = s.block.file_info[k];
      const uint32_t offset = s.offsets[k];
      uint8_t* bytes = s.block.block_buffer + position;
      bool damaged = false;
      if (!params.skip_preprocessing && piece.filter_mode != 0) {
        // The file's size is fixed by the table; the decoder changes other fields.
        damaged = !unfilter_calls_checked(piece, bytes, piece.length, offset,
                                          files[piece.file_index].size);
      }
      out.pieces.push_back(Piece{piece.file_index, offset, piece.length, bytes, damaged});
      position += piece.length;
    }
  } catch (const std::bad_alloc&) {
    s.result = Result::failure(Status::out_of_memory, "file info");
    return false;
  }
  return true;
}

void Reader::Impl::decode_all() {
  Result r = Result::success();
  try {
    while (std::optional<size_t> i = pipe->acquire()) {
      r = decode_into(*slots[*i]);
      if (!r.ok()) {
        pipe->discard(*i);
        break;
      }
      pipe->submit(*i);
    }
  } catch (...) {
    thrown = std::current_exception();
    r = Result::failure(Status::internal, "decoding thread");
  }
  ended = r;  // published by close(), read after next() has come back empty
  pipe->close();
}

Result Reader::Impl::next_block(Block& out) {
  if (held) {
    pipe->release(*held);
    held.reset();
  }
  if (!failure.ok()) return failure;
  if (!pipe) {
    pipe = std::make_unique<OrderedPipeline>(slots.size(), threads, [this](size_t i) {
      ExtractionSlot& s = *slots[i];
      try {
        return restore_block(s);
      } catch (...) {
        s.result = Result::failure(Status::internal, "restoring thread");
        return false;
      }
    });
    decoder = std::thread([this] { decode_all(); });
  }
  const std::optional<size_t> i = pipe->next();
  if (!i) {
    failure = ended.ok() ? Result::failure(Status::internal, "decoding thread") : ended;
    // What the Source threw on the decoding thread reaches the caller once.
    if (thrown) std::rethrow_exception(std::exchange(thrown, nullptr));
    return failure;
  }
  held = *i;
  ExtractionSlot& s = *slots[*i];
  if (!s.result.ok()) {
    failure = s.result;
    return failure;
  }
  out.pieces.swap(s.out.pieces);
  out.check_matches = s.out.check_matches;
  out.input_ended = s.out.input_ended;
  return Result::success();
}

Result Reader::read_block(Block& block) {
  Impl& x = *impl_;
  if (x.stage != Impl::Stage::table || !x.reserved) {
    return Result::failure(Status::internal, "block before table and memory");
  }
  if (x.slots.empty()) return x.decode_block(block);
  block.pieces.clear();
  block.check_matches = true;
  block.input_ended = false;
  if (x.files.empty()) return Result::failure(Status::input_ended, "archive");
  return x.next_block(block);
}

}  // namespace qep
