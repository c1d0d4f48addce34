// The creation run: the archive's file, the input files and the messages
// around the library's Creator.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "app/platform.h"
#include "app/progress.h"
#include "app/runs.h"

namespace qep {

namespace {

// Replacing the archive truncates it before its turn as an input would come,
// and an archive written to standard output lands in the file there; such an
// input (the archive itself, or a link to it) is skipped.
void skip_inputs_that_are_the_archive(CommandLine& cl, std::FILE* out, std::FILE* err) {
  struct stat archive;
  if (cl.settings.archive_to_stdout) {
    if (::fstat(::fileno(out), &archive) != 0 || !S_ISREG(archive.st_mode)) return;
  } else if (::lstat(cl.archive_name.c_str(), &archive) != 0 || !S_ISREG(archive.st_mode)) {
    return;  // a link at the archive's name is removed, not written through
  }
  size_t kept = 0;
  for (size_t i = 0; i < cl.files.size(); ++i) {
    const FileEntry& f = cl.files[i];
    struct stat st;
    if (::stat(f.name.c_str(), &st) == 0 && same_file(st, archive)) {
      std::fprintf(err, "%s: skipping %s\n", cl.program_name.c_str(), printable(f.name).c_str());
      cl.total_size -= f.size;
      cl.file_refused = true;
      continue;
    }
    // The stored names run beside the files and leave with them.
    if (kept != i) {
      if (i < cl.member_names.size()) cl.member_names[kept] = std::move(cl.member_names[i]);
      cl.files[kept] = std::move(cl.files[i]);
    }
    ++kept;
  }
  cl.files.resize(kept);
  if (cl.member_names.size() > kept) cl.member_names.resize(kept);
}

CreateOptions creation_options(const Settings& s, std::FILE* diagnostics) {
  CreateOptions o;
  o.block_size = s.block_size;
  o.shrink_on_low_memory = s.shrink_on_low_memory;
  o.reverse_order = s.reverse_order;
  o.ignore_checks = s.ignore_checks;
  o.analysis = s.analysis;
  o.analysis_xl = s.analysis_xl;
  o.analysis_xr = s.analysis_xr;
  o.analysis_xc = s.analysis_xc;
  o.analysis_xo = s.analysis_xo;
  o.analysis_xt = s.analysis_xt;
  o.subblock_table = s.subblock_table;
  o.call_filter = s.call_filter;
  o.skip_preprocessing = s.skip_preprocessing;
  o.skip_sort = s.skip_sort;
  o.skip_coding = s.skip_coding;
  o.verbosity = s.verbosity;
  o.diagnostics = diagnostics;
  return o;
}

// The files named on the command line, opened and read as the blocks need
// them; each name is announced as its file is started.
class InputFiles final : public FileReader {
 public:
  InputFiles(const CommandLine& cl, RunFiles& rf, std::FILE* err)
      : cl_(cl),
        rf_(rf),
        err_(err),
        progress_(err, cl.total_size, !cl.settings.quiet && cl.settings.verbosity == 0) {}

  bool open(uint32_t file) override {
    // A name from a directory walked may hold control bytes as well.
    const std::string name = printable(cl_.files[file].name);
    progress_.clear();
    progress_.set_prefix("     " + name);
    if (!quiet_) std::fprintf(err_, "\r\n     %s", name.c_str());
    rf_.input = std::fopen(cl_.files[file].name.c_str(), "rb");
    if (rf_.input == nullptr) {
      if (quiet_) {
        std::fprintf(err_, "%s: %s: Open error\n", cl_.program_name.c_str(), name.c_str());
      } else {
        std::fputs(": Open error", err_);
      }
      return false;
    }
    rf_.input_name = cl_.files[file].name;
    return true;
  }

  bool read(uint32_t file, uint8_t* dst, uint32_t n, bool completes) override {
    bool ok = std::fread(dst, 1, n, rf_.input) == n && std::ferror(rf_.input) == 0;
    progress_.advance(n);
    if (!ok || completes) progress_.clear();
    bool close_failed = false;
    if (ok && completes) {
      if (changed_while_read(file)) {
        std::fprintf(err_, "\n%s: %s changed while it was read\n", cl_.program_name.c_str(),
                     printable(cl_.files[file].name).c_str());
        changed_ = true;
      }
      close_failed = std::fclose(rf_.input) != 0;
      rf_.input = nullptr;
      rf_.input_name.clear();
      ok = !close_failed;
    }
    if (!ok) {
      const std::string name = printable(cl_.files[file].name);
      if (quiet_) {
        std::fprintf(err_, close_failed ? "%s: %s: Error closing\n" : "%s: %s: Read error\n",
                     cl_.program_name.c_str(), name.c_str());
      } else {
        std::fputs(close_failed ? ": Error closing... \r\n" : ": Read error", err_);
      }
      rf_.close_input();
    }
    return ok;
  }

  // A block without a new file ends the line of the last name.
  void block_formed(bool started_file) override {
    if (!started_file && !quiet_) std::fputs("\n", err_);
  }

  // Some file grew, shrank or was modified while it was packed.
  bool changed() const { return changed_; }
  void done() { progress_.clear(); }

 private:
  // The archive keeps the size the file had when it was listed; more bytes
  // after it, or a new size or modification time, mean the copy may be torn.
  bool changed_while_read(uint32_t file) const {
    const FileEntry& e = cl_.files[file];
    if (std::fgetc(rf_.input) != EOF) return true;
    struct stat st;
    if (::fstat(::fileno(rf_.input), &st) != 0) return false;
    return static_cast<uint64_t>(st.st_size) != e.size ||
           (st.st_mtime >= 0 && st.st_mtime <= 0xFFFFFFFF &&
            static_cast<uint32_t>(st.st_mtime) != e.time2);
  }

  const CommandLine& cl_;
  RunFiles& rf_;
  std::FILE* err_;
  Progress progress_;
  bool quiet_ = cl_.settings.quiet;
  bool changed_ = false;
};

class ArchiveFile final : public Sink {
 public:
  explicit ArchiveFile(std::FILE* f) : f_(f) {}
  bool write(const uint8_t* data, size_t n) override {
    errno = 0;
    if (std::fwrite(data, 1, n, f_) == n) return true;
    if (errno == 0) errno = EIO;
    return false;
  }

 private:
  std::FILE* f_;
};

}  // namespace

int run_creation(CommandLine& cl, RunFiles& rf, const RunStreams& io) {
  Settings& s = cl.settings;
  const bool to_stdout = s.archive_to_stdout;
  if (s.overwrite_level != 0 || to_stdout) skip_inputs_that_are_the_archive(cl, io.out, io.err);
  if (cl.files.empty()) {
    std::fputs(long_usage(cl.program_name).c_str(), io.err);
    return 1;
  }
  const std::string archive_name = to_stdout ? detail::kStandardOutput : cl.archive_name;
  if (to_stdout && is_terminal(io.out)) {
    std::fprintf(io.err, "%s: refusing to write an archive to a terminal\n",
                 cl.program_name.c_str());
    return 1;
  }
  if (!s.quiet) std::fputs(cl.member_notices.c_str(), io.err);
  if (s.verbosity > 0) {
    std::fprintf(io.err, "Files size %llu, block size %u bytes\n",
                 static_cast<unsigned long long>(cl.total_size), s.block_size);
  }
  std::vector<Entry> entries;
  entries.reserve(cl.files.size());
  for (const FileEntry& f : member_table(cl)) {
    entries.push_back(Entry{f.name, f.size, f.time1, f.time2});
  }
  CreateOptions options = creation_options(s, io.err);
  // More threads than blocks would only hold memory.
  const uint64_t blocks =
      s.block_size == 0 ? 1 : std::max<uint64_t>(1, (cl.total_size + s.block_size - 1) / s.block_size);
  options.threads = choose_threads(
      s.threads, static_cast<uint32_t>(std::min<uint64_t>(blocks, 64)), blocks, [&](uint32_t n) {
        return Creator::memory_for(s.block_size, s.analysis == TriState::off, n);
      });
  Creator creator(options, std::move(entries));
  if (Result r = creator.reserve_memory(); !r.ok()) throw detail::fatal(r, archive_name);
  // The memory report goes to the standard output, unless the archive does.
  std::FILE* report = to_stdout ? io.err : io.out;
  if (s.verbosity > 0) {
    std::fprintf(report, "Memory used: %u kb\n",
                 static_cast<unsigned>(creator.memory_used() / 1024));
    if (creator.threads() > 1) std::fprintf(report, "Threads: %u\n", creator.threads());
  }
  detail::flush_report(io, report);

  std::FILE* archive = io.out;
  std::optional<detail::IgnoreBrokenPipe> pipe_guard;
  if (to_stdout) {
    pipe_guard.emplace();
  } else {
    rf.output = std::make_unique<OutputFile>();
    switch (rf.output->open(cl.archive_name, s.overwrite_level == 0, true)) {
      case OutputStatus::opened:
        break;
      case OutputStatus::exists:
        rf.output.reset();
        detail::report_exists(cl, cl.archive_name, io.err);
        return 1;
      case OutputStatus::failed:
        throw detail::fatal(Result::failure(Status::write_failed, "archive", rf.output->error()),
                            archive_name);
    }
    if (rf.output->is_terminal()) {
      rf.output->abandon();
      std::fprintf(io.err, "%s: refusing to write an archive to a terminal\n",
                   cl.program_name.c_str());
      return 1;
    }
    archive = rf.output->stream();
  }

  ArchiveFile sink(archive);
  InputFiles inputs(cl, rf, io.err);
  const Result written = creator.write(sink, inputs);
  inputs.done();
  if (!written.ok()) throw detail::fatal(written, archive_name);
  // The archive's last bytes are pushed out and the file moved into place
  // only now, so that a failure anywhere leaves what was at the name.
  errno = 0;
  if (std::fflush(archive) != 0 || std::ferror(archive) != 0) {
    throw detail::fatal(Result::failure(Status::write_failed, "archive", errno ? errno : EIO),
                        archive_name);
  }
  if (!to_stdout && !rf.output->commit()) {
    // Closing or moving it into place failed: the old archive stays.
    rf.output.reset();
    std::fputs("\nError closing archive...", io.err);
    return 1;
  }
  rf.output.reset();
  const bool failed =
      cl.file_refused || cl.input_unreadable || creator.files_failed() || inputs.changed();
  return failed ? 1 : 0;
}

}  // namespace qep
