// qep's result type: every library operation that can fail returns one. The
// library prints no errors and never ends the process; the caller decides
// what a result means to its user.
#pragma once

#include <cstdint>

namespace qep {

enum class Status : uint8_t {
  ok,
  input_ended,    // the input ran out (at a regular end, or inside a structure)
  corrupt,        // the bytes cannot have been written by an encoder
  out_of_memory,  // `what` names the table or area
  write_failed,   // `error_number` says why
  read_failed,    // an input could not be read; `error_number` says why
  not_an_archive, // the input does not start with the archive's magic
  internal,       // a bug, not bad data; `what` says where
};

inline constexpr uint32_t kNoFile = 0xFFFFFFFFu;

struct [[nodiscard]] Result {
  Status status = Status::ok;
  int error_number = 0;       // errno of a failed read or write
  const char* what = "";      // the field, table or area concerned
  uint32_t file = kNoFile;    // index of the file concerned, if any

  bool ok() const { return status == Status::ok; }

  static Result success() { return {}; }
  static Result failure(Status s, const char* what = "", int error_number = 0) {
    return Result{s, error_number, what, kNoFile};
  }
};

}  // namespace qep
