// The few system services the runs need, in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qep {

// The system's text for an error number.
std::string error_text(int error_number);



// Creates the missing parent directories of `name`, as `mkdir -p` would.
void make_parent_directories(const std::string& name);

// The processors online now (at least 1).
uint32_t online_processors();

// The machine's physical memory in bytes (0 when unknown).
uint64_t physical_memory();

// The threads a run uses: `requested`, or when it is 0 (automatic) the
// processors online, at most `ceiling`, lowered while `memory_for(threads)`
// would exceed a quarter of physical memory.
template <class MemoryFor>
uint32_t choose_threads(uint32_t requested, uint32_t ceiling, MemoryFor memory_for) {
  if (requested != 0) return requested;
  uint32_t threads = online_processors();
  if (threads > ceiling) threads = ceiling;
  const uint64_t budget = physical_memory() / 4;
  while (threads > 1 && budget != 0 && memory_for(threads) > budget) --threads;
  return threads;
}

// A name that would leave the current directory: absolute, or with a ".."
// component.
bool is_unsafe_name(const std::string& name);




}  // namespace qep
