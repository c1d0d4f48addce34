// A run's output file, written so that nothing at its name is lost or
// half-replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "app/interrupt.h"

namespace qep {

struct FileTimes {
  uint32_t access = 0;        // seconds since 1970
  uint32_t modification = 0;
};

enum class OutputStatus { opened, exists, failed };

// How the name is written depends on what is there (never following a link):
// - nothing, a regular file or a symbolic link: the bytes go to a new file
//   beside it, created exclusively with mode 0666 less the umask, which
//   commit() renames over the name once it is complete. An old file is never
//   opened, so its other hard links keep its bytes, and a link is replaced,
//   not followed. Until then the temporary is registered for removal on
//   interruption (see install_interrupt_cleanup).
// - a device, FIFO or other non-directory object: it is written directly and
//   never removed or renamed (the user pointed at it); a FIFO waits for a
//   reader as any writer would.
// - a directory: fails with EISDIR.
// With `keep_existing`, a name that exists in any form gives `exists` without
// being opened (an existing FIFO never blocks), and the final rename fails
// with EEXIST rather than replace a file that appeared meanwhile.
// The runs never change directory while an output is open: the temporary's
// name is kept as given, relative names included.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { abandon(); }

  // On `failed`, error() tells why. An object is opened once. With
  // `through_links_to_devices` (an archive the user named), a symbolic link
  // to a device or FIFO is written through, like the device itself.
  OutputStatus open(const std::string& name, bool keep_existing,
                    bool through_links_to_devices = false);

  // The stream to write through (null unless open). commit() catches a write
  // through it that failed, but can only report EIO for it then.
  std::FILE* stream() const { return stream_; }
  // Writes all `n` bytes; false with error() set to the write's errno otherwise.
  bool write(const void* bytes, size_t n);

  // Completes the file: flushes and closes it, checking both and any write
  // error the stream holds, stamps a temporary with `times` when given, and
  // renames it over the name. False with error() set on any failure: the
  // temporary is then removed and whatever was at the name is unchanged.
  // A direct output is flushed and closed, never stamped.
  bool commit(const std::optional<FileTimes>& times = std::nullopt);

  // For an incomplete file: keeps it under the name only when nothing is
  // there, unstamped; otherwise removes it (error() is then EEXIST). True when
  // the bytes are at the name. A direct output is closed and counts as kept.
  bool salvage();

  // Removes the temporary (or closes a direct output); what was at the name
  // is unchanged. Nothing happens when no output is open.
  void abandon();

  bool is_open() const { return stream_ != nullptr; }
  // Written in place: a device, FIFO or the like, never a temporary.
  bool is_direct() const { return is_open() && temporary_.empty(); }
  // A direct output that is a terminal (an archive must not go there).
  bool is_terminal() const;
  int error() const { return error_; }
  const std::string& name() const { return name_; }
  // The temporary's name, empty for a direct output.
  const std::string& temporary_name() const { return temporary_; }

 private:
  bool open_temporary();
  bool open_direct();
  bool finish_stream();
  bool move_into_place(bool replace);
  void remove_temporary();

  std::string name_;
  std::string temporary_;
  std::FILE* stream_ = nullptr;
  bool keep_existing_ = false;
  bool follow_link_ = false;
  int error_ = 0;
  InterruptCleanup cleanup_;
};

}  // namespace qep
