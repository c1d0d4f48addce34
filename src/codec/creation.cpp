// Creation: settles the archive's parameters, forms blocks from the files,
// prepares, sorts and codes them.
#include "codec/creation.h"

#include <cerrno>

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

namespace {

class SinkOutput final : public ByteOutput {
 public:
  explicit SinkOutput(Sink& sink) : sink_(sink) {}
  bool write(const uint8_t* data, size_t n) override { return sink_.write(data, n); }

 private:
  Sink& sink_;
};

}  // namespace

struct Creator::Impl {
  CreateOptions options;
  SettledOptions settled;
  FileTable files;
  uint64_t total_size = 0;  // of the files still expected to be read whole
  BlockState block;
  PackingMemory mem;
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
  Result form_block(FileReader& reader, bool& started_file);
};

Result Creator::Impl::form_block(FileReader& reader, bool& started_file) {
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

Result Creator::reserve_memory() {
  Impl& c = *impl_;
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
uint64_t Creator::memory_used() const { return impl_->mem.memory_used; }
bool Creator::files_failed() const { return impl_->file_failed; }

Result Creator::write(Sink& out_sink, FileReader& reader) {
  Impl& c = *impl_;
  if (c.written) return Result::failure(Status::internal, "archive written twice");
  c.written = true;
  if (!c.reserved) {
    if (Result r = reserve_memory(); !r.ok()) return r;
  }
  SinkOutput output(out_sink);
  ByteSink sink(&output);
  OutputBuffer out(sink);
  BitWriter bits(out);
  RangeEncoder coder(out);
  Models models;
  BlockWriter writer{out, bits, coder, models};
  const auto write_failed = [&] {
    return Result::failure(Status::write_failed, "archive",
                           sink.error_number() != 0 ? sink.error_number() : EIO);
  };

  for (char ch : kMagic) out.put(static_cast<uint8_t>(ch));
  if (Result r = write_archive_header(bits, c.settled.params); !r.ok()) return r;
  if (Result r = write_file_table(out, c.files); !r.ok()) return r;

  const auto file_count = static_cast<uint32_t>(c.files.size());
  while (true) {
    bool started_file = false;
    if (Result r = c.form_block(reader, started_file); !r.ok()) return r;
    reader.block_formed(started_file);
    if (c.block.piece_count > 0) {
      if (Result r = code_block(c.block, c.files, c.settled, c.mem, writer); !r.ok()) return r;
      // Stop at the first block that could not be written.
      if (sink.failed()) return write_failed();
    }
    if (c.next >= file_count) break;
  }
  out.drain();
  if (sink.failed()) return write_failed();
  return Result::success();
}

}  // namespace qep
