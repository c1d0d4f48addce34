// The few system services the runs need, in one place.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qep {

// The system's text for an error number.
std::string error_text(int error_number);



// Creates the missing parent directories of `name`, as `mkdir -p` would.
void make_parent_directories(const std::string& name);

// Puts /dev/null on whichever of the standard descriptors 0, 1 and 2 the
// program was started without, before any file is opened: else the first
// file opened would take that number, and messages or reports meant for the
// stream would be written into it. Ends the process if that cannot be done.
void occupy_standard_descriptors();

// The processors online now (at least 1).
uint32_t online_processors();

// The machine's physical memory in bytes (0 when unknown).
uint64_t physical_memory();

// The threads a run uses. When `requested` is 0 (automatic): the processors
// online, at most `ceiling`, lowered while `memory_for(threads)` would exceed
// a quarter of physical memory. Otherwise `requested`, at most `blocks`
// (more would only hold memory), lowered while the memory would exceed all
// of it.
template <class MemoryFor>
uint32_t choose_threads(uint32_t requested, uint32_t ceiling, uint64_t blocks, MemoryFor memory_for) {
  uint32_t threads = requested != 0 ? requested : online_processors();
  const uint64_t most = requested != 0 ? std::max<uint64_t>(blocks, 1) : ceiling;
  if (threads > most) threads = static_cast<uint32_t>(most);
  const uint64_t budget = requested != 0 ? physical_memory() : physical_memory() / 4;
  while (threads > 1 && budget != 0 && memory_for(threads) > budget) --threads;
  return threads;
}

// A name as one line of a terminal: control bytes (a name may hold a
// newline or an escape sequence) are escaped, and with `escape_backslash`
// the backslash itself, so that the listing reads back unambiguously.
// Messages keep the backslash, which stands as a directory separator in
// names from some systems.
std::string printable(const std::string& name, bool escape_backslash = false);

// Whether two statuses are of one file (a link and its target, say).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name that would leave the current directory: absolute, or with a ".."
// component.
bool is_unsafe_name(const std::string& name);




}  // namespace qep
