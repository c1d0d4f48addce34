// The errors that end a run. Library code throws them; `main` turns them into
// the fatal stop (message, closing and deleting the file being written, status 1).
#pragma once

#include <stdexcept>
#include <string>

namespace qep {

// what() is the message without the leading "program: " and with its line end,
// e.g. "QEP file a.qep is corrupt\n".
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write to the archive being created has failed; `error_number` is errno.
// The run turns it into "error writing <archive>: <system text>".
class ArchiveWriteError : public std::runtime_error {
 public:
  explicit ArchiveWriteError(int error_number)
      : std::runtime_error("archive write failed"), error_number(error_number) {}
  int error_number;
};

}  // namespace qep
