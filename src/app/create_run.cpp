// The creation run: the archive's file, the input files and the messages
// around the library's Creator.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/platform.h"
#include "app/runs.h"

namespace qep {

namespace {

// Replacing the archive truncates it before its turn as an input would come;
// such an input (the archive itself, or a link to it) is skipped.
void skip_inputs_that_are_the_archive(CommandLine& cl, std::FILE* err) {
  struct stat archive;
  // A link at the archive's name is removed, not written through.
  if (::lstat(cl.archive_name.c_str(), &archive) != 0 || !S_ISREG(archive.st_mode)) return;
  std::erase_if(cl.files, [&](const FileEntry& f) {
    struct stat st;
    if (::stat(f.name.c_str(), &st) != 0 || st.st_dev != archive.st_dev ||
        st.st_ino != archive.st_ino) {
      return false;
    }
    std::fprintf(err, "%s: skipping %s\n", cl.program_name.c_str(), f.name.c_str());
    cl.total_size -= f.size;
    cl.file_refused = true;
    return true;
  });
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
  InputFiles(const CommandLine& cl, RunFiles& rf, std::FILE* err) : cl_(cl), rf_(rf), err_(err) {}

  bool open(uint32_t file) override {
    const std::string& name = cl_.files[file].name;
    std::fprintf(err_, "\r\n     %s", name.c_str());
    rf_.input = std::fopen(name.c_str(), "rb");
    if (rf_.input == nullptr) {
      std::fputs(": Open error", err_);
      return false;
    }
    rf_.input_name = name;
    return true;
  }

  bool read(uint32_t, uint8_t* dst, uint32_t n, bool completes) override {
    bool ok = std::fread(dst, 1, n, rf_.input) == n && std::ferror(rf_.input) == 0;
    bool close_failed = false;
    if (ok && completes) {
      close_failed = std::fclose(rf_.input) != 0;
      rf_.input = nullptr;
      rf_.input_name.clear();
      ok = !close_failed;
    }
    if (!ok) {
      std::fputs(close_failed ? ": Error closing... \r\n" : ": Read error", err_);
      rf_.close_input();
    }
    return ok;
  }

  // A block without a new file ends the line of the last name.
  void block_formed(bool started_file) override {
    if (!started_file) std::fputs("\n", err_);
  }

 private:
  const CommandLine& cl_;
  RunFiles& rf_;
  std::FILE* err_;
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
  if (s.overwrite_level != 0) skip_inputs_that_are_the_archive(cl, io.err);
  if (cl.files.empty()) {
    std::fputs(long_usage(cl.program_name).c_str(), io.err);
    return 1;
  }
  if (s.verbosity > 0) {
    std::fprintf(io.err, "Files size %llu, block size %u bytes\n",
                 static_cast<unsigned long long>(cl.total_size), s.block_size);
  }
  std::vector<Entry> entries;
  entries.reserve(cl.files.size());
  for (const FileEntry& f : cl.files) entries.push_back(Entry{f.name, f.size, f.time1, f.time2});
  Creator creator(creation_options(s, io.err), std::move(entries));
  if (Result r = creator.reserve_memory(); !r.ok()) throw detail::fatal(r, cl.archive_name);
  if (s.verbosity > 0) {
    std::fprintf(io.out, "Memory used: %u kb\n", static_cast<unsigned>(creator.memory_used() / 1024));
  }
  std::fflush(io.out);

  std::FILE* archive = nullptr;
  switch (detail::open_output(cl.archive_name, s.overwrite_level == 0, archive)) {
    case detail::OpenResult::opened:
      break;
    case detail::OpenResult::exists:
      detail::report_exists(cl, cl.archive_name, io.err);
      return 1;
    case detail::OpenResult::failed:
      throw detail::fatal(Result::failure(Status::write_failed, "archive", errno), cl.archive_name);
  }
  rf.output = archive;
  rf.output_name = cl.archive_name;

  ArchiveFile sink(archive);
  InputFiles inputs(cl, rf, io.err);
  if (Result r = creator.write(sink, inputs); !r.ok()) throw detail::fatal(r, cl.archive_name);
  // The stream's last bytes are pushed out here, so that a failure to write
  // them ends the run like any other write failure (the archive deleted).
  errno = 0;
  if (std::fflush(archive) != 0 || std::ferror(archive) != 0) {
    throw detail::fatal(Result::failure(Status::write_failed, "archive", errno ? errno : EIO),
                        cl.archive_name);
  }
  if (!rf.close_output()) {
    std::fputs("\nError closing archive...", io.err);
    return 1;
  }
  return (cl.file_refused || creator.files_failed()) ? 1 : 0;
}

}  // namespace qep
