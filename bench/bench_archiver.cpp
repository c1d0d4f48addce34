// Whole-program benchmark: archive size and create/extract time of qep beside
// bzip2, xz and zstd (and the multi-threaded lbzip2, pbzip2, xz -T, zstd -T), all
// measured in the same run, each command one process started directly (no
// shell), its inputs in the page cache, the median of --runs runs.
//
// Fairness: the peers write to /dev/null both ways (their archive is written once,
// untimed, for the extraction runs); qep writes its archive into a tmpfs scratch
// directory and extracts into a fresh empty directory there (or to /dev/null once
// qep has --stdout), made and removed outside the timed command. The runs of the
// tools alternate, so a change in the machine's load falls on all of them.
//
//   bench_archiver [--runs N] [--block 2m|16m] [--threads 1,4,all] [--inputs DIR]
//                  [--quick] [--qep PATH] [file...]
// Without files: the Canterbury files (qep: one archive of the 11 files; peers:
// one tar of them), the corpus executable, and the large inputs that
// make_inputs.sh builds from this machine's files into DIR (made if missing).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// parse fills this once and main passes it on as const, so the values below are what a run without
// arguments uses, apart from inputs, which parse sets from TMPDIR first.
struct Options {
  int runs = 5;
  std::string block;          // passed as -m<block> to qep when set
  // Kept in the order given and without duplicates. Left empty, it means no threads table at all.
  std::vector<int> threads;   // thread counts of the threads table
  std::string inputs;         // directory of the generated inputs
  bool quick = false;         // the corpus only
  std::string qep = QEP_BINARY;
  std::vector<std::string> files;
};

// ---- processes -------------------------------------------------------------------

struct Outcome {
  // Stays false when a file could not be opened, and a child that is killed by a signal or leaves
  // with a nonzero status also gives false.
  bool ok = false;
  double seconds = 0;
  // Peak resident set of the child as wait4 reports it, which Linux counts in KiB.
  long rss_kib = 0;
};

// Runs argv in cwd with stdin from /dev/null, stdout into out, stderr into err.
// The clock covers fork to reap: one process start, nothing else.
Outcome run(const Args& argv, const std::string& cwd, const std::string& out,
            const std::string& err) {
  // execvp wants a null-terminated array of char*. The pointers lead into the strings of argv, so
  // argv must stay unchanged until the child has started.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Outcome o;
  const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Opened in the parent, before the child's chdir: a relative out or err is resolved against the
  // benchmark's directory, not cwd. Close-on-exec drops these descriptors in the tool, while the
  // dup2 copies on 0, 1 and 2 do not inherit the flag and stay open.
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in_fd >= 0 && out_fd >= 0 && err_fd >= 0) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child leaves with _exit so that stdio buffers copied from the parent are not flushed a
      // second time. 126 stands for a failed set-up and 127 for a failed exec; both are nonzero
      // and so count as a failed run.
      if (::chdir(cwd.c_str()) != 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
          ::dup2(err_fd, 2) < 0) {
        ::_exit(126);
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    pid_t got = -1;
    if (pid > 0) {
      // A signal may interrupt the wait; without the retry the child would stay unreaped and its
      // run would be counted as failed.
      while ((got = ::wait4(pid, &status, 0, &ru)) < 0 && errno == EINTR) {
      }
    }
    // Read straight after the reap, before the status is judged and the files are closed, so that
    // this work stays out of the measured time.
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.ok = got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    o.rss_kib = ru.ru_maxrss;
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  return o;
}

std::string first_line(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  // Passes over lines made up of spaces, tabs and asterisks alone, so a banner row such as "***"
  // is not taken for the message. A file that cannot be opened gives "".
  while (std::getline(f, line) && line.find_first_not_of(" \t*") == std::string::npos) {
  }
  return line;
}

// The first non-empty line a command prints (stdout and stderr), or "".
std::string capture(const Args& argv, const std::string& scratch) {
  const std::string out = scratch + "/capture.txt";
  // The exit status is ignored on purpose of the result: what the command printed counts even when
  // it ends with an error.
  run(argv, scratch, out, out);
  return first_line(out);
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  // For an empty or unreadable file this inserts no characters and merely sets the fail bit of s,
  // so the result is "".
  s << f.rdbuf();
  return s.str();
}

bool on_path(const std::string& tool) {
  // A name with a slash is tested as a path and not looked up in PATH, the same distinction execvp
  // makes when it starts the tool.
  if (tool.find('/') != std::string::npos) return ::access(tool.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && ::access((d + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// ---- files -----------------------------------------------------------------------

long size_of(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  // -1 stands for a missing file or a directory. Callers that need content test for <= 0, which
  // covers the empty file as well.
  return ec ? -1 : static_cast<long>(n);
}

// Reads the files once so that every timed run finds them in the page cache.
void warm(const std::vector<std::string>& paths) {
  std::vector<char> buf(1 << 20);
  for (const std::string& p : paths) {
    std::ifstream f(p, std::ios::binary);
    // The last, short read sets the fail bit but still has a count above 0; the read after it
    // returns nothing and ends the loop. A file of 2.5 MiB takes three reads with data and a
    // fourth without.
    while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
    }
  }
}

// Whether the file `got` holds exactly the bytes of `sources` one after another.
bool same_bytes(const std::vector<std::string>& sources, const std::string& got) {
  std::ifstream g(got, std::ios::binary);
  std::vector<char> a(1 << 20), b(1 << 20);
  for (const std::string& s : sources) {
    std::ifstream f(s, std::ios::binary);
    // A source that cannot be opened makes the comparison fail instead of counting as an empty
    // file.
    if (!f || !g) return false;
    while (true) {
      f.read(a.data(), static_cast<std::streamsize>(a.size()));
      const std::streamsize n = f.gcount();
      if (n == 0) break;
      // Asks for exactly as many bytes as the source gave. Reading up to the end of got this way
      // does not set its end-of-file state, so the check of g at the next source still passes.
      g.read(b.data(), n);
      if (g.gcount() != n || std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0) {
        return false;
      }
    }
  }
  // Bytes left over in got after the last source make the result false; a matching beginning is
  // not enough.
  return g.get() == std::char_traits<char>::eof();
}

// The file system type of the mount holding path (from /proc/self/mounts), or "?".
std::string fs_type(const std::string& path) {
  std::ifstream m("/proc/self/mounts");
  std::string dev, at, type, rest, best = "?";
  size_t best_len = 0;
  while (m >> dev >> at >> type && std::getline(m, rest)) {
    // The prefix must end at a path separator: /dev covers /dev/shm but not /devel. The root needs
    // its own case because its mount point already ends in the slash.
    const bool under = path.compare(0, at.size(), at) == 0 &&
                       (at == "/" || path.size() == at.size() || path[at.size()] == '/');
    // The longest mount point wins: for /dev/shm/x the entry /dev/shm beats /dev and /. With >=
    // the later of two mounts on the same directory is taken, which is the one lying on top.
    if (under && at.size() >= best_len) best = type, best_len = at.size();
  }
  return best;
}

// ---- what is measured ------------------------------------------------------------

struct Input {
  std::string name, note;
  std::string dir;                 // qep's working directory
  std::vector<std::string> files;  // qep's arguments, relative to dir
  std::string single;              // the one file the peers compress
  // Base of qep's MB/s and bits per byte. The peers use single_bytes, which is larger for a tar
  // because of its headers and padding; for a single file the two are equal.
  long bytes = 0;                  // of the files
  long single_bytes = 0;
};

// One command line with the preparations execute makes for it. These happen before run starts its
// clock, so they cost the tool no measured time.
struct Command {
  Args argv;
  std::string cwd;
  std::string out = "/dev/null";
  std::string fresh;   // emptied (made) before the run and used as its directory
  std::string unlink;  // removed before the run
};

// A tool on one input. qep_contender or peer_contender fills in the commands and the check,
// measure adds the sizes, times and peaks, and the print functions read them.
struct Contender {
  std::string label;
  // The _once commands run a single time, untimed, and leave something to inspect: the archive or
  // the restored bytes. The plain ones are repeated under the clock.
  Command create, create_once, extract, extract_once;
  std::string archive;
  // True for qep, whose timed runs rewrite the archive, so its size can be compared after each of
  // them. The peers' timed runs leave the archive of create_once untouched.
  bool create_writes_archive = false;
  std::function<bool()> check;  // after extract_once: were the bytes restored?
  long in_bytes = 0;
  long packed = -1;
  // Seconds of the timed create and extract runs, one entry per run, in running order.
  std::vector<double> tc, tx;
  long rss_c = 0, rss_x = 0;
  // The first thing that went wrong. Once it is set, measure leaves the tool out of the later runs
  // and the tables show no figures for it.
  std::string problem;

  bool ok() const { return problem.empty(); }
};

// Takes a copy because it sorts. An even count gives the mean of the two middle values: 1, 2, 3,
// 10 gives 2.5. No values give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Scratch {
  std::string dir;
  // One file shared by the commands run through execute, and truncated by each of them, so a
  // message must be read before the next command starts.
  std::string err() const { return dir + "/stderr.txt"; }
};

Outcome execute(const Command& c, const Scratch& s) {
  std::error_code ec;
  std::string cwd = c.cwd;
  if (!c.fresh.empty()) {
    // Emptied before each run, so the tool creates its files anew and what check finds there
    // cannot stem from an earlier extraction. The error code keeps a directory that does not exist
    // yet from throwing.
    fs::remove_all(c.fresh, ec);
    fs::create_directories(c.fresh, ec);
    cwd = c.fresh;
  }
  if (!c.unlink.empty()) fs::remove(c.unlink, ec);
  return run(c.argv, cwd, c.out, s.err());
}

void fail(Contender& c, const std::string& what, const Scratch& s) {
  // Keeps the first problem, since a later one is often just its consequence.
  if (!c.ok()) return;
  // Reads the stderr file of the command that ran last, so fail has to be called before another
  // command is executed.
  const std::string why = first_line(s.err());
  c.problem = what + (why.empty() ? "" : ": " + why);
}

// Measures the contenders side by side: one untimed run each way (it writes the
// archive and checks the restored bytes), then the timed runs, the tools in turn.
void measure(std::vector<Contender>& cs, int runs, const Scratch& s) {
  std::error_code ec;
  for (Contender& c : cs) {
    if (!execute(c.create_once, s).ok) fail(c, "create failed", s);
    // For the peers this is the one time the size is taken; for qep it is also the reference for
    // the timed runs below.
    c.packed = size_of(c.archive);
    if (c.ok() && c.packed <= 0) c.problem = "create wrote no archive";
  }
  for (int r = 0; r < runs; ++r) {
    for (Contender& c : cs) {
      if (!c.ok()) continue;
      const Outcome o = execute(c.create, s);
      if (!o.ok) fail(c, "create failed", s);
      if (c.create_writes_archive && size_of(c.archive) != c.packed) {
        fail(c, "archive size differs between runs", s);
      }
      // A run that failed is recorded too, but its contender now has a problem, so the figures are
      // not printed.
      c.tc.push_back(o.seconds);
      // Memory is reported as the highest peak of the timed runs, unlike the times, which are
      // reduced to a median.
      c.rss_c = std::max(c.rss_c, o.rss_kib);
    }
  }
  // Extraction begins after the last create run, since qep's create removes and rewrites the very
  // archive that is read here.
  for (Contender& c : cs) {
    if (!c.ok()) continue;
    if (!execute(c.extract_once, s).ok) fail(c, "extract failed", s);
    // Must come before the clean-up below, which deletes the restored files the check reads.
    if (c.ok() && !c.check()) c.problem = "extraction did not restore the input";
    if (!c.extract_once.fresh.empty()) fs::remove_all(c.extract_once.fresh, ec);
    // The guard matters: a qep that extracts into a directory has /dev/null as its out here, and
    // removing that would hit the device file itself. The restored file has the same name for all
    // tools and takes up scratch space, so it goes at once.
    if (c.extract_once.out != "/dev/null") fs::remove(c.extract_once.out, ec);
  }
  for (int r = 0; r < runs; ++r) {
    for (Contender& c : cs) {
      if (!c.ok()) continue;
      const Outcome o = execute(c.extract, s);
      if (!o.ok) fail(c, "extract failed", s);
      c.tx.push_back(o.seconds);
      c.rss_x = std::max(c.rss_x, o.rss_kib);
    }
  }
  for (Contender& c : cs) {
    // The last timed extraction leaves its files behind. They and the archives go now, so the next
    // set of contenders starts with the space free.
    if (!c.extract.fresh.empty()) fs::remove_all(c.extract.fresh, ec);
    fs::remove(c.archive, ec);
  }
}

// Filled by probe from real trial runs. A false flag makes qep_contender fall back to a command
// line without that option.
struct QepSupport {
  bool threads_create = false, threads_extract = false;
  bool to_stdout = false;
};

Contender qep_contender(const Options& o, const QepSupport& q, const Input& in, const Scratch& s,
                        int threads) {
  Contender c;
  // The label has to begin with "qep": main recognises qep's results by this prefix when it fills
  // the threads table.
  c.label = "qep";
  Args flags;
  if (!o.block.empty()) flags.push_back("-m" + o.block);
  // The main table is the single-threaded run; qep's default uses every core.
  const int t = threads > 0 ? threads : 1;
  if (q.threads_create) flags.push_back("-t" + std::to_string(t));
  // The label carries the flags in use, for example "qep -m16m -t4".
  for (const std::string& f : flags) c.label += " " + f;
  c.in_bytes = in.bytes;
  c.archive = s.dir + "/q" + std::to_string(threads) + ".qep";
  c.create.argv = {o.qep};
  c.create.argv.insert(c.create.argv.end(), flags.begin(), flags.end());
  c.create.argv.push_back(c.archive);
  c.create.argv.insert(c.create.argv.end(), in.files.begin(), in.files.end());
  c.create.cwd = in.dir;
  // Removes the archive of the run before, so each creation starts without an existing file of
  // that name.
  c.create.unlink = c.archive;
  c.create_once = c.create;
  c.create_writes_archive = true;
  c.extract.argv = {o.qep, "-d"};
  if (q.threads_extract) c.extract.argv.push_back("-t" + std::to_string(t));
  // The originals under their directory, in the same order as the names given to qep; both forms
  // of the check depend on this order.
  std::vector<std::string> sources;
  for (const std::string& f : in.files) sources.push_back(in.dir + "/" + f);
  if (q.to_stdout) {
    c.extract.argv.push_back("--stdout");
    c.extract.argv.push_back(c.archive);
    c.extract.cwd = s.dir;
    c.extract_once = c.extract;
    // Changed after the copy, so the timed extract keeps writing to /dev/null and just the checked
    // run fills this file.
    c.extract_once.out = s.dir + "/restored";
    const std::string got = c.extract_once.out;
    // The files come out of qep as one stream, compared with the originals joined in argument
    // order. The captures are copies because the check runs long after this function has returned.
    c.check = [sources, got] { return same_bytes(sources, got); };
  } else {
    c.extract.argv.push_back(c.archive);
    // The checked and the timed extractions share this directory; execute empties it before each
    // of them.
    c.extract.fresh = s.dir + "/x";
    c.extract_once = c.extract;
    const std::string root = c.extract.fresh;
    const std::vector<std::string> names = in.files;
    c.check = [sources, names, root] {
      for (size_t i = 0; i < names.size(); ++i) {
        // Compares file by file, so a mix-up of names inside the archive is noticed as well.
        if (!same_bytes({sources[i]}, root + "/" + names[i])) return false;
      }
      return true;
    };
  }
  return c;
}

// A peer compresses one file to stdout and extracts its archive to stdout.
Contender peer_contender(const std::string& label, const Args& pack, const Args& unpack,
                         const Input& in, const Scratch& s, int index) {
  Contender c;
  c.label = label;
  c.in_bytes = in.single_bytes;
  // The index keeps the archives of one measurement apart: two settings of the same tool, such as
  // xz -6 and xz -9, lie side by side until measure has finished.
  c.archive = s.dir + "/p" + std::to_string(index) + ".out";
  c.create.argv = pack;
  c.create.argv.push_back(in.single);
  c.create.cwd = s.dir;
  c.create_once = c.create;
  // Set on the copy: create itself keeps /dev/null as its output.
  c.create_once.out = c.archive;
  c.extract.argv = unpack;
  c.extract.argv.push_back(c.archive);
  c.extract.cwd = s.dir;
  c.extract_once = c.extract;
  c.extract_once.out = s.dir + "/restored";
  const std::string single = in.single, got = c.extract_once.out;
  c.check = [single, got] { return same_bytes({single}, got); };
  return c;
}

// pack and unpack are argument lists without the file, which peer_contender appends as the last
// argument.
struct Peer {
  std::string label;
  Args pack, unpack;
};

std::vector<Peer> single_peers() {
  // bzip2 has to stay first and keep this exact label: main looks for the baseline at the place
  // right after qep, and print_main finds it by the text. The xz and zstd labels must equal those
  // of threaded_peers without their last word, or the threads table would not take over these
  // results.
  return {{"bzip2 -9", {"bzip2", "-9", "-c"}, {"bzip2", "-d", "-c"}},
          {"xz -6", {"xz", "-6", "-c"}, {"xz", "-d", "-c"}},
          {"xz -9", {"xz", "-9", "-c"}, {"xz", "-d", "-c"}},
          {"zstd -19", {"zstd", "-19", "-q", "-c"}, {"zstd", "-d", "-q", "-c"}},
          {"zstd -3", {"zstd", "-3", "-q", "-c"}, {"zstd", "-d", "-q", "-c"}}};
}

// The multi-threaded peers at n threads; the first word of the label names the row.
std::vector<Peer> threaded_peers(int n) {
  // The thread option must be the last word of each label and contain no space, because main cuts
  // the label at its last space to get the row: "xz -6 -T4" becomes "xz -6".
  const std::string t = std::to_string(n);
  return {{"lbzip2 -9 -n" + t, {"lbzip2", "-9", "-n", t, "-c"}, {"lbzip2", "-d", "-n", t, "-c"}},
          {"pbzip2 -9 -p" + t, {"pbzip2", "-9", "-p" + t, "-c"}, {"pbzip2", "-d", "-p" + t, "-c"}},
          {"xz -6 -T" + t, {"xz", "-6", "-T" + t, "-c"}, {"xz", "-d", "-T" + t, "-c"}},
          {"zstd -19 -T" + t, {"zstd", "-19", "-T" + t, "-q", "-c"}, {"zstd", "-d", "-q", "-c"}},
          {"zstd -3 -T" + t, {"zstd", "-3", "-T" + t, "-q", "-c"}, {"zstd", "-d", "-q", "-c"}}};
}

// Millions of bytes per second, not MiB: 50,000,000 bytes in 2 s give 25. A time of 0 gives 0
// instead of a division by zero.
double mbps(long bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

// ---- the report ------------------------------------------------------------------

void print_main(const Input& in, const std::vector<Contender>& cs) {
  std::printf("\n== %s: %ld bytes; %s\n", in.name.c_str(), in.bytes, in.note.c_str());
  if (in.single_bytes != in.bytes) {
    std::printf("   (the peers compress one tar of the same files, %ld bytes)\n", in.single_bytes);
  }
  std::printf("%-14s %10s %6s %7s | %8s %7s %6s | %8s %7s %6s | %9s\n", "tool", "archive",
              "bits/B", "/bzip2", "create s", "MB/s", "/bzip2", "extr s", "MB/s", "/bzip2",
              "peak MiB");
  const Contender* bz = nullptr;
  for (const Contender& c : cs) {
    // Baseline of the three /bzip2 columns. If bzip2 is absent or has failed, bz stays null and
    // those columns show a dash.
    if (c.label == "bzip2 -9" && c.ok()) bz = &c;
  }
  for (const Contender& c : cs) {
    if (!c.ok()) {
      std::printf("%-14s %s\n", c.label.c_str(), c.problem.c_str());
      continue;
    }
    const double tc = median(c.tc), tx = median(c.tx);
    // Bits per input byte: 1,000,000 bytes packed into 250,000 give 2.000. The base is the
    // contender's own input, so the peers are held against the size of the tar.
    std::printf("%-14s %10ld %6.3f ", c.label.c_str(), c.packed, 8.0 * c.packed / c.in_bytes);
    // Compares the plain archive sizes, so the tar's overhead is part of what bzip2 had to pack.
    if (bz) std::printf("%7.3f", static_cast<double>(c.packed) / bz->packed);
    else std::printf("%7s", "-");
    std::printf(" | %8.3f %7.2f ", tc, mbps(c.in_bytes, tc));
    if (bz) std::printf("%6.2f", tc / median(bz->tc));
    else std::printf("%6s", "-");
    std::printf(" | %8.3f %7.2f ", tx, mbps(c.in_bytes, tx));
    if (bz) std::printf("%6.2f", tx / median(bz->tx));
    else std::printf("%6s", "-");
    // Peak of creation, then of extraction, in whole MiB, rounded down.
    std::printf(" | %4ld/%-4ld\n", c.rss_c / 1024, c.rss_x / 1024);
  }
}

// Result of one tool at one thread count. A size_ratio of 0 means there was no bzip2 -9 to compare
// with.
struct Cell {
  bool have = false;
  double c = 0, x = 0;  // MB/s
  double size_ratio = 0;
};

void print_threads(const std::vector<int>& counts, const std::vector<std::string>& rows,
                   const std::map<std::string, std::map<int, Cell>>& cells) {
  std::printf("   threads:      ");
  for (int n : counts) std::printf(" | %3d thread%s    ", n, n == 1 ? " " : "s");
  std::printf(" | archive/bzip2 -9\n");
  std::printf("   MB/s          ");
  for (size_t i = 0; i < counts.size(); ++i) std::printf(" | create extract");
  std::printf(" | (most threads)\n");
  for (const std::string& row : rows) {
    const auto it = cells.find(row);
    // A tool without an entry, such as one that is not installed, gets no row at all, whereas a
    // single missing count shows as dashes.
    if (it == cells.end()) continue;
    std::printf("   %-14s", row.c_str());
    double ratio = 0;
    for (int n : counts) {
      const auto cell = it->second.find(n);
      if (cell == it->second.end() || !cell->second.have) {
        std::printf(" | %6s %7s", "-", "-");
        continue;
      }
      std::printf(" | %6.2f %7.2f", cell->second.c, cell->second.x);
      // Overwritten at each filled cell, so the ratio printed is that of the last count in the
      // list that was measured: with 1,4 the one at 4 threads.
      ratio = cell->second.size_ratio;
    }
    if (ratio > 0) std::printf(" | %.3f\n", ratio);
    else std::printf(" |\n");
  }
}

// ---- set-up ----------------------------------------------------------------------

std::string cpu_model() {
  std::ifstream f("/proc/cpuinfo");
  for (std::string line; std::getline(f, line);) {
    // The line has the form "model name : X"; the 2 steps over the colon and the space after it.
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "?";
}

std::string mem_total() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  long kib = 0;
  while (f >> key >> kib) {
    // The file gives KiB, and the division rounds down: 16,300,000 becomes 15 GiB.
    if (key == "MemTotal:") return std::to_string(kib / (1024 * 1024)) + " GiB";
    // Drops the unit at the end of the line, which would otherwise be read as the next key.
    f.ignore(1 << 10, '\n');
  }
  return "?";
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string compiler() {
#if defined(__clang__)
  // Clang is tested first because it defines __GNUC__ too.
  return std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("GCC ") + __VERSION__;
#else
  return "unknown";
#endif
}

int online_cpus() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell; at least one processor is then assumed.
  return n > 0 ? static_cast<int>(n) : 1;
}

// Help that was asked for goes to stdout with status 0, a wrong command line to stderr with a
// nonzero status. It does not return, so parse needs no error path after a call.
[[noreturn]] void usage(int status) {
  std::fprintf(status ? stderr : stdout,
               "usage: bench_archiver [--runs N] [--block 2m|16m] [--threads 1,4,all]\n"
               "                      [--inputs DIR] [--quick] [--qep PATH] [file...]\n"
               "  --runs N       timed runs per command, the median is printed (default 5)\n"
               "  --block SIZE   qep's block size (-mSIZE), e.g. 2m or 16m\n"
               "  --threads LIST thread counts for the multi-threaded table (all = %d)\n"
               "  --inputs DIR   the generated large inputs (made by make_inputs.sh if missing)\n"
               "  --quick        the corpus only\n"
               "  --qep PATH     the qep program to measure\n"
               "  file...        measure these files instead (each one input)\n",
               online_cpus());
  std::exit(status);
}

Options parse(int argc, char** argv) {
  Options o;
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  o.inputs = std::string(tmp && *tmp ? tmp : "/tmp") + "/qep-bench-inputs";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Fetches the argument of the current option and moves i past it, so the loop does not meet it
    // again as an option or a file.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (a == "--runs") {
      o.runs = std::atoi(value().c_str());
      // atoi gives 0 for text that is not a number, so this test turns away words as well as zero
      // and negative counts.
      if (o.runs < 1) usage(2);
    } else if (a == "--block") {
      o.block = value();
      // Accepts the size with or without the option letter: "-m16m", "m16m" and "16m" are all
      // stored as "16m".
      if (!o.block.empty() && o.block[0] == '-') o.block.erase(0, 1);
      if (!o.block.empty() && o.block[0] == 'm') o.block.erase(0, 1);
    } else if (a == "--threads") {
      std::stringstream list(value());
      for (std::string t; std::getline(list, t, ',');) {
        const int n = t == "all" ? online_cpus() : std::atoi(t.c_str());
        if (n < 1) usage(2);
        // Drops repeats: "4,all" on a machine with four processors is one count, not two equal
        // columns measured twice.
        if (std::find(o.threads.begin(), o.threads.end(), n) == o.threads.end()) {
          o.threads.push_back(n);
        }
      }
    } else if (a == "--inputs") {
      o.inputs = fs::absolute(value()).string();
    } else if (a == "--quick") {
      o.quick = true;
    } else if (a == "--qep") {
      // Made absolute because qep is started after a chdir into other directories, where a
      // relative path would no longer lead to it.
      o.qep = fs::absolute(value()).string();
    } else if (a == "--help" || a == "-h") {
      usage(0);
    } else if (!a.empty() && a[0] == '-') {
      usage(2);
    } else {
      o.files.push_back(a);
    }
  }
  return o;
}

// What this qep build offers: -tN (tried on a tiny file both ways) and --stdout.
QepSupport probe(const Options& o, const Scratch& s) {
  QepSupport q;
  const std::string dir = s.dir + "/probe";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream(dir + "/a.txt") << "probe\n";
  run({o.qep, "--help"}, dir, dir + "/help.txt", dir + "/help.txt");
  const std::string help = read_all(dir + "/help.txt");
  // A trial run tells more than the help text: if qep rejects -t2 it fails, and the flag stays
  // false.
  q.threads_create = run({o.qep, "-t2", "p.qep", "a.txt"}, dir, "/dev/null", s.err()).ok;
  if (q.threads_create) {
    fs::create_directories(dir + "/x", ec);
    // Extracts in a subdirectory, so the original a.txt is not the file compared afterwards. Exit
    // status and content must both be right for the flag to be set.
    q.threads_extract = run({o.qep, "-d", "-t2", "../p.qep"}, dir + "/x", "/dev/null", s.err()).ok &&
                        same_bytes({dir + "/a.txt"}, dir + "/x/a.txt");
  } else {
    // The trial with -t2 gave no usable archive, so one is made without the option for the
    // --stdout test below.
    run({o.qep, "p.qep", "a.txt"}, dir, "/dev/null", s.err());
  }
  // Asks the help text first and then tries the option, so --stdout is used just when it is listed
  // and restores the right bytes.
  if (help.find("--stdout") != std::string::npos) {
    q.to_stdout = run({o.qep, "-d", "--stdout", "p.qep"}, dir, dir + "/out.txt", s.err()).ok &&
                  same_bytes({dir + "/a.txt"}, dir + "/out.txt");
  }
  fs::remove_all(dir, ec);
  return q;
}

Input file_input(const std::string& path, const std::string& name, const std::string& note) {
  Input in;
  // Absolute, because qep runs inside the file's directory and the peers in the scratch directory.
  const fs::path p = fs::absolute(path);
  in.name = name;
  in.note = note;
  in.dir = p.parent_path().string();
  in.files = {p.filename().string()};
  in.single = p.string();
  // Equal sizes tell print_main that no tar is involved.
  in.bytes = in.single_bytes = size_of(in.single);
  return in;
}

std::vector<Input> corpus_inputs(const Scratch& s) {
  std::vector<Input> inputs;
  const std::string c = std::string(QEP_CORPUS);
  Input cant;
  cant.name = "canterbury";
  cant.dir = c + "/canterbury";
  std::error_code ec;
  // With the error code a missing directory yields no entries instead of an exception, and the
  // empty list leads to the message below.
  for (const auto& e : fs::directory_iterator(cant.dir, ec)) {
    if (e.is_regular_file()) cant.files.push_back(e.path().filename().string());
  }
  // The order of a directory listing is not defined; sorting gives qep's archive and the tar the
  // same file order on each run.
  std::sort(cant.files.begin(), cant.files.end());
  for (const std::string& f : cant.files) cant.bytes += size_of(cant.dir + "/" + f);
  cant.note = "the " + std::to_string(cant.files.size()) + " Canterbury files (" + cant.dir + ")";
  cant.single = s.dir + "/canterbury.tar";
  // Fixed owner, group and time keep the headers, and with them the compressed sizes, from
  // depending on who unpacked the corpus and when.
  Args tar = {"tar", "--create", "--file=" + cant.single, "--format=gnu", "--owner=0",
              "--group=0", "--numeric-owner", "--mtime=@0"};
  tar.insert(tar.end(), cant.files.begin(), cant.files.end());
  if (!cant.files.empty() && run(tar, cant.dir, "/dev/null", s.err()).ok) {
    cant.single_bytes = size_of(cant.single);
    inputs.push_back(cant);
  } else {
    std::printf("skipped the Canterbury files: no corpus at %s or no tar\n", cant.dir.c_str());
  }
  const std::string exe = c + "/exe/libstdc++-6.dll";
  if (size_of(exe) > 0) {
    inputs.push_back(file_input(exe, "exe", "x86 executable from the corpus (" + exe + ")"));
  }
  return inputs;
}

// The large inputs of DIR, made by make_inputs.sh (beside this source) when missing.
std::vector<Input> generated_inputs(const Options& o, const Scratch& s) {
  const std::string list = o.inputs + "/inputs.txt";
  // The list doubles as the sign that the inputs exist: if it is missing or empty, the script is
  // run.
  if (size_of(list) <= 0) {
    const std::string script = fs::path(__FILE__).parent_path().string() + "/make_inputs.sh";
    std::printf("making the large inputs: %s %s\n", script.c_str(), o.inputs.c_str());
    std::fflush(stdout);
    if (!run({"sh", script, o.inputs}, s.dir, "/dev/null", s.err()).ok) {
      std::printf("could not make them (%s); run make_inputs.sh DIR and pass --inputs DIR\n",
                  first_line(s.err()).c_str());
      return {};
    }
  }
  std::vector<Input> inputs;
  std::ifstream f(list);
  // Each line holds name, size and note, separated by tabs; the note takes the rest of the line.
  for (std::string line; std::getline(f, line);) {
    std::stringstream fields(line);
    std::string name, bytes, note;
    std::getline(fields, name, '\t');
    std::getline(fields, bytes, '\t');
    std::getline(fields, note);
    const std::string path = o.inputs + "/" + name;
    if (size_of(path) <= 0) continue;
    // Compared as text with the size in the list. An input that differs is still measured, but its
    // note says so in the report.
    if (std::to_string(size_of(path)) != bytes) {
      note += " [size differs from inputs.txt: remake them]";
    }
    inputs.push_back(file_input(path, name, note));
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // On Linux this is normally a tmpfs, which keeps disk speed out of qep's times. Without it the
  // temporary directory serves, and the report names its file system type.
  std::string base = "/dev/shm";
  if (!fs::is_directory(base)) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  std::string tmpl = base + "/qep-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "bench_archiver: cannot make a scratch directory in %s\n", base.c_str());
    return 1;
  }
  const Scratch s{tmpl};
  // Line buffering lets finished rows appear during a long run even when the output goes to a pipe
  // or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  struct utsname un {};
  ::uname(&un);
  std::printf("machine:  %s, %d online cores, %s memory; %s %s; load %s\n", cpu_model().c_str(),
              online_cpus(), mem_total().c_str(), un.sysname, un.release, load_average().c_str());
  std::printf("compiler: %s (this program and qep, one build)\n", compiler().c_str());
  std::printf("qep:      %s\n", o.qep.c_str());
  std::vector<std::string> peers;
  for (const char* t : {"bzip2", "xz", "zstd", "lbzip2", "pbzip2"}) {
    const std::string v = on_path(t) ? capture({t, "--version"}, s.dir) : "absent: skipped";
    std::printf("%-9s %s\n", (std::string(t) + ":").c_str(), v.c_str());
    if (on_path(t)) peers.push_back(t);
  }
  // Has to precede the measurements, since the command lines of qep are built from its result.
  const QepSupport q = probe(o, s);
  std::vector<int> counts = o.threads;
  std::printf("threads:  ");
  if (counts.empty()) {
    std::printf("single thread only (--threads LIST adds the multi-threaded table)\n");
  } else if (!q.threads_create) {
    std::printf("qep has no -tN (qep -t2 failed on a small file): qep single thread only\n");
  } else {
    std::printf("qep -tN for creation%s\n", q.threads_extract ? " and extraction" : " only");
  }
  std::printf("scratch:  %s (%s); qep extracts %s\n", s.dir.c_str(), fs_type(s.dir).c_str(),
              q.to_stdout ? "with --stdout to /dev/null" : "into a fresh directory there");
  std::printf("timing:   median of %d runs, each command one process, inputs in the page cache;\n"
              "          peers write to /dev/null; ratios are time/time of bzip2 -9 and bzip2 -d\n",
              o.runs);

  std::vector<Input> inputs;
  if (!o.files.empty()) {
    for (const std::string& f : o.files) {
      if (fs::is_regular_file(f)) inputs.push_back(file_input(f, fs::path(f).filename(), f));
      else std::printf("skipped %s: not a regular file\n", f.c_str());
    }
  } else {
    inputs = corpus_inputs(s);
    if (!o.quick) {
      const std::vector<Input> more = generated_inputs(o, s);
      inputs.insert(inputs.end(), more.begin(), more.end());
    }
  }
  const auto have = [&](const std::string& t) {
    return std::find(peers.begin(), peers.end(), t) != peers.end();
  };

  std::vector<std::string> summary;
  for (const Input& in : inputs) {
    // For a tar input this covers both forms, the tar the peers read and the single files qep
    // reads.
    std::vector<std::string> paths = {in.single};
    for (const std::string& f : in.files) paths.push_back(in.dir + "/" + f);
    warm(paths);

    // qep is put first and bzip2, if present, directly after it; the summary below relies on these
    // two places.
    std::vector<Contender> cs = {qep_contender(o, q, in, s, 0)};
    // Runs on through the threads table, so no two peers of one input share an archive name.
    int index = 0;
    for (const Peer& p : single_peers()) {
      if (have(p.pack[0])) cs.push_back(peer_contender(p.label, p.pack, p.unpack, in, s, index++));
    }
    measure(cs, o.runs, s);
    print_main(in, cs);
    const Contender& qc = cs[0];
    // Without bzip2 another tool may stand in this place, hence the test of the label.
    const Contender* bz = cs.size() > 1 && cs[1].label == "bzip2 -9" && cs[1].ok() ? &cs[1] : nullptr;
    char line[256];
    if (qc.ok() && bz) {
      std::snprintf(line, sizeof line, "%-12s %10ld | %7.3f %7.2f %7.2f | %7.2f %7.2f", in.name.c_str(),
                    in.bytes, static_cast<double>(qc.packed) / bz->packed,
                    median(qc.tc) / median(bz->tc), median(qc.tx) / median(bz->tx),
                    mbps(qc.in_bytes, median(qc.tc)), mbps(qc.in_bytes, median(qc.tx)));
    } else {
      std::snprintf(line, sizeof line, "%-12s %10ld | %s", in.name.c_str(), in.bytes,
                    qc.ok() ? "no bzip2 to compare with" : qc.problem.c_str());
    }
    std::string entry = line;

    if (counts.empty()) {
      summary.push_back(entry);
      continue;
    }
    // The threads table: one row per tool, MB/s per thread count. At one thread
    // the single-thread commands above stand for qep, xz and zstd.
    std::map<std::string, std::map<int, Cell>> cells;
    // Fixes the order of the rows. bzip2 itself has just the one-thread column and serves there as
    // the reference.
    std::vector<std::string> rows = {"qep", "bzip2 -9"};
    auto put = [&](const std::string& row, int n, const Contender& c) {
      // A failed tool leaves no cell, which print_threads shows as a dash.
      if (!c.ok()) return;
      Cell& cell = cells[row][n];
      cell.have = true;
      cell.c = mbps(c.in_bytes, median(c.tc));
      cell.x = mbps(c.in_bytes, median(c.tx));
      cell.size_ratio = bz ? static_cast<double>(c.packed) / bz->packed : 0;
    };
    for (const Contender& c : cs) {
      // qep's one run above ("qep -t1", "qep -m16m -t1", ...).
      if (c.label.rfind("qep", 0) == 0) put("qep", 1, c);
      if (c.label == "bzip2 -9") put("bzip2 -9", 1, c);
    }
    // Called for the labels alone, to name the rows. "xz -6" meets the result of the same name
    // above and takes it over; "lbzip2 -9" has none there and is measured below.
    for (const Peer& p : threaded_peers(1)) {
      const std::string row = p.label.substr(0, p.label.rfind(' '));
      rows.push_back(row);
      for (const Contender& c : cs) {
        if (c.label == row) put(row, 1, c);
      }
    }
    for (int n : counts) {
      std::vector<Contender> ts;
      // At one thread qep's figures come from the main table, so it is not run again.
      if (q.threads_create && n > 1) ts.push_back(qep_contender(o, q, in, s, n));
      for (const Peer& p : threaded_peers(n)) {
        const std::string row = p.label.substr(0, p.label.rfind(' '));
        // The order of the tests matters: cells[row] creates the row when it is looked up, and
        // asking for the tool first keeps absent tools out of the table.
        if (!have(p.pack[0]) || (n == 1 && cells[row].count(1))) continue;
        ts.push_back(peer_contender(p.label, p.pack, p.unpack, in, s, index++));
      }
      measure(ts, o.runs, s);
      for (const Contender& c : ts) {
        // qep's label may carry several flags, so cutting off its last word would not give "qep";
        // it is recognised by its prefix instead.
        const std::string row = c.label.rfind("qep", 0) == 0 ? "qep"
                                                            : c.label.substr(0, c.label.rfind(' '));
        if (!c.ok()) std::printf("   %s: %s\n", c.label.c_str(), c.problem.c_str());
        put(row, n, c);
      }
    }
    print_threads(counts, rows, cells);
    const auto& qrow = cells["qep"];
    for (int n : counts) {
      const auto one = qrow.find(1), at = qrow.find(n);
      // A speed-up needs both the one-thread run and the run at n; where one is lacking, the
      // summary line simply goes without this part.
      if (n == 1 || one == qrow.end() || at == qrow.end() || !at->second.have) continue;
      // Ratio of the speeds: 20 MB/s at one thread and 70 at four print as x3.50.
      std::snprintf(line, sizeof line, " | t%d x%.2f/x%.2f", n, at->second.c / one->second.c,
                    at->second.x / one->second.x);
      entry += line;
    }
    summary.push_back(entry);
  }

  std::printf("\n== qep against bzip2 -9 / bzip2 -d (time ratios: below 1 is faster)%s\n",
              o.block.empty() ? "" : (", qep -m" + o.block).c_str());
  std::printf("%-12s %10s | %7s %7s %7s | %7s %7s%s\n", "input", "bytes", "size", "create",
              "extract", "c MB/s", "x MB/s",
              counts.empty() || !q.threads_create ? "" : " | speed-up create/extract over one thread");
  for (const std::string& line : summary) std::printf("%s\n", line.c_str());
  std::printf("load at the end: %s\n", load_average().c_str());
  std::error_code ec;
  fs::remove_all(s.dir, ec);
  return 0;
}
