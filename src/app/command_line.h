// The command line: switches, archive name and the files to pack.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "app/settings.h"
#include "format/file_entry.h"

namespace qep {

struct CommandLine {
  Settings settings;
  std::string program_name;
  std::string archive_name;     // with ".qep" appended when it has no '.'
  bool have_archive_name = false;
  FileTable files;              // creation only
  uint32_t file_count = 0;
  uint64_t total_size = 0;      // wide, so large totals never wrap
  uint32_t file_index_bits = 0;
  bool file_refused = false;    // a file had to be skipped as too large (a failure)
};

// Ends the process with status 1 after `text` has been printed on stderr.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& text) : std::runtime_error(text) {}
};

// Reads argv. Non-fatal notes ("skipping ...") go to `err`. Throws UsageError
// carrying the whole text to print (message and usage text) for every error.
CommandLine parse_command_line(int argc, const char* const* argv, std::FILE* err);

// The usage texts, with the program name filled in.
std::string long_usage(const std::string& program_name);
std::string short_usage(const std::string& program_name);

}  // namespace qep
