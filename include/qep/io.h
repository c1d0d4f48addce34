// Where archive bytes go and come from, when not a file the library opens:
// a pipe, a socket, memory, a file the caller manages itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qep {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all n bytes; false on failure, with errno telling why.
  virtual bool write(const uint8_t* data, size_t n) = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes; fewer only at the end of the input (or on failure).
  virtual size_t read(uint8_t* data, size_t n) = 0;
};

}  // namespace qep
