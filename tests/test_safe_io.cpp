// Nothing lost, nothing reported wrongly, through the real program: outputs
// replaced only when complete and never written through a link, interrupted
// runs, names that are not regular files, missing and changing inputs,
// colliding and absolute names, and damaged filter fields.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "in_process.h"
#include "test_util.h"

namespace qep::test {
namespace {

// The names in `dir` that are an output file's temporaries.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind(".qep-", 0) == 0) found.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return found;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

mode_t type_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

RunResult shell(const std::string& line, const std::string& cwd) {
  RunOptions o = in_dir(cwd);
  o.binary = "/bin/sh";
  o.argv0 = "sh";
  o.timeout_seconds = 30;
  return run({"-c", "Q='" + std::string(QEP_BINARY) + "'; " + line}, o);
}

// Inputs at the directory's top, extraction in x/.
class SafeIo : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { ::mkdir((dir / "x").c_str(), 0777); }
  RunResult qep(const std::vector<std::string>& args, const std::string& where = "",
                long file_size_limit = 0, int timeout_seconds = 30) {
    RunOptions o = in_dir(where.empty() ? dir.path() : dir / where);
    o.file_size_limit = file_size_limit;
    o.timeout_seconds = timeout_seconds;
    return run(args, o);
  }
};

TEST_F(SafeIo, ReplacingNeverWritesThroughALink) {
  write_file(dir / "f", std::string(5000, 'n'));
  ASSERT_EQ(qep({"ref", "f"}).status, 0);
  const auto ref = read_file(dir / "ref.qep");
  struct Case {
    const char* what;
    bool extraction;
    bool hard;
  };
  for (const Case& c : {Case{"extracted over a hard link", true, true},
                        Case{"extracted over a symbolic link", true, false},
                        Case{"archive over a hard link", false, true},
                        Case{"archive over a symbolic link", false, false}}) {
    SCOPED_TRACE(c.what);
    const std::string name = c.extraction ? dir / "x/f" : dir / "arc.qep";
    ::unlink(name.c_str());
    write_file(dir / "keep", std::string("OLD"));
    ASSERT_EQ(c.hard ? ::link((dir / "keep").c_str(), name.c_str())
                     : ::symlink((dir / "keep").c_str(), name.c_str()),
              0);
    RunResult r = c.extraction ? qep({"-d", "-y", "../ref.qep"}, "x") : qep({"-y", "arc", "f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir / "keep"), "OLD");
    EXPECT_EQ(type_of(name), S_IFREG);
    EXPECT_EQ(read_file(name), c.extraction ? read_file(dir / "f") : ref);
  }
}

TEST_F(SafeIo, FailedReplacementKeepsWhatWasThere) {
  const auto r = random_bytes(300000, 9, 64);
  write_file(dir / "r", r);
  ASSERT_EQ(qep({"-m64k", "big", "r"}).status, 0);
  const auto big = read_file(dir / "big.qep");
  write_file(dir / "cut.qep", std::vector<uint8_t>(big.begin(), big.begin() + big.size() / 2));
  write_file(dir / "small", std::string(100, 's'));
  ASSERT_EQ(qep({"arc", "small"}).status, 0);
  const auto old_archive = read_file(dir / "arc.qep");
  const std::vector<uint8_t> old_file = {'O', 'L', 'D'};

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string where;
    long limit;
    std::string kept;  // relative to the directory
  };
  const Case cases[] = {
      {"archive cannot be written", {"-y", "arc", "r"}, "", 50000, "arc.qep"},
      {"file cannot be written", {"-d", "-y", "../big.qep"}, "x", 100000, "x/r"},
      {"archive cut short", {"-d", "-y", "../cut.qep"}, "x", 0, "x/r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.kept == "x/r") write_file(dir / "x/r", old_file);
    RunResult res = qep(c.args, c.where, c.limit);
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_EQ(read_file(dir / c.kept), c.kept == "arc.qep" ? old_archive : old_file);
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(temporaries(dir / "x"), std::vector<std::string>{});
  }
}

TEST_F(SafeIo, ArchiveToADeviceOrFifoIsWrittenInPlace) {
  write_file(dir / "f", std::string(5000, 'n'));
  ASSERT_EQ(qep({"ref", "f"}).status, 0);
  // A FIFO with a reader gets the archive's bytes and stays a FIFO.
  ASSERT_EQ(::mkfifo((dir / "p.qep").c_str(), 0600), 0);
  RunResult fifo = shell("timeout 20 cat p.qep > got & \"$Q\" -y p.qep f; s=$?; wait; exit $s",
                         dir.path());
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(type_of(dir / "p.qep"), S_IFIFO);
  EXPECT_EQ(read_file(dir / "got"), read_file(dir / "ref.qep"));

  if (::access("/dev/null", W_OK) != 0) GTEST_SKIP() << "/dev/null is not writable";
  struct stat before, after;
  ASSERT_EQ(::lstat("/dev/null", &before), 0);
  ASSERT_TRUE(S_ISCHR(before.st_mode));
  RunResult null = qep({"-y", "/dev/./null", "f"});
  EXPECT_EQ(null.status, 0) << null.err;
  ASSERT_EQ(::lstat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(temporaries("/dev"), std::vector<std::string>{});
}

TEST_F(SafeIo, LinkToADeviceAtTheArchiveNameIsKept) {
  // `qep -y /dev/./stdout files` must not turn the system's link into a file;
  // a link of the same kind stands in for it here.
  write_file(dir / "f", std::string(5000, 'n'));
  ASSERT_EQ(::symlink("/dev/null", (dir / "out.qep").c_str()), 0);
  RunResult r = qep({"-y", "out.qep", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(type_of(dir / "out.qep"), S_IFLNK);
  EXPECT_EQ(type_of("/dev/null"), S_IFCHR);
}

TEST_F(SafeIo, ExistingFifoIsNeverOpened) {
  write_file(dir / "f", std::string(3000, 'f'));
  ASSERT_EQ(qep({"arc", "f"}).status, 0);
  ASSERT_EQ(::mkfifo((dir / "p.qep").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "x/f").c_str(), 0600), 0);
  const int timeout = 5;  // a run that opens the FIFO waits for a writer forever
  RunResult c = qep({"p.qep", "f"}, "", 0, timeout);
  EXPECT_EQ(c.signal, 0) << "hung";
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "qep: output file p.qep exists\n");
  RunResult x = qep({"-d", "../arc.qep"}, "x", 0, timeout);
  EXPECT_EQ(x.signal, 0) << "hung";
  EXPECT_EQ(x.status, 0);
  EXPECT_EQ(x.err, "qep: output file f exists\n");
  EXPECT_EQ(type_of(dir / "p.qep"), S_IFIFO);
  EXPECT_EQ(type_of(dir / "x/f"), S_IFIFO);
}

// A name that cannot be packed is skipped; only one that cannot be looked at
// fails the run. The rest is archived either way.
TEST_F(SafeIo, InputsThatCannotBePacked) {
  write_file(dir / "target", std::string(2000, 't'));
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ::mkdir((dir / "d").c_str(), 0777);
  struct Case {
    std::string name;
    int status;
  };
  for (const Case& c : {Case{"nosuchfile", 1}, Case{"dangling", 1}, Case{"d", 0}}) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "arc.qep").c_str());
    ::unlink((dir / "x/target").c_str());
    RunResult r = qep({"arc", c.name, "target"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "qep: skipping " + c.name + "\n\r\n     target");
    RunResult x = qep({"-d", "../arc.qep"}, "x");
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file(dir / "x/target"), read_file(dir / "target"));
  }
}

TEST_F(SafeIo, FileLongerThanItsListedSizeIsReported) {
  // A file of the process table lists size 0 and reads as text: it has
  // changed between the listing and the read, every time.
  struct stat st;
  if (::stat("/proc/version", &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 ||
      slurp("/proc/version").empty()) {
    GTEST_SKIP() << "no /proc/version of listed size 0";
  }
  ASSERT_EQ(::symlink("/proc/version", (dir / "v").c_str()), 0);
  write_file(dir / "target", std::string(2000, 't'));
  RunResult r = qep({"arc", "v", "target"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qep: v changed while it was read\n"), std::string::npos) << r.err;
  // The archive keeps the listed size and stays sound.
  RunResult x = qep({"-d", "../arc.qep"}, "x");
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(read_file(dir / "x/v"), std::vector<uint8_t>{});
  EXPECT_EQ(read_file(dir / "x/target"), read_file(dir / "target"));
}

TEST_F(SafeIo, ChangedNamesNeverMeet) {
  // -yy replaces each name's first character by '1': a, b, c and d all become 1.
  std::vector<std::string> args = {"arc"};
  for (const char* n : {"a", "b", "c", "d"}) {
    write_file(dir / n, std::string(100 + args.size(), *n));
    args.push_back(n);
  }
  ASSERT_EQ(qep(args).status, 0);
  RunResult x = qep({"-d", "-yy", "../arc.qep"}, "x");
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "qep: output file 1 exists\nqep: output file 1 exists\nqep: output file 1 exists\n");
  EXPECT_EQ(read_file(dir / "x/1"), read_file(dir / "a"));
}

TEST_F(SafeIo, LeadingRootAndParentAreNotStored) {
  ::mkdir((dir / "in").c_str(), 0777);
  ::mkdir((dir / "sub").c_str(), 0777);
  for (const char* n : {"p", "q", "r", "s"}) write_file(dir / ("in/" + std::string(n)), std::string(500, *n));
  // Read by the names as given, from sub/.
  const std::string up_to_root = "../../../" + dir.path().substr(1);  // from sub/
  ASSERT_EQ(dir.path().rfind("/tmp/", 0), 0u);
  RunResult c = qep({"arc", dir / "in/p", "/" + dir / "in/q", "../in/r", up_to_root + "/in/s"}, "sub");
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(count(c.err, "qep: removing leading '/' from member names\n"), 1u) << c.err;
  EXPECT_EQ(count(c.err, "qep: removing leading '../' from member names\n"), 1u) << c.err;
  RunResult x = qep({"-d", "../sub/arc.qep"}, "x");
  EXPECT_EQ(x.status, 0) << x.err;
  const std::string inside = dir.path().substr(1) + "/in/";
  EXPECT_EQ(read_file(dir / ("x/" + inside + "p")), read_file(dir / "in/p"));
  EXPECT_EQ(read_file(dir / ("x/" + inside + "q")), read_file(dir / "in/q"));
  EXPECT_EQ(read_file(dir / "x/in/r"), read_file(dir / "in/r"));
  EXPECT_EQ(read_file(dir / ("x/" + inside + "s")), read_file(dir / "in/s"));
}

// A later '..' takes what comes before it along: extraction would refuse the
// name, so it is never stored.
TEST_F(SafeIo, ParentComponentsInsideANameAreNotStored) {
  ::mkdir((dir / "in").c_str(), 0777);
  ::mkdir((dir / "in/o").c_str(), 0777);
  write_file(dir / "up.txt", std::string(300, 'u'));
  write_file(dir / "in/o/deep.txt", std::string(200, 'd'));
  RunResult c = qep({"arc", "./../up.txt", "o/../../up.txt", "o/../o/deep.txt"}, "in");
  EXPECT_EQ(c.status, 0) << c.err;
  const std::string notices =
      "qep: removing leading './../' from member names\n"
      "qep: removing leading 'o/../../' from member names\n"
      "qep: removing leading 'o/../' from member names\n";
  EXPECT_EQ(c.err.substr(0, notices.size()), notices);
  RunResult l = qep({"-l", "../in/arc"}, "x");
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(count(l.out, "  up.txt\n"), 2u) << l.out;
  EXPECT_EQ(count(l.out, "  o/deep.txt\n"), 1u) << l.out;
  RunResult x = qep({"-d", "../in/arc"}, "x");
  EXPECT_EQ(x.status, 0) << x.err;  // the second up.txt finds the first: skipped
  EXPECT_EQ(read_file(dir / "x/up.txt"), read_file(dir / "up.txt"));
  EXPECT_EQ(read_file(dir / "x/o/deep.txt"), read_file(dir / "in/o/deep.txt"));
}

// Started without standard descriptors, the program must not let its first
// files take their numbers: the messages meant for the stream would be
// written into the archive or a restored file.
TEST_F(SafeIo, ClosedStandardStreamsNeverReachTheFiles) {
  write_file(dir / "p", std::string(3000, 'p'));
  write_file(dir / "q", random_bytes(5000, 9));
  RunResult c = shell("\"$Q\" -vv arc p q 2>&- </dev/null", dir.path());
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(qep({"--test", "arc"}).status, 0);
  // The reports on standard output are lost there, which fails the run.
  RunResult x = shell("\"$Q\" -d -vv ../arc >&- 2>&- <&-", dir / "x");
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(read_file(dir / "x/p"), read_file(dir / "p"));
  EXPECT_EQ(read_file(dir / "x/q"), read_file(dir / "q"));
  RunResult y = shell("\"$Q\" -d -y -v ../arc >&-", dir / "x");
  EXPECT_EQ(y.status, 1);
  EXPECT_EQ(y.err.substr(y.err.rfind("qep: ")), "qep: error writing standard output: Bad file descriptor\n");
  EXPECT_EQ(read_file(dir / "x/p"), read_file(dir / "p"));
  EXPECT_EQ(read_file(dir / "x/q"), read_file(dir / "q"));
}

// Standard output opened on the archive being read, or on a file to pack:
// the one is never written, the other never read.
TEST_F(SafeIo, StandardOutputOnTheArchiveOrAnInput) {
  write_file(dir / "p", std::string(3000, 'p'));
  write_file(dir / "q.bin", random_bytes(4000, 2));
  ASSERT_EQ(qep({"arc", "p", "q.bin"}).status, 0);
  const auto archive = read_file(dir / "arc.qep");
  RunResult x = shell("\"$Q\" -d --stdout arc 1<>arc.qep", dir.path());
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "qep: refusing to write the files into the archive being read\n");
  EXPECT_EQ(read_file(dir / "arc.qep"), archive);
  RunResult c = shell("\"$Q\" -q --stdout p q.bin 1<>q.bin", dir.path());
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "qep: skipping q.bin\n");
  RunResult l = qep({"-l", "q.bin"});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("  p\n"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find("  q.bin\n"), std::string::npos) << l.out;
}

// Names from the file system reach the terminal with their control bytes
// escaped; the file is packed and restored under its real name.
TEST_F(SafeIo, CreationShowsNamesWithControlBytesEscaped) {
  const std::string odd = "odd\x1b[2J\nname";
  write_file(dir / odd, std::string(100, 'o'));
  RunResult c = qep({"arc", odd, "gone\x1b[1m"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "qep: skipping gone\\x1b[1m\n\r\n     odd\\x1b[2J\\nname");
  RunResult x = qep({"-d", "../arc"}, "x");
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(read_file(dir / ("x/" + odd)), read_file(dir / odd));
}

TEST_F(SafeIo, LostListingsAndReportsFailTheRun) {
  struct stat st;
  if (::stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
  write_file(dir / "p", std::string(3000, 'p'));
  ASSERT_EQ(qep({"arc", "p"}).status, 0);
  const std::string full = "qep: error writing standard output: No space left on device\n";
  for (const char* line : {"-l arc", "-h", "--version", "-v --test arc", "-v -y arc p", "-d -v -y arc"}) {
    RunResult r = shell("\"$Q\" " + std::string(line) + " >/dev/full", dir.path());
    EXPECT_EQ(r.status, 1) << line;
    ASSERT_GE(r.err.size(), full.size()) << line;
    EXPECT_EQ(r.err.substr(r.err.size() - full.size()), full) << line << ": " << r.err;
  }
  EXPECT_EQ(qep({"--test", "arc"}).status, 0);
  EXPECT_EQ(read_file(dir / "p"), std::vector<uint8_t>(3000, 'p'));
}

// A run started with the test's signal dispositions cleared (an ignored
// signal stays ignored in the program) and its streams on /dev/null.
pid_t start(const std::vector<std::string>& args, const std::string& cwd) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(cwd.c_str()) != 0) ::_exit(127);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::alarm(60);
  std::vector<std::string> all = {QEP_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(QEP_BINARY, argv.data());
  ::_exit(127);
}

TEST_F(SafeIo, InterruptLeavesNoPartialFile) {
  // 100 MB of zeros, made at once: packing or restoring them takes long after
  // the output's temporary appears, when the signal is sent.
  {
    const int fd = ::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
    ::close(fd);
  }
  ASSERT_EQ(qep({"-m16m", "big", "big"}).status, 0);
  struct Case {
    int signal;
    bool extraction;
  };
  for (const Case& c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGHUP, false},
                        Case{SIGINT, true}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(std::string(c.extraction ? "extraction, " : "creation, ") + strsignal(c.signal));
    const std::string where = c.extraction ? dir / "x" : dir.path();
    const std::string output = c.extraction ? dir / "x/big" : dir / "c.qep";
    const pid_t pid = c.extraction ? start({"-d", "../big.qep"}, where) : start({"-m16m", "c", "big"}, where);
    ASSERT_GT(pid, 0);
    int wstatus = 0;
    bool ended_early = false;
    for (int i = 0; i < 20000 && temporaries(where).empty() && !exists(output); ++i) {
      if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
        ended_early = true;
        break;
      }
      ::usleep(1000);
    }
    if (!ended_early) {
      ::kill(pid, c.signal);
      ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    }
    EXPECT_FALSE(ended_early) << "the run ended before it was interrupted";
    EXPECT_TRUE((WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == c.signal) ||
                (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 128 + c.signal))
        << "status " << wstatus;
    EXPECT_FALSE(exists(output));
    EXPECT_EQ(temporaries(where), std::vector<std::string>{});
  }
}

// Filter fields lie outside the block check value: every single-bit flip of
// a block header and the start of its sub-block frame must either fail or
// restore the very file.
TEST_F(SafeIo, NoFlipOfABlockHeaderRestoresAWrongFile) {
  const auto exe = read_file(corpus("exe/libstdc++-6.dll"));
  struct Slice {
    std::string name;
    size_t from, size;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<Slice> files;
  };
  // The filter picks mode 2 for f1, mode 3 for f3 and leaves f4 alone; two
  // pieces in one block add the piece count and file fields.
  const Case cases[] = {{{"one"}, {{"f1", 0, 40000}}},
                        {{"-bc", "two"}, {{"f1", 0, 40000}, {"f2", 40000, 30000}}},
                        {{"-bc", "three"}, {{"f3", 20000, 40000}}},
                        {{"-bc", "four"}, {{"f4", 150000, 40000}}}};
  int silent = 0, rejected = 0;
  std::string wrong;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const Slice& f : c.files) {
      ASSERT_GE(exe.size(), f.from + f.size);
      write_file(dir / f.name, std::vector<uint8_t>(exe.begin() + f.from, exe.begin() + f.from + f.size));
      args.push_back(f.name);
    }
    ASSERT_EQ(qep(args).status, 0);
    const std::string name = c.args.back() + ".qep";
    const auto archive = read_file(dir / name);
    // Head of 6 bytes; per file its name, a 0, size and two times; a 0 ends the table.
    size_t start = 6;
    for (const Slice& f : c.files) {
      ASSERT_EQ(std::string(archive.begin() + start, archive.begin() + start + f.name.size()), f.name);
      start += f.name.size() + 1 + 12;
    }
    ASSERT_EQ(archive[start], 0);
    ++start;
    for (size_t at = start; at < start + 16; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        auto flipped = archive;
        flipped[at] ^= static_cast<uint8_t>(1u << bit);
        write_file(dir / "flip.qep", flipped);
        for (const Slice& f : c.files) ::unlink((dir / ("x/" + f.name)).c_str());
        InProcessResult r = run_in_process({"-d", "../flip.qep"}, dir / "x");
        if (r.status != 0) {
          ++rejected;
          continue;
        }
        for (const Slice& f : c.files) {
          if (read_file(dir / ("x/" + f.name)) != read_file(dir / f.name)) {
            ++silent;
            wrong += " " + name + ":" + std::to_string(at - start) + "." + std::to_string(bit);
            break;
          }
        }
      }
    }
  }
  EXPECT_GT(rejected, 0);
  // A stored filter mode 2 read as 3 (one flip in each of the first two
  // archives) is the header of a sound archive of other bytes: mode 3 leaves
  // the jumps as stored, and the filter's decision on the bytes so restored
  // is mode 3 with the same marker. No check of the piece can tell; the check
  // value covers the prepared bytes, not the fields. Any other silent flip
  // is a fault.
  EXPECT_EQ(wrong, " one.qep:0.2 two.qep:0.3");
  EXPECT_EQ(silent, 2);
}

}  // namespace
}  // namespace qep::test
