// The pending-queue rebuild against its plain version, on arbitrary counts and
// distances; the input format is described at compare_rebuilds.
#include <cstdio>
#include <cstdlib>

#include "../tests/pending_queue_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string difference = qep::check::compare_rebuilds(data, size);
  if (!difference.empty()) {
    std::fprintf(stderr, "rebuild: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
