// Whole extraction of an arbitrary archive, in-process, into a scratch
// directory that is emptied after every input and removed when the process
// ends (libFuzzer's -fork mode starts many processes).
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/runs.h"

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

struct Scratch {
  std::string root;
  std::string home;  // the fuzzer's own directory, which holds its corpus
  std::FILE* sink;
  Scratch() {
    char tmpl[] = "/tmp/qep-fuzz-XXXXXX";
    root = ::mkdtemp(tmpl);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::abort();
    home = cwd;
    sink = std::fopen("/dev/null", "w");
  }
  // Runs at exit: the function-local static below is destroyed then.
  ~Scratch() {
    if (sink != nullptr) std::fclose(sink);
    if (::chdir(home.c_str()) != 0) return;
    ::nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  const std::string work = scratch.root + "/w";
  ::mkdir(work.c_str(), 0700);
  if (::chdir(work.c_str()) != 0) std::abort();
  std::FILE* f = std::fopen("in.qep", "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // Inputs of odd length ignore the block check values, so that damaged
  // blocks are written out and the blocks after them read, as long as the
  // header's block size keeps what each block writes small.
  const uint32_t units = size >= 5 ? data[3] | (data[4] & 0x3F) << 8 : 0;
  const bool ignore_checks = (size & 1) != 0 && units <= 32;
  const char* argv[] = {"qep", ignore_checks ? "-dyi" : "-dy", "in.qep"};
  qep::run_program(3, argv, qep::RunStreams{scratch.sink, scratch.sink});
  if (::chdir(scratch.home.c_str()) != 0) std::abort();
  ::nftw(work.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
