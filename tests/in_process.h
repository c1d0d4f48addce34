// Runs the program's main routine inside the test process, in a directory of
// the test's choosing: far quicker than a process per run, for sweeps.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/runs.h"

namespace qep::test {

struct InProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_stream(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

inline InProcessResult run_in_process(const std::vector<std::string>& args, const std::string& cwd) {
  char home[4096];
  if (::getcwd(home, sizeof home) == nullptr) return {};
  if (::chdir(cwd.c_str()) != 0) return {};
  std::vector<const char*> argv{"qep"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  InProcessResult r;
  r.status = run_program(static_cast<int>(argv.size()), argv.data(), RunStreams{err, out});
  if (::chdir(home) != 0) r.status = -1;
  r.out = read_stream(out);
  r.err = read_stream(err);
  return r;
}

}  // namespace qep::test
