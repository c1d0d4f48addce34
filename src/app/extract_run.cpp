// The extraction run (and the test of an archive): the archive's stream,
// the restored files and the messages around the library's Reader.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "app/platform.h"
#include "app/progress.h"
#include "app/runs.h"

namespace qep {

namespace {

enum class OutputState : uint8_t { waiting, writing, none, complete };

constexpr uint32_t kExtractionThreads = 8;

struct Extraction {
  CommandLine& cl;
  RunFiles& rf;
  const RunStreams& io;
  const std::vector<Entry>& files;  // as stored
  std::vector<std::string> names;   // under which each file is written (-yy changes them)
  std::vector<OutputState> output;
  std::vector<uint8_t> seen;
  std::vector<uint64_t> handled;    // bytes of each file in blocks read whole and checked
  std::set<std::string> written;    // names written in this run, under -yy
  uint32_t current = 0;             // file being written, when rf.output is open
  bool failed = false;
  bool test_only = false;           // decode and check, write nothing
  std::FILE* to_stdout = nullptr;   // the files' bytes go here, one after another
  struct stat archive = {};         // the archive being read, never to be replaced
  Progress* progress = nullptr;

  // The stream for a message: the progress line gives way to it for good.
  std::FILE* err() {
    if (progress != nullptr) progress->stop();
    return io.err;
  }

  bool is_the_archive(const std::string& name) const {
    struct stat st;
    return archive.st_ino != 0 && ::stat(name.c_str(), &st) == 0 && same_file(st, archive);
  }

  // A write to the standard output that failed: nothing more can go out.
  static FatalError output_failed() {
    return detail::fatal(Result::failure(Status::write_failed, "output", errno ? errno : EIO),
                         detail::kStandardOutput);
  }

  // A file that ends without all its bytes is kept only where nothing was.
  void leave_unfinished() {
    if (!rf.output) return;
    rf.output->salvage();
    rf.output.reset();
  }

  // Opens the output of file `index` at its first piece.
  void start_file(uint32_t index) {
    const Settings& s = cl.settings;
    std::string& name = names[index];
    leave_unfinished();
    output[index] = OutputState::none;
    if (test_only) return;
    if (to_stdout != nullptr) {
      // No name is made or opened: the stored names need no checks.
      current = index;
      output[index] = OutputState::writing;
      return;
    }
    if (s.overwrite_level >= 2) {
      name[0] = '1';
      // Changed names may meet: never write two stored files into one.
      if (written.count(name) != 0) {
        detail::report_exists(cl, printable(name), err());
        failed = true;
        return;
      }
    }
    if (is_unsafe_name(name)) {
      std::fprintf(err(), "%s: skipping unsafe name %s\n", cl.program_name.c_str(),
                   printable(name).c_str());
      failed = true;
      return;
    }
    if (s.overwrite_level != 0 && is_the_archive(name)) {
      // Replacing it would cut off the blocks still to be read.
      std::fprintf(err(), "%s: skipping %s\n", cl.program_name.c_str(),
                   printable(name).c_str());
      failed = true;
      return;
    }
    make_parent_directories(name);
    auto out = std::make_unique<OutputFile>();
    switch (out->open(name, s.overwrite_level == 0)) {
      case OutputStatus::opened:
        break;
      case OutputStatus::exists:
        detail::report_exists(cl, printable(name), err());
        return;
      case OutputStatus::failed:
        std::fprintf(err(), ": Error opening %s", printable(name).c_str());
        failed = true;
        return;
    }
    written.insert(name);
    rf.output = std::move(out);
    current = index;
    output[index] = OutputState::writing;
  }

  // `salvage`: the piece comes from a block the archive cut short; the file
  // it ends is kept as it is, neither stamped nor counted complete.
  void write_piece(const Piece& piece, bool salvage) {
    const Entry& e = files[piece.file];
    if (to_stdout != nullptr) {
      if (output[piece.file] != OutputState::writing || current != piece.file) return;
      errno = 0;
      if (std::fwrite(piece.data, 1, piece.length, to_stdout) != piece.length) throw output_failed();
      if (uint64_t{piece.offset} + piece.length == e.size) {
        output[piece.file] = salvage ? OutputState::none : OutputState::complete;
      }
      return;
    }
    if (output[piece.file] != OutputState::writing || !rf.output || current != piece.file) return;
    bool ok = rf.output->write(piece.data, piece.length);
    if (ok && uint64_t{piece.offset} + piece.length == e.size) {
      if (salvage) {
        leave_unfinished();
        output[piece.file] = OutputState::none;
        return;
      }
      ok = rf.output->commit(FileTimes{e.status_time, e.modification_time});
      rf.output.reset();
      if (ok) {
        output[piece.file] = OutputState::complete;
        return;
      }
    }
    if (!ok) {
      std::fprintf(err(), ": Error writing %s", printable(names[piece.file]).c_str());
      // What could be written stays, where nothing else was.
      leave_unfinished();
      output[piece.file] = OutputState::none;
      failed = true;
    }
  }
};

}  // namespace

int run_extraction(CommandLine& cl, RunFiles& rf, const RunStreams& io) {
  Settings& s = cl.settings;
  std::string archive_name;
  std::FILE* archive = detail::open_archive(cl, rf, archive_name, io.err);
  if (archive == nullptr) return 1;
  struct stat archive_status = {};
  if (::fstat(::fileno(archive), &archive_status) != 0) archive_status = {};
  struct stat out_status;
  if (s.files_to_stdout && S_ISREG(archive_status.st_mode) && ::fstat(::fileno(io.out), &out_status) == 0 &&
      same_file(out_status, archive_status)) {
    std::fprintf(io.err, "%s: refusing to write the files into the archive being read\n",
                 cl.program_name.c_str());
    return 1;
  }
  detail::StreamSource input(archive);
  Reader reader(input, s.verbosity, io.err);
  if (Result r = reader.read_header(); !r.ok()) throw detail::fatal(r, archive_name);
  // The table first: it tells how many blocks there are to overlap.
  const Result table = reader.read_file_table();
  // The decoding is serial: a few threads restoring blocks beside it are all
  // it can use, and a single block none.
  const uint32_t block_size = reader.info().block_size;
  const uint64_t blocks =
      table.ok() && block_size != 0 ? (reader.info().total_size + block_size - 1) / block_size : 1;
  const auto ceiling = static_cast<uint32_t>(std::min<uint64_t>(kExtractionThreads, blocks));
  reader.set_threads(choose_threads(s.threads, ceiling == 0 ? 1 : ceiling, blocks, [&](uint32_t n) {
    return Reader::memory_for(block_size, n);
  }));
  if (Result r = reader.reserve_memory(); !r.ok()) throw detail::fatal(r, archive_name);
  // The reports go to the standard output, unless the files do.
  std::FILE* report = s.files_to_stdout ? io.err : io.out;
  if (s.verbosity > 0) {
    std::fprintf(report, "Memory used: %u kb\n", static_cast<unsigned>(reader.memory_used() / 1024));
    if (reader.threads() > 1) std::fprintf(report, "Threads: %u\n", reader.threads());
  }
  const ArchiveInfo& info = reader.info();
  if (s.verbosity > 0) {
    for (const Entry& e : info.entries) {
      std::fprintf(report, "\n%6u bytes: %s", static_cast<unsigned>(e.size),
                   printable(e.name).c_str());
    }
  }
  if (!table.ok()) throw FatalError("Not enough memory for file structure\n");
  const auto file_count = static_cast<uint32_t>(info.entries.size());
  if (s.verbosity > 0) {
    std::fprintf(report, "\nFiles - %u, size %llu, block size %u bytes", file_count,
                 static_cast<unsigned long long>(info.total_size), info.block_size);
  }
  detail::flush_report(io, report);
  if (file_count == 0) return 0;

  Progress progress(io.err, info.total_size, !s.quiet && s.verbosity == 0);
  Extraction x{cl, rf, io, info.entries, {}, {}, {}, {}, {}, 0, false, s.test_only,
               s.files_to_stdout ? io.out : nullptr, {}, &progress};
  std::optional<detail::IgnoreBrokenPipe> pipe_guard;
  if (x.to_stdout != nullptr) pipe_guard.emplace();
  x.archive = archive_status;
  x.output.assign(file_count, OutputState::waiting);
  x.seen.assign(file_count, 0);
  x.handled.assign(file_count, 0);
  x.names.reserve(file_count);
  for (const Entry& e : info.entries) x.names.push_back(e.name);
  // A check is only worth its name if nothing is waved through.
  const bool ignore_checks = s.ignore_checks && !s.test_only;

  Block block;
  while (true) {
    const Result r = reader.read_block(block);
    if (r.status == Status::input_ended) break;
    progress.clear();
    if (!r.ok()) throw detail::fatal(r, archive_name);
    if (!block.check_matches && !ignore_checks) {
      throw detail::fatal(Result::failure(Status::corrupt), archive_name);
    }
    for (size_t k = 0; k < block.pieces.size(); ++k) {
      const Piece& piece = block.pieces[k];
      // Filter fields lie outside the check value, so a block that passed
      // it can still restore a wrong piece; a block that failed it or was cut
      // is known bad already.
      if (piece.filter_damaged && block.check_matches && !block.input_ended) {
        if (!ignore_checks) throw detail::fatal(Result::failure(Status::corrupt), archive_name);
        std::fprintf(x.err(), "%s: %s has a damaged piece\n", cl.program_name.c_str(),
                     printable(x.names[piece.file]).c_str());
        x.failed = true;
      }
      const bool continues = k == 0 && piece.offset != 0;
      if (!continues && !x.seen[piece.file]) x.start_file(piece.file);
      x.seen[piece.file] = 1;
      if (!block.input_ended) x.handled[piece.file] += piece.length;
      x.write_piece(piece, block.input_ended);
    }
    for (const Piece& piece : block.pieces) progress.advance(piece.length);
    if (block.input_ended) break;
  }
  progress.clear();
  x.leave_unfinished();
  errno = 0;
  if (x.to_stdout != nullptr && (std::fflush(x.to_stdout) != 0 || std::ferror(x.to_stdout) != 0)) {
    throw Extraction::output_failed();
  }
  for (uint32_t i = 0; i < file_count; ++i) {
    // A header cut short has lowered `remaining` for pieces never written.
    if (!x.seen[i] || x.handled[i] != info.entries[i].size) {
      std::fprintf(io.err, "%s: %s is incomplete\n", cl.program_name.c_str(),
                   printable(info.entries[i].name).c_str());
      x.failed = true;
    }
  }
  if (s.test_only && !x.failed && s.verbosity > 0) {
    std::fprintf(io.err, "%s: %s is sound\n", cl.program_name.c_str(), archive_name.c_str());
  }
  return x.failed ? 1 : 0;
}

}  // namespace qep
