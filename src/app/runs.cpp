#include "app/runs.h"

#include <cerrno>
#include <exception>
#include <new>

#include "app/platform.h"

namespace qep {

void RunFiles::close_input() {
  if (input != nullptr) std::fclose(input);
  input = nullptr;
  input_name.clear();
}

void RunFiles::fatal_stop() {
  close_input();
  if (output) output->abandon();
  output.reset();
}

namespace detail {

FatalError fatal(const Result& r, const std::string& archive) {
  switch (r.status) {
    case Status::out_of_memory:
      return FatalError(std::string("Not enough memory for ") + r.what + "\n");
    case Status::write_failed:
      return FatalError("error writing " + archive + ": " + error_text(r.error_number) + "\n");
    case Status::read_failed:
      return FatalError("error reading " + archive + ": " + error_text(r.error_number) + "\n");
    case Status::not_an_archive:
      return FatalError(archive + " is not a QEP file.\n");
    case Status::input_ended:
    case Status::corrupt:
      return FatalError("QEP file " + archive + " is corrupt\n");
    case Status::internal:
    case Status::ok:
      break;
  }
  return FatalError(std::string(r.what) + "\n");
}

size_t StreamSource::read(uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const size_t got = std::fread(data + done, 1, n - done, f_);
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::FILE* open_archive(const CommandLine& cl, RunFiles& rf, std::string& name, std::FILE* err) {
  const bool from_stdin = cl.settings.archive_from_stdin;
  if (!cl.have_archive_name && !from_stdin) {
    std::fputs(long_usage(cl.program_name).c_str(), err);
    return nullptr;
  }
  name = from_stdin ? "standard input" : cl.archive_name;
  if (from_stdin) return stdin;
  std::FILE* archive = std::fopen(cl.archive_name.c_str(), "rb");
  if (archive == nullptr) {
    throw fatal(Result::failure(Status::read_failed, "archive", errno), name);
  }
  rf.input = archive;
  rf.input_name = name;
  return archive;
}

void flush_report(const RunStreams& io, std::FILE* report) {
  errno = 0;
  if (std::fflush(report) == 0 || report != io.out || io.out_failure == nullptr) return;
  if (*io.out_failure == 0) *io.out_failure = errno != 0 ? errno : EIO;
}

void report_exists(const CommandLine& cl, const std::string& name, std::FILE* err) {
  std::fprintf(err, "%s: output file %s exists\n", cl.program_name.c_str(), name.c_str());
}

}  // namespace detail

int run_program(int argc, const char* const* argv, const RunStreams& io) {
  CommandLine cl;
  try {
    cl = parse_command_line(argc, argv, io.err);
  } catch (const UsageError& e) {
    std::fputs(e.what(), io.err);
    return 1;
  }
  RunFiles files;
  int out_failure = 0;
  RunStreams streams = io;
  streams.out_failure = &out_failure;
  try {
    int status = is_inquiry(cl)         ? run_inquiry(cl, files, streams)
                 : cl.settings.create   ? run_creation(cl, files, streams)
                                        : run_extraction(cl, files, streams);
    // A run that ends normally may still hold the archive it read.
    files.close_input();
    files.output.reset();
    // Reports, listings and help lost on the standard output (a full disk,
    // a closed stream) fail the run as any other write does. Where the
    // archive or the files went there, the run has checked it already.
    errno = 0;
    if (std::fflush(io.out) != 0 || std::ferror(io.out) != 0) {
      const int error = out_failure != 0 ? out_failure : errno != 0 ? errno : EIO;
      const Result lost = Result::failure(Status::write_failed, "output", error);
      std::fprintf(io.err, "%s: %s", cl.program_name.c_str(),
                   detail::fatal(lost, detail::kStandardOutput).what());
      status = 1;
    }
    return status;
  } catch (const FatalError& e) {
    std::fflush(io.out);
    std::fprintf(io.err, "%s: %s", cl.program_name.c_str(), e.what());
    files.fatal_stop();
  } catch (const std::bad_alloc&) {
    // Only the program's own tables are left to fail here; the codec
    // reports its memory in its results.
    std::fflush(io.out);
    std::fprintf(io.err, "%s: Not enough memory\n", cl.program_name.c_str());
    files.fatal_stop();
  } catch (const std::exception& e) {
    std::fflush(io.out);
    std::fprintf(io.err, "%s: internal error, please report: %s\n", cl.program_name.c_str(),
                 e.what());
    files.fatal_stop();
  }
  return 1;
}

}  // namespace qep
