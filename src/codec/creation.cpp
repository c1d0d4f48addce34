// Creation: settles the archive's parameters, forms blocks from the files,
// prepares, sorts and codes them.
#include "codec/creation.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "codec/pipeline.h"
#include "entropy/distance_coding.h"
#include "format/archive.h"
#include "format/bitstream.h"
#include "format/block_records.h"
#include "format/file_entry.h"
#include "format/params.h"
#include "qep/qep.h"

namespace qep {

uint64_t settle_block_size(uint64_t requested, uint64_t total_size, size_t file_count) {
  uint64_t size = requested;
  if (file_count > 0 && total_size + 1 < size) size = total_size;
  return (size + kBlockGranule - 1) / kBlockGranule * kBlockGranule;
}

SettledOptions settle_options(const CreateOptions& o) {
  TriState call_filter = o.call_filter;
  TriState line = o.analysis_xl;
  if (call_filter == TriState::automatic && o.subblock_table != TriState::on) {
    call_filter = TriState::off;
  }
  if (line == TriState::automatic && o.analysis != TriState::on) line = TriState::off;

  SettledOptions s;
  ArchiveParams& p = s.params;
  p.block_size = o.block_size;
  p.skip_preprocessing = o.skip_preprocessing;
  p.analysis = o.analysis == TriState::on;
  p.sub_block_table = o.subblock_table == TriState::on;
  p.skip_sort = o.skip_sort;
  p.reverse_order = o.reverse_order;
  p.skip_coding = o.skip_coding;
  p.call_filter = call_filter != TriState::off;
  p.line_flags = line != TriState::off;

  s.prep.skip = o.skip_preprocessing;
  for (TriState t : {o.analysis, o.analysis_xr, o.analysis_xc, o.analysis_xo, o.analysis_xt, line}) {
    if (t == TriState::on) s.prep.analyse = true;
  }
  s.prep.filter = call_filter != TriState::off;
  s.prep.choice = call_filter == TriState::on    ? FilterChoice::every_file
                  : call_filter == TriState::off ? FilterChoice::no_file
                                                 : FilterChoice::automatic;
  s.frame.skip_sort = o.skip_sort;
  s.frame.skip_coding = o.skip_coding;
  s.frame.ignore_checks = o.ignore_checks;
  s.frame.verbosity = o.verbosity;
  s.frame.diag = o.diagnostics;
  s.analysis_off = o.analysis == TriState::off;
  return s;
}

Result code_block(BlockState& block, FileTable& files, const SettledOptions& o,
                  const PackingMemory& mem, BlockWriter& w) {
  const uint32_t check = block_check_value(block.block_buffer, block.block_length);
  const BlockLayout layout = block_layout(o.params, static_cast<uint32_t>(files.size()));
  if (Result r = write_block_header(block, files, layout, w.bits); !r.ok()) return r;
  SubBlockWriter writer{w.out, w.bits, w.coder, w.models};
  for (uint32_t k = 0; k < block.sub_block_count; ++k) {
    const BlockInfo& info = block.block_info[k];
    uint8_t* data = block.block_buffer + info.offset;
    PreparedSubBlock sub;
    if (Result r = sort_sub_block(o.frame, data, info, mem.sort, sub); !r.ok()) return r;
    // The distances go where the sort's keys were.
    transform_sub_block(o.frame, data, info, mem.work + 257, sub);
    write_sub_block(writer, o.frame, data, info, sub);
  }
  w.out.put_u32(check);
  return Result::success();
}


// A block coded ahead into memory, kept as the calls a serial run makes on
// the archive's buffer: bytes it buffers, and stored sub-blocks it writes
// straight from the block buffer (each of which first drains the buffer).
// Replayed in order, they reach the Sink in the same pieces, so a failing
// Sink accepts the same bytes whatever the number of threads.
class CodedBlock final : public Sink {
 public:
  struct Piece {
    const uint8_t* direct;  // null: bytes[offset, offset + n) of the buffered ones
    size_t offset;
    size_t n;
  };

  void clear() {
    bytes_.clear();
    pieces_.clear();
  }
  // The next write of exactly these bytes is the stored sub-block itself.
  void expect_direct(const uint8_t* data, size_t n) {
    direct_ = data;
    direct_n_ = n;
  }
  // After the sub-block: one of no bytes makes no write, yet it drained the
  // buffer, so it is noted here.
  void end_direct() {
    if (direct_ != nullptr) pieces_.push_back(Piece{direct_, 0, 0});
    direct_ = nullptr;
  }
  bool write(const uint8_t* data, size_t n) override {
    if (data == direct_ && n == direct_n_) {
      pieces_.push_back(Piece{data, 0, n});
      direct_ = nullptr;
      return true;
    }
    if (pieces_.empty() || pieces_.back().direct != nullptr) {
      pieces_.push_back(Piece{nullptr, bytes_.size(), 0});
    }
    bytes_.insert(bytes_.end(), data, data + n);
    pieces_.back().n += n;
    return true;
  }
  void replay(OutputBuffer& out) const {
    for (const Piece& p : pieces_) {
      if (p.direct != nullptr) {
        out.write_direct(p.direct, p.n);
        continue;
      }
      for (size_t i = p.offset; i < p.offset + p.n; ++i) out.put(bytes_[i]);
    }
  }
  void reserve(uint64_t bytes) { bytes_.reserve(bytes); }
  size_t capacity() const { return bytes_.capacity() + pieces_.capacity() * sizeof(Piece); }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<Piece> pieces_;
  const uint8_t* direct_ = nullptr;
  size_t direct_n_ = 0;
};

// One block in flight above one thread: its own area (block buffer, sort
// area, distance slots) and tables, and what the stages leave for the next.
struct CreationSlot {
  BlockState block;
  PackingMemory mem;
  // The block header, written as the block is formed (it lowers the files'
  // `remaining` and lays out the sub-blocks, both in archive order).
  std::vector<uint8_t> header;
  ByteSink header_sink{&header};
  OutputBuffer header_out{header_sink};
  BitWriter header_bits{header_out};
  uint32_t check = 0;
  bool prepared = false;  // the one sub-block is sorted and transformed
  PreparedSubBlock sub;
  Models start;           // the models as the block's coding finds them
  bool coded = false;     // the block is in `out`
  bool last = false;      // no block follows: nothing waits for its models
  CodedBlock coded_block;
  ByteSink coded_sink{&coded_block};
  Result result;          // of the stage that failed, if any
};

struct Creator::Impl {
  CreateOptions options;
  SettledOptions settled;
  FileTable files;
  uint64_t total_size = 0;  // of the files still expected to be read whole
  BlockState block;         // one thread
  PackingMemory mem;
  std::vector<std::unique_ptr<CreationSlot>> slots;  // above one thread
  uint32_t threads = 1;
  bool reserved = false;
  bool written = false;
  bool file_failed = false;

  // Block forming: where the next block starts.
  uint32_t next = 0;   // next file to read
  uint32_t taken = 0;  // bytes of it stored in earlier blocks
  uint64_t stored = 0;

  // Gathers the next block's pieces into the block buffer and prepares them.
  // A file's first piece is read whole when it fits; a file that would not
  // fit starts a new block unless it is large or the rest of the input would
  // fit in one block anyway.
  Result form_block(BlockState& block, FileReader& reader, bool& started_file);

  Result reserve_slots(uint32_t count, uint32_t block_size);
  Result write_serial(BlockWriter& writer, ByteSink& sink, FileReader& reader);
  Result write_parallel(BlockWriter& writer, ByteSink& sink, FileReader& reader);
  // The stages of one block above one thread.
  Result start_block(CreationSlot& s);
  bool prepare_block(CreationSlot& s) const;
  void advance_block_models(CreationSlot& s, Models& models) const;
  Result code_slot(CreationSlot& s, Models& models) const;
};

Result Creator::Impl::form_block(BlockState& block, FileReader& reader, bool& started_file) {
  const uint32_t block_size = settled.params.block_size;
  const uint32_t file_count = static_cast<uint32_t>(files.size());
  block.block_length = 0;
  block.piece_count = 0;
  started_file = false;
  while (next < file_count) {
    if (block.block_length >= block_size && block.block_length != 0) break;
    FileEntry& f = files[next];
    if (taken == 0) {
      if (block.block_length > 0 && uint64_t{block.block_length} + f.size > block_size) {
        if (f.size <= block_size / 2) break;
        if (total_size - stored <= block_size) break;
      }
      started_file = true;
      f.state = 0;
    } else if (f.state != kNotFiltered) {
      f.state = static_cast<int32_t>(0u - taken);
    }
    if (options.verbosity > 5 && options.diagnostics != nullptr) {
      std::fprintf(options.diagnostics, "\nReadFile %u (%s) %u bytes, done %u, bsz %u", next,
                   f.name.c_str(), f.size, taken, block.block_length);
    }
    const bool first_piece = taken == 0;
    if (first_piece && !reader.open(next)) {
      total_size -= f.size;
      file_failed = true;
      ++next;
      continue;
    }
    uint8_t* piece = block.block_buffer + block.block_length;
    const uint32_t rest = f.size - taken;
    const uint32_t space = block_size - block.block_length;
    const bool completes = rest <= space;
    const uint32_t n = completes ? rest : space;
    if (!reader.read(next, piece, n, completes)) {
      total_size -= n;
      file_failed = true;
      ++next;
      taken = 0;
      continue;
    }
    if (first_piece && !is_filter_candidate(settled.prep.choice, piece, n)) f.state = kNotFiltered;
    stored += n;
    if (block.piece_count == block.file_info.size()) {
      if (Result r = grow_file_info(block, file_count); !r.ok()) return r;
    }
    FileInfo& info = block.file_info[block.piece_count];
    prepare_piece(settled.prep, piece, n, info, f, next);
    block.block_length += n;
    ++block.piece_count;
    if (completes) {
      ++next;
      taken = 0;
    } else {
      taken += n;
    }
  }
  return Result::success();
}

Creator::Creator(const CreateOptions& options, std::vector<Entry> entries)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->settled = settle_options(options);
  impl_->files.reserve(entries.size());
  for (Entry& e : entries) {
    FileEntry f;
    f.name = std::move(e.name);
    f.size = e.size;
    f.remaining = e.size;
    f.state = kNotFiltered;
    f.time1 = e.status_time;
    f.time2 = e.modification_time;
    impl_->total_size += f.size;
    impl_->files.push_back(std::move(f));
  }
}

Creator::~Creator() = default;

Result Creator::Impl::reserve_slots(uint32_t count, uint32_t block_size) {
  try {
    for (uint32_t i = 0; i < count; ++i) {
      auto s = std::make_unique<CreationSlot>();
      PackingPlan plan;
      plan.block_size = block_size;
      plan.analysis_off = settled.analysis_off;
      plan.file_count = static_cast<uint32_t>(files.size());
      plan.total_size = total_size;
      if (Result r = reserve_packing_memory(plan, s->block, s->mem); !r.ok()) return r;
      s->header.reserve(kHeaderBytes);
      s->coded_block.reserve(coded_block_bytes(block_size));
      slots.push_back(std::move(s));
    }
  } catch (const std::bad_alloc&) {
    return Result::failure(Status::out_of_memory, "block");
  }
  return Result::success();
}

Result Creator::reserve_memory() {
  Impl& c = *impl_;
  c.slots.clear();
  // Fewer threads first: the archive does not depend on them.
  for (uint32_t t = c.options.threads; t > 1; --t) {
    if (c.reserve_slots(packing_slots(t), c.settled.params.block_size).ok()) {
      c.threads = t;
      c.reserved = true;
      return Result::success();
    }
    c.slots.clear();
  }
  c.threads = 1;
  PackingPlan plan;
  plan.block_size = c.settled.params.block_size;
  plan.analysis_off = c.settled.analysis_off;
  plan.shrink_on_low_memory = c.options.shrink_on_low_memory;
  plan.file_count = static_cast<uint32_t>(c.files.size());
  plan.total_size = c.total_size;
  Result r = reserve_packing_memory(plan, c.block, c.mem);
  c.settled.params.block_size = plan.block_size;
  c.reserved = r.ok();
  return r;
}

uint32_t Creator::block_size() const { return impl_->settled.params.block_size; }
uint32_t Creator::threads() const { return impl_->threads; }
bool Creator::files_failed() const { return impl_->file_failed; }

uint64_t Creator::memory_used() const {
  const Impl& c = *impl_;
  if (c.slots.empty()) return c.mem.memory_used;
  uint64_t total = 0;
  for (const auto& s : c.slots) {
    total += s->mem.memory_used + s->header.capacity() + s->coded_block.capacity();
  }
  return total;
}

uint64_t Creator::memory_for(uint32_t block_size, bool analysis_off, uint32_t threads) {
  return packing_memory_for(block_size, analysis_off, threads);
}

namespace {

Result sink_failure(const ByteSink& sink) {
  return Result::failure(Status::write_failed, "archive",
                         sink.error_number() != 0 ? sink.error_number() : EIO);
}

bool range_coded(const FrameOptions& o, const PreparedSubBlock& sub) {
  return !sub.stored && !o.skip_coding;
}

}  // namespace

Result Creator::write(Sink& out_sink, FileReader& reader) {
  Impl& c = *impl_;
  if (c.written) return Result::failure(Status::internal, "archive written twice");
  c.written = true;
  if (!c.reserved) {
    if (Result r = reserve_memory(); !r.ok()) return r;
  }
  ByteSink sink(&out_sink);
  OutputBuffer out(sink);
  BitWriter bits(out);
  RangeEncoder coder(out);
  Models models;
  BlockWriter writer{out, bits, coder, models};

  for (char ch : kMagic) out.put(static_cast<uint8_t>(ch));
  if (Result r = write_archive_header(bits, c.settled.params); !r.ok()) return r;
  if (Result r = write_file_table(out, c.files); !r.ok()) return r;

  Result r = c.threads > 1 ? c.write_parallel(writer, sink, reader)
                           : c.write_serial(writer, sink, reader);
  if (!r.ok()) return r;
  out.drain();
  if (sink.failed()) return sink_failure(sink);
  return Result::success();
}

Result Creator::Impl::write_serial(BlockWriter& writer, ByteSink& sink, FileReader& reader) {
  const auto file_count = static_cast<uint32_t>(files.size());
  while (true) {
    bool started_file = false;
    if (Result r = form_block(block, reader, started_file); !r.ok()) return r;
    reader.block_formed(started_file);
    if (block.piece_count > 0) {
      if (Result r = code_block(block, files, settled, mem, writer); !r.ok()) return r;
      // Stop at the first block that could not be written.
      if (sink.failed()) return sink_failure(sink);
    }
    if (next >= file_count) break;
  }
  return Result::success();
}

Result Creator::Impl::start_block(CreationSlot& s) {
  s.result = Result::success();
  s.prepared = false;
  s.coded = false;
  s.check = block_check_value(s.block.block_buffer, s.block.block_length);
  const BlockLayout layout = block_layout(settled.params, static_cast<uint32_t>(files.size()));
  s.header.clear();
  try {
    Result r = write_block_header(s.block, files, layout, s.header_bits);
    s.header_out.drain();
    return r;
  } catch (const std::bad_alloc&) {
    return Result::failure(Status::out_of_memory, "file info");
  }
}

bool Creator::Impl::prepare_block(CreationSlot& s) const {
  // A block of several sub-blocks is sorted and coded one sub-block at a
  // time in archive order: the sort of one would overwrite the other's distances.
  if (s.block.sub_block_count != 1) return true;
  const BlockInfo& info = s.block.block_info[0];
  uint8_t* data = s.block.block_buffer + info.offset;
  s.result = sort_sub_block(settled.frame, data, info, s.mem.sort, s.sub);
  if (!s.result.ok()) return false;
  transform_sub_block(settled.frame, data, info, s.mem.work + 257, s.sub);
  s.prepared = true;
  return true;
}

// The serial stage of a prepared block: where its coding starts, and the
// models moved on past it without coding.
void Creator::Impl::advance_block_models(CreationSlot& s, Models& models) const {
  s.start = models;
  const BlockInfo& info = s.block.block_info[0];
  if (!range_coded(settled.frame, s.sub) || info.length == 0) return;
  advance_models(models, s.block.block_buffer + info.offset, s.sub.distances, s.sub.counts,
                 info.length);
}

// Codes the whole block into the slot's own buffer from the given models,
// sorting its sub-blocks first unless they are prepared.
Result Creator::Impl::code_slot(CreationSlot& s, Models& models) const {
  s.coded_block.clear();
  OutputBuffer out(s.coded_sink);
  BitWriter bits(out);
  RangeEncoder coder(out);
  for (uint8_t byte : s.header) out.put(byte);
  SubBlockWriter writer{out, bits, coder, models};
  for (uint32_t k = 0; k < s.block.sub_block_count; ++k) {
    const BlockInfo& info = s.block.block_info[k];
    uint8_t* data = s.block.block_buffer + info.offset;
    if (!s.prepared) {
      if (Result r = sort_sub_block(settled.frame, data, info, s.mem.sort, s.sub); !r.ok()) return r;
      transform_sub_block(settled.frame, data, info, s.mem.work + 257, s.sub);
    }
    const bool direct = !range_coded(settled.frame, s.sub);
    if (direct) s.coded_block.expect_direct(data, info.length);
    write_sub_block(writer, settled.frame, data, info, s.sub);
    if (direct) s.coded_block.end_direct();
  }
  out.put_u32(s.check);
  out.drain();
  s.coded = true;
  return Result::success();
}

// The calling thread forms blocks (the only one to call the FileReader).
// Workers sort and transform them; in archive order each block then takes
// the models as they stand and moves them on without coding, so that its
// coding into its own buffer runs on a worker too. A block of several
// sub-blocks is sorted and coded in that ordered stage instead: the sort of
// one sub-block would overwrite the other's distances. One writing thread
// hands the blocks to the archive in order and is the only one to touch the
// Sink, so the failure it reports is the one a serial run meets first.
Result Creator::Impl::write_parallel(BlockWriter& writer, ByteSink& sink, FileReader& reader) {
  const auto file_count = static_cast<uint32_t>(files.size());
  // A stage's failure stays in the slot's result; the writer reports it.
  // Coding into memory can run out of it, which a serial run cannot.
  auto coding = [this](auto&& body) {
    return [this, body](size_t i) {
      CreationSlot& s = *slots[i];
      try {
        return body(s);
      } catch (const std::bad_alloc&) {
        s.result = Result::failure(Status::out_of_memory, "block");
      } catch (...) {
        s.result = Result::failure(Status::internal, "coding thread");
      }
      return false;
    };
  };
  Models& models = writer.models;
  OrderedPipeline pipe(
      slots.size(), threads,
      [this](size_t i) {
        CreationSlot& s = *slots[i];
        try {
          return prepare_block(s);
        } catch (...) {
          s.result = Result::failure(Status::internal, "sorting thread");
          return false;
        }
      },
      coding(
            [this, &models](CreationSlot& s) {
              // The last block is coded here at once: moving the models on
              // without coding serves only a block that follows.
              if (s.prepared && !s.last) {
                advance_block_models(s, models);
                return true;
              }
              s.result = code_slot(s, models);
              return s.result.ok();
            }),
      coding([this](CreationSlot& s) {
        if (s.coded) return true;
        s.result = code_slot(s, s.start);
        return s.result.ok();
      }));
  Result written = Result::success();
  std::exception_ptr thrown;  // by the Sink, handed on to the caller
  std::thread output([&] {
    try {
      while (std::optional<size_t> i = pipe.next()) {
        CreationSlot& s = *slots[*i];
        Result r = s.result;
        if (r.ok()) {
          s.coded_block.replay(writer.out);
          if (sink.failed()) r = sink_failure(sink);
        }
        pipe.release(*i);
        if (!r.ok()) {
          written = r;
          break;
        }
      }
      // Cut short without a failed block in hand: never leave an archive cut.
      if (written.ok() && pipe.was_cut()) {
        written = Result::failure(Status::internal, "sorting thread");
      }
    } catch (...) {
      thrown = std::current_exception();
      written = Result::failure(Status::internal, "coding thread");
    }
    if (!written.ok()) pipe.stop();
  });
  // On any way out the writer is stopped and joined before the pipeline goes.
  struct Join {
    OrderedPipeline& pipe;
    std::thread& thread;
    ~Join() {
      if (!thread.joinable()) return;
      pipe.stop();
      thread.join();
    }
  } join{pipe, output};

  Result formed = Result::success();
  while (std::optional<size_t> i = pipe.acquire()) {
    CreationSlot& s = *slots[*i];
    bool started_file = false;
    formed = form_block(s.block, reader, started_file);
    s.last = next >= file_count;
    if (formed.ok()) {
      reader.block_formed(started_file);
      if (s.block.piece_count > 0) formed = start_block(s);
    }
    if (formed.ok() && s.block.piece_count > 0) {
      pipe.submit(*i);
    } else {
      pipe.discard(*i);
    }
    if (!formed.ok() || next >= file_count) break;
  }
  pipe.close();
  output.join();
  if (thrown) std::rethrow_exception(thrown);
  if (!written.ok()) return written;
  return formed;
}

}  // namespace qep
