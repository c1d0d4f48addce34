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

// A name that would leave the current directory: absolute, or with a ".."
// component.
bool is_unsafe_name(const std::string& name);




}  // namespace qep
