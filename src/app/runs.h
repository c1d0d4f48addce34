// The two runs: creating an archive from files, and extracting one.
#pragma once

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/command_line.h"
#include "app/output_file.h"

namespace qep {

// An error that ends the run: what() is the message without the leading
// "program: " and with its line end, e.g. "QEP file a.qep is corrupt\n".
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The run's current input stream and output file, which the fatal stop
// closes (removing the output written so far; what was at its name stays).
struct RunFiles {
  std::FILE* input = nullptr;
  std::string input_name;
  std::unique_ptr<OutputFile> output;

  void close_input();
  // Closes the input, abandons the output.
  void fatal_stop();
};

// Streams for messages: `err` gets errors, file names and diagnostics,
// `out` the memory report and the extraction's listing.
struct RunStreams {
  std::FILE* err = stderr;
  std::FILE* out = stdout;
  // Where run_program keeps the error number of the first failed flush of
  // `out` (see detail::flush_report); none outside it.
  int* out_failure = nullptr;
};

// Each returns the exit status of a run that ends normally; errors that end
// the run early are thrown as FatalError, with `files` left for the fatal stop.
int run_creation(CommandLine& cl, RunFiles& files, const RunStreams& io);
int run_extraction(CommandLine& cl, RunFiles& files, const RunStreams& io);

// Runs what the command line asks for, performing the fatal stop on errors.
// Returns the process exit status.
int run_program(int argc, const char* const* argv, const RunStreams& io);

namespace detail {

// The name of the standard output in messages, where it stands for a file.
inline constexpr const char* kStandardOutput = "standard output";

// Standard output as the archive or the files: a closed pipe is a write
// error, not a silent death by signal.
class IgnoreBrokenPipe {
 public:
  IgnoreBrokenPipe() { previous_ = std::signal(SIGPIPE, SIG_IGN); }
  ~IgnoreBrokenPipe() { std::signal(SIGPIPE, previous_); }
  IgnoreBrokenPipe(const IgnoreBrokenPipe&) = delete;
  IgnoreBrokenPipe& operator=(const IgnoreBrokenPipe&) = delete;

 private:
  void (*previous_)(int) = nullptr;
};

// Flushes a stream of reports mid-run, so that they come before what the
// error stream shows next. A failure on `io.out` is kept for the message
// that ends the run; the run goes on.
void flush_report(const RunStreams& io, std::FILE* report);

// The message of a library failure that ends the run; `archive` names the
// archive in messages about it.
FatalError fatal(const Result& r, const std::string& archive);

// An archive read from a stdio stream (a file, or a pipe that may deliver
// less than asked before its end).
class StreamSource final : public Source {
 public:
  explicit StreamSource(std::FILE* f) : f_(f) {}
  size_t read(uint8_t* data, size_t n) override;

 private:
  std::FILE* f_;
};

// Opens the archive a reading run names (or standard input under --stdin)
// as rf.input; `name` is what messages call it. Null when the command line
// names none: the usage text has then been printed.
std::FILE* open_archive(const CommandLine& cl, RunFiles& rf, std::string& name, std::FILE* err);

void report_exists(const CommandLine& cl, const std::string& name, std::FILE* err);

}  // namespace detail

}  // namespace qep
