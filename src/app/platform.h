// The few system services the runs need, in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qep {

// The system's text for an error number.
std::string error_text(int error_number);

// True when `name` can be opened for reading.
bool can_open_for_reading(const std::string& name);

// Opens `name` for writing in binary mode, truncating. With `exclusive` the
// open fails (errno EEXIST) rather than replace an existing name; without it
// a symbolic link at `name` is removed first, never written through.
std::FILE* open_for_writing(const std::string& name, bool exclusive);

// Creates the missing parent directories of `name`, as `mkdir -p` would.
void make_parent_directories(const std::string& name);

// A name that would leave the current directory: absolute, or with a ".."
// component.
bool is_unsafe_name(const std::string& name);

// Sets access and modification times (seconds since 1970) by name.
void set_file_times(const std::string& name, uint32_t access_time, uint32_t modification_time);

void delete_file(const std::string& name);

// Asks for large pages over a big working area (the sort and the inverse sort
// walk it at random); a hint only, without effect where unsupported.
void advise_large_pages(void* start, size_t bytes);

}  // namespace qep
