// The command line: switches, archive name and the files to pack.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/settings.h"
#include "format/file_entry.h"

namespace qep {

// What the command line asks for besides a run over an archive.
enum class Request : uint8_t { archive, help, version };

struct CommandLine {
  Request request = Request::archive;  // -h, --help, --version stop the parsing
  Settings settings;
  std::string program_name;
  std::string archive_name;     // with ".qep" appended when it has no '.'
  bool have_archive_name = false;
  FileTable files;              // creation only
  uint32_t file_count = 0;
  uint64_t total_size = 0;      // wide, so large totals never wrap
  uint32_t file_index_bits = 0;
  bool file_refused = false;    // a file had to be skipped as too large (a failure)
  // A name to pack was skipped because its status could not be read
  // (missing, a dangling link, a directory on its path not searchable), or a
  // directory of --recursive could not be read: the run must fail.
  bool input_unreadable = false;
  // The name each entry of `files` is to be stored under: its name (the path
  // it is read from) without leading '/' and '../' components, so that it
  // restores inside the current directory. Same order as `files`.
  std::vector<std::string> member_names;
  // What the creation run prints on the error stream (unless -q) when it
  // stores `member_names`: "<program>: removing leading '/' from member
  // names\n" and/or the same for '../', once each; empty when nothing changed.
  std::string member_notices;
};

// Ends the process with status 1 after `text` has been printed on stderr.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& text) : std::runtime_error(text) {}
};

// Reads argv. Non-fatal notes ("skipping ...") go to `err`. Throws UsageError
// carrying the whole text to print (message and usage text) for every error.
CommandLine parse_command_line(int argc, const char* const* argv, std::FILE* err);

// `files` as the archive stores them: each entry under its member name.
FileTable member_table(const CommandLine& cl);

// The usage texts, with the program name filled in.
std::string long_usage(const std::string& program_name);
std::string short_usage(const std::string& program_name);

// --help: the usage text, every switch and long option, the exit statuses and
// an example, for the personality of `cl`. --version: name, version, purpose.
std::string help_text(const CommandLine& cl);
std::string version_text();

// Help, version and the listing of an archive's files: answered without a
// creation or extraction run.
bool is_inquiry(const CommandLine& cl);
struct RunFiles;
struct RunStreams;
int run_inquiry(CommandLine& cl, RunFiles& files, const RunStreams& io);

}  // namespace qep
