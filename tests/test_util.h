// Helpers for tests that run the real program on real files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qep::test {

// Built with a sanitizer, whose runtime does not mix with address-space or
// descriptor limits.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC defines the __SANITIZE_ macros and Clang answers through __has_feature. The call sits in its
// own nested #if because a preprocessor without __has_feature cannot parse it, even behind a false
// defined().
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A file that cannot be opened gives an empty vector, just like an empty file; where the
// difference matters, ask exists() first.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void write_file(const std::string& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes everywhere. Values run
// from 0 to alphabet - 1; alphabet must not be 0.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng() % alphabet);
  return v;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  // readdir promises no order, so sorting is what lets callers compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// The names in `dir` and below, sorted, so a case can show that nothing was written.
inline std::string listing(const std::string& dir) {
  // The && keeps find from listing the current directory when cd fails; the result is then empty.
  // An empty directory still gives the line ".", and LC_ALL=C makes the order independent of the
  // locale.
  std::string cmd = "cd '" + dir + "' && find . | LC_ALL=C sort";
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    for (int c; (c = std::fgetc(p)) != EOF;) out.push_back(static_cast<char>(c));
    ::pclose(p);
  }
  return out;
}

// Removes a directory tree without a shell.
inline void remove_tree(const std::string& path) {
  ::nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/qep-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // Without write and search permission on a directory, rm could not empty it, so the owner's
    // rights are restored first.
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Status 127 can also mean that the child could not enter cwd or start the binary.
struct RunResult {
  int status = -1;       // exit status, or -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;
  // Changes only the argv[0] the program sees; the file executed is still binary.
  std::string argv0;             // program name as started (default: the binary path)
  std::string binary = QEP_BINARY;
  // For the three limits, 0 keeps the inherited value.
  long address_space_limit = 0;  // bytes, RLIMIT_AS
  // With the signal ignored, a write past the limit fails with EFBIG instead of killing the
  // program.
  long file_size_limit = 0;      // bytes, RLIMIT_FSIZE (SIGXFSZ ignored)
  long open_files_limit = 0;     // RLIMIT_NOFILE
  // A pending alarm survives exec, so an overrun normally shows up as signal SIGALRM with status
  // -1.
  int timeout_seconds = 120;
};

inline RunOptions in_dir(const std::string& cwd) {
  RunOptions o;
  o.cwd = cwd;
  return o;
}

inline std::string slurp(const std::string& path) {
  auto v = read_file(path);
  return std::string(v.begin(), v.end());
}

// Runs the program with `args` and collects its status and both streams.
inline RunResult run(const std::vector<std::string>& args, const RunOptions& opt = {}) {
  char tmpl[] = "/tmp/qep-run-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string out_path = dir + "/out", err_path = dir + "/err";
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) ::_exit(127);
    int fo = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    // Drops descriptors inherited from the test process, so open_files_limit counts predictably: a
    // limit of 8 leaves 3 to 7, five further files.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    if (opt.address_space_limit > 0) {
      struct rlimit rl = {static_cast<rlim_t>(opt.address_space_limit),
                          static_cast<rlim_t>(opt.address_space_limit)};
      ::setrlimit(RLIMIT_AS, &rl);
    }
    if (opt.file_size_limit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // The limit also covers the files that capture stdout and stderr.
      struct rlimit rl = {static_cast<rlim_t>(opt.file_size_limit),
                          static_cast<rlim_t>(opt.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (opt.open_files_limit > 0) {
      struct rlimit rl = {static_cast<rlim_t>(opt.open_files_limit),
                          static_cast<rlim_t>(opt.open_files_limit)};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    ::alarm(static_cast<unsigned>(opt.timeout_seconds));
    std::vector<std::string> all;
    all.push_back(opt.argv0.empty() ? opt.binary : opt.argv0);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once all is complete, since a growing vector would move its strings
    // and leave them dangling.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(opt.binary.c_str(), argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  RunResult r;
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  // Read only after waitpid, when the program has finished writing.
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
  return r;
}

inline std::string corpus(const std::string& rel) { return std::string(QEP_CORPUS) + "/" + rel; }

}  // namespace qep::test
