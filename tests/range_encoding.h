// A range encoder writing into memory, for the coder tests.
#pragma once

#include <cstdint>
#include <vector>

#include "entropy/range_coder.h"
#include "format/bitstream.h"

namespace qep::test {

struct Encoding {
  std::vector<uint8_t> mem;
  ByteSink sink{&mem};
  OutputBuffer out{sink};
  RangeEncoder enc{out};

  Encoding() { enc.start(); }
  // Bytes written so far (held ones stay with the encoder).
  const std::vector<uint8_t>& written() {
    out.drain();
    return mem;
  }
  std::vector<uint8_t> finish() {
    enc.flush();
    out.drain();
    return mem;
  }
};

}  // namespace qep::test
