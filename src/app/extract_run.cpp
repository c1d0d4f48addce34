// The extraction run: the archive's file, the restored files and the
// messages around the library's Reader.
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "app/platform.h"
#include "app/runs.h"

namespace qep {

namespace {

class ArchiveInput final : public Source {
 public:
  explicit ArchiveInput(std::FILE* f) : f_(f) {}
  size_t read(uint8_t* data, size_t n) override { return std::fread(data, 1, n, f_); }

 private:
  std::FILE* f_;
};

enum class OutputState : uint8_t { waiting, writing, none, complete };

struct Extraction {
  CommandLine& cl;
  RunFiles& rf;
  const RunStreams& io;
  std::vector<Entry> files;        // as stored; names may change under -yy
  std::vector<OutputState> output;
  std::vector<uint8_t> seen;
  std::vector<uint64_t> handled;   // bytes of each file in blocks read whole and checked
  uint32_t current = 0;            // file being written, when rf.output is open
  bool failed = false;
  struct stat archive = {};        // the archive being read, never to be replaced

  bool is_the_archive(const std::string& name) const {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && st.st_dev == archive.st_dev &&
           st.st_ino == archive.st_ino;
  }

  // Opens the output of file `index` at its first piece.
  void start_file(uint32_t index, std::string& name) {
    const Settings& s = cl.settings;
    if (rf.output != nullptr) rf.close_output();  // an unfinished file stays as it is
    if (s.overwrite_level >= 2) name[0] = '1';
    output[index] = OutputState::none;
    if (is_unsafe_name(name)) {
      std::fprintf(io.err, "%s: skipping unsafe name %s\n", cl.program_name.c_str(), name.c_str());
      failed = true;
      return;
    }
    if (s.overwrite_level != 0 && is_the_archive(name)) {
      // Replacing it would cut off the blocks still to be read.
      std::fprintf(io.err, "%s: skipping %s\n", cl.program_name.c_str(), name.c_str());
      failed = true;
      return;
    }
    make_parent_directories(name);
    std::FILE* f = nullptr;
    switch (detail::open_output(name, s.overwrite_level == 0, f)) {
      case detail::OpenResult::opened:
        break;
      case detail::OpenResult::exists:
        detail::report_exists(cl, name, io.err);
        return;
      case detail::OpenResult::failed:
        std::fprintf(io.err, ": Error opening %s", name.c_str());
        failed = true;
        return;
    }
    rf.output = f;
    rf.output_name = name;
    current = index;
    output[index] = OutputState::writing;
  }

  // `salvage`: the piece comes from a block the archive cut short; the file
  // it ends is kept as it is, neither stamped nor counted complete.
  void write_piece(const Piece& piece, const std::string& name, bool salvage) {
    const Entry& e = files[piece.file];
    if (output[piece.file] != OutputState::writing || rf.output == nullptr ||
        current != piece.file) {
      return;
    }
    bool ok = std::fwrite(piece.data, 1, piece.length, rf.output) == piece.length &&
              std::ferror(rf.output) == 0;
    if (ok && uint64_t{piece.offset} + piece.length == e.size) {
      ok = rf.close_output();
      if (ok) {
        output[piece.file] = salvage ? OutputState::none : OutputState::complete;
        if (!salvage) set_file_times(name, e.status_time, e.modification_time);
        return;
      }
    }
    if (!ok) {
      std::fprintf(io.err, ": Error writing %s", name.c_str());
      rf.close_output();
      output[piece.file] = OutputState::none;
      failed = true;
    }
  }
};

}  // namespace

int run_extraction(CommandLine& cl, RunFiles& rf, const RunStreams& io) {
  Settings& s = cl.settings;
  if (!cl.have_archive_name) {
    std::fputs(long_usage(cl.program_name).c_str(), io.err);
    return 1;
  }
  std::FILE* archive = std::fopen(cl.archive_name.c_str(), "rb");
  if (archive == nullptr) {
    throw detail::fatal(Result::failure(Status::read_failed, "archive", errno), cl.archive_name);
  }
  rf.input = archive;
  rf.input_name = cl.archive_name;
  ArchiveInput input(archive);
  Reader reader(input, s.verbosity, io.err);
  if (Result r = reader.read_header(); !r.ok()) throw detail::fatal(r, cl.archive_name);
  if (Result r = reader.reserve_memory(); !r.ok()) throw detail::fatal(r, cl.archive_name);
  if (s.verbosity > 0) {
    std::fprintf(io.out, "Memory used: %u kb\n", static_cast<unsigned>(reader.memory_used() / 1024));
  }
  const Result table = reader.read_file_table();
  const ArchiveInfo& info = reader.info();
  if (s.verbosity > 0) {
    for (const Entry& e : info.entries) {
      std::fprintf(io.out, "\n%6u bytes: %s", static_cast<unsigned>(e.size), e.name.c_str());
    }
  }
  if (!table.ok()) throw FatalError("Not enough memory for file structure\n");
  const auto file_count = static_cast<uint32_t>(info.entries.size());
  if (s.verbosity > 0) {
    std::fprintf(io.out, "\nFiles - %u, size %llu, block size %u bytes", file_count,
                 static_cast<unsigned long long>(info.total_size), info.block_size);
  }
  std::fflush(io.out);
  if (file_count == 0) return 0;

  Extraction x{cl, rf, io, info.entries, {}, {}, {}, 0, false, {}};
  if (::fstat(::fileno(archive), &x.archive) != 0) x.archive = {};
  x.output.assign(file_count, OutputState::waiting);
  x.seen.assign(file_count, 0);
  x.handled.assign(file_count, 0);
  std::vector<std::string> names;  // under which each file is written
  names.reserve(file_count);
  for (const Entry& e : info.entries) names.push_back(e.name);

  Block block;
  while (true) {
    const Result r = reader.read_block(block);
    if (r.status == Status::input_ended) break;
    if (!r.ok()) throw detail::fatal(r, cl.archive_name);
    if (!block.check_matches && !s.ignore_checks) {
      throw detail::fatal(Result::failure(Status::corrupt), cl.archive_name);
    }
    for (size_t k = 0; k < block.pieces.size(); ++k) {
      const Piece& piece = block.pieces[k];
      const bool continues = k == 0 && piece.offset != 0;
      if (!continues && !x.seen[piece.file]) x.start_file(piece.file, names[piece.file]);
      x.seen[piece.file] = 1;
      if (!block.input_ended) x.handled[piece.file] += piece.length;
      x.write_piece(piece, names[piece.file], block.input_ended);
    }
    if (block.input_ended) break;
  }
  if (rf.output != nullptr) rf.close_output();
  for (uint32_t i = 0; i < file_count; ++i) {
    // A header cut short has lowered `remaining` for pieces never written.
    if (!x.seen[i] || x.handled[i] != info.entries[i].size) {
      std::fprintf(io.err, "%s: %s is incomplete\n", cl.program_name.c_str(),
                   info.entries[i].name.c_str());
      x.failed = true;
    }
  }
  return x.failed ? 1 : 0;
}

}  // namespace qep
