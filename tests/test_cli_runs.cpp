// The runs behind the added options, through the real program: --test,
// --stdout, --stdin and -q -> status, streams and the files left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_util.h"

namespace qep::test {
namespace {

const std::string kQep = QEP_BINARY;
const std::string kUnqep = kQep.substr(0, kQep.rfind('/') + 1) + "unqep";


// `program` (the binary or its unqep link) in `cwd`, its standard input read
// from `input` when one is given.
RunResult qep_in(const std::string& cwd, const std::string& program, const std::vector<std::string>& args,
                 const std::string& input = "") {
  RunOptions o = in_dir(cwd);
  o.timeout_seconds = 30;
  if (input.empty()) {
    o.binary = program;
    return run(args, o);
  }
  o.binary = "/bin/sh";
  o.argv0 = "sh";
  std::vector<std::string> all = {"-c", "f=$1; shift; exec \"$0\" \"$@\" < \"$f\"", program, input};
  all.insert(all.end(), args.begin(), args.end());
  return run(all, o);
}

RunResult shell(const std::string& line, const std::string& cwd) {
  RunOptions o = in_dir(cwd);
  o.binary = "/bin/sh";
  o.argv0 = "sh";
  o.timeout_seconds = 30;
  return run({"-c", "Q='" + kQep + "'; " + line}, o);
}

// The program with its standard output on `out_fd`, SIGPIPE at its default
// (the program must guard against it itself); stderr collected.
RunResult run_to_fd(const std::vector<std::string>& args, const std::string& cwd, int out_fd) {
  char tmpl[] = "/tmp/qep-err-XXXXXX";
  const int err_fd = ::mkstemp(tmpl);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    ::alarm(30);
    std::vector<std::string> all = {kQep};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kQep.c_str(), argv.data());
    ::_exit(127);
  }
  RunResult r;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  ::close(err_fd);
  r.err = slurp(tmpl);
  ::unlink(tmpl);
  return r;
}

class CliRuns : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { ::mkdir((dir / "x").c_str(), 0777); }
  // Two text files over several 64 KiB blocks, and a cut and a damaged copy.
  void make_archives() {
    for (const char* n : {"alice29.txt", "fields.c"}) write_file(dir / n, read_file(corpus(std::string("canterbury/") + n)));
    ASSERT_EQ(qep_in(dir.path(), kQep, {"-m64k", "arc", "alice29.txt", "fields.c"}).status, 0);
    auto whole = read_file(dir / "arc.qep");
    ASSERT_GT(whole.size(), 40000u);
    write_file(dir / "cut.qep", std::vector<uint8_t>(whole.begin(), whole.begin() + 30000));
    whole[20000] ^= 0x10;  // inside a block's payload
    write_file(dir / "damaged.qep", whole);
    // Raw blocks of 4 KiB: 21 bytes of head and table, then a 4-byte header,
    // 4096 bytes and the check value; a cut after the first block leaves no
    // block damaged, only the file short.
    write_file(dir / "r", random_bytes(10000, 3));
    ASSERT_EQ(qep_in(dir.path(), kQep, {"-m4k", "-os", "-od", "raw", "r"}).status, 0);
    const auto raw = read_file(dir / "raw.qep");
    ASSERT_EQ(raw.size(), 21u + 2 * 4104 + (2 + 1808 + 4));
    write_file(dir / "short.qep", std::vector<uint8_t>(raw.begin(), raw.begin() + 21 + 4104));
  }
};

TEST_F(CliRuns, TestChecksTheArchiveAndWritesNothing) {
  make_archives();
  // A stored name already there must not be reported or touched.
  write_file(dir / "x/fields.c", std::string("mine"));
  const std::string before = listing(dir.path());
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string input;  // standard input, for --stdin
    int status;
    std::string err;
  };
  const std::string corrupt = "QEP file ../damaged.qep is corrupt\n";
  const Case cases[] = {
      {kQep, {"--test", "../arc.qep"}, "", 0, ""},
      {kQep, {"--test", "../arc"}, "", 0, ""},  // ../arc is missing: ../arc.qep
      {kUnqep, {"--test", "../arc.qep"}, "", 0, ""},
      {kQep, {"--test", "--stdin"}, "../arc.qep", 0, ""},
      {kQep, {"--test", "../cut.qep"}, "", 1, "qep: QEP file ../cut.qep is corrupt\n"},
      {kQep, {"--test", "../short.qep"}, "", 1, "qep: r is incomplete\n"},
      {kQep, {"--test", "../damaged.qep"}, "", 1, "qep: " + corrupt},
      {kQep, {"--test", "-i", "../damaged.qep"}, "", 1, "qep: " + corrupt},  // never waved through
      {kUnqep, {"--test", "../damaged.qep"}, "", 1, "unqep: " + corrupt},
      {kUnqep, {"--test", "../cut.qep"}, "", 1, "unqep: QEP file ../cut.qep is corrupt\n"},
      {kQep, {"--test", "--stdin"}, "../damaged.qep", 1, "qep: QEP file standard input is corrupt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.substr(c.program.rfind('/') + 1) + " " + c.args.back() + " " + c.input);
    RunResult r = qep_in(dir / "x", c.program, c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(dir.path()), before);
  }
  EXPECT_EQ(slurp(dir / "x/fields.c"), "mine");
}

TEST_F(CliRuns, ArchiveFromStandardInput) {
  make_archives();
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{kQep, {"-d", "--stdin"}}, Case{kUnqep, {"--stdin"}}}) {
    SCOPED_TRACE(c.program);
    ASSERT_EQ(std::system(("rm -rf '" + dir / "x" + "' && mkdir '" + dir / "x" + "'").c_str()), 0);
    RunResult r = qep_in(dir / "x", c.program, c.args, "../arc.qep");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "x/alice29.txt"), read_file(dir / "alice29.txt"));
    EXPECT_EQ(read_file(dir / "x/fields.c"), read_file(dir / "fields.c"));
  }
  RunResult listed = qep_in(dir / "x", kQep, {"--list", "--stdin"}, "../arc.qep");
  RunResult named = qep_in(dir / "x", kQep, {"--list", "../arc.qep"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, named.out);
  EXPECT_NE(listed.out.find("  alice29.txt\n"), std::string::npos) << listed.out;
  // A cut archive through the pipe: the files are reported as a file's are.
  RunResult cut = qep_in(dir / "x", kQep, {"-d", "-y", "--stdin"}, "../cut.qep");
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.err, "qep: QEP file standard input is corrupt\n");
}

TEST_F(CliRuns, FilesToStandardOutput) {
  make_archives();
  // A stored name already there is neither reported nor touched.
  write_file(dir / "x/fields.c", std::string("mine"));
  const std::string before = listing(dir.path());
  std::string both;
  for (const char* n : {"alice29.txt", "fields.c"}) {
    const auto bytes = read_file(dir / n);
    both.append(bytes.begin(), bytes.end());
  }
  const auto r_bytes = read_file(dir / "r");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string input;  // standard input, for --stdin
    int status;
    std::string out;
    std::string err;
    bool exact = true;
  };
  const Case cases[] = {
      {kQep, {"-d", "--stdout", "../arc.qep"}, "", 0, both, ""},
      {kQep, {"--stdout", "../arc", "-d"}, "", 0, both, ""},
      {kUnqep, {"--stdout", "../arc.qep"}, "", 0, both, ""},
      {kQep, {"-d", "--stdin", "--stdout"}, "../arc.qep", 0, both, ""},
      // What a cut archive holds whole comes out; the rest is reported.
      {kQep, {"-d", "--stdout", "../short.qep"}, "", 1, std::string(r_bytes.begin(), r_bytes.begin() + 4096),
       "qep: r is incomplete\n"},
      {kQep, {"-d", "--stdout", "../damaged.qep"}, "", 1, both, "qep: QEP file ../damaged.qep is corrupt\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.substr(c.program.rfind('/') + 1) + " " + c.args.back() + " " + c.input);
    RunResult r = qep_in(dir / "x", c.program, c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.exact) {
      EXPECT_EQ(r.out, c.out);
    } else {
      // A damaged block stops the run: what came before it, at most.
      EXPECT_LE(r.out.size(), c.out.size());
      EXPECT_EQ(c.out.compare(0, r.out.size(), r.out), 0);
    }
    EXPECT_EQ(listing(dir.path()), before);
  }
  EXPECT_EQ(slurp(dir / "x/fields.c"), "mine");

  // The reports of -v go to the standard error, beside the bytes.
  RunResult verbose = qep_in(dir / "x", kQep, {"-d", "-v", "--stdout", "../arc.qep"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.out, both);
  EXPECT_NE(verbose.err.find("Memory used: "), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find("bytes: alice29.txt"), std::string::npos) << verbose.err;

  // A pipe whose reader has gone: the write error, not death by SIGPIPE.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  RunResult closed = run_to_fd({"-d", "--stdout", "../arc.qep"}, dir / "x", p[1]);
  ::close(p[1]);
  EXPECT_EQ(closed.signal, 0);
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "qep: error writing standard output: Broken pipe\n");
  EXPECT_EQ(listing(dir.path()), before);
}

TEST_F(CliRuns, StdoutAndStdinRoundTripTheCorpus) {
  const std::string canterbury = corpus("canterbury");
  std::vector<std::string> names;
  if (DIR* d = ::opendir(canterbury.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 10u);
  std::string files;
  for (const std::string& n : names) files += " '" + n + "'";
  const std::string d = "'" + dir.path() + "'";

  RunResult to_file = shell("\"$Q\" -q " + d + "/f.qep" + files, canterbury);
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  RunResult to_stdout = shell("\"$Q\" -q --stdout" + files + " > " + d + "/s.qep", canterbury);
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.err, "");
  EXPECT_EQ(read_file(dir / "s.qep"), read_file(dir / "f.qep"));

  RunResult piped = shell("{ \"$Q\" --stdout" + files + " 2>/dev/null; echo $? > " + d +
                              "/status; } | (cd " + d + "/x && \"$Q\" -d --stdin)",
                          canterbury);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(slurp(dir / "status"), "0\n");
  for (const std::string& n : names) {
    EXPECT_EQ(read_file(dir / ("x/" + n)), read_file(canterbury + "/" + n)) << n;
  }
}

TEST_F(CliRuns, StdoutThatCannotTakeAnArchive) {
  write_file(dir / "big", random_bytes(300000, 5));
  // A terminal: refused before anything is written.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal";
  }
  const std::string terminal = ::ptsname(master);
  const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  RunResult tty = run_to_fd({"--stdout", "big"}, dir.path(), slave);
  // The same terminal named as the archive (a '.' in the name keeps it as given).
  const size_t slash = terminal.rfind('/');
  const std::string named = terminal.substr(0, slash) + "/." + terminal.substr(slash);
  RunResult by_name = qep_in(dir.path(), kQep, {"-y", named, "big"});
  ::close(slave);
  ::close(master);
  for (const RunResult& r : {tty, by_name}) {
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qep: refusing to write an archive to a terminal\n");
  }

  // A pipe whose reader has gone: the write error, not death by SIGPIPE.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  RunResult closed = run_to_fd({"--stdout", "big"}, dir.path(), p[1]);
  ::close(p[1]);
  EXPECT_EQ(closed.signal, 0);
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.err.find("qep: error writing standard output: Broken pipe\n"), std::string::npos)
      << closed.err;
  EXPECT_EQ(listing(dir.path()), ".\n./big\n./x\n");
}

TEST_F(CliRuns, QuietLeavesOnlyErrors) {
  write_file(dir / "t", std::string(3000, 't'));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-q", "a1", "t"}, 0, ""},
      {{"--quiet", "a2", "t"}, 0, ""},
      {{"-qm64k", "a3", dir / "t"}, 0, ""},  // no note about the leading '/'
      {{"-q", "a1", "t"}, 1, "qep: output file a1.qep exists\n"},
      {{"-q", "a4", "nosuchfile", "t"}, 1, "qep: skipping nosuchfile\n"},
      {{"-qd", "a1"}, 0, "qep: output file t exists\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = qep_in(dir.path(), kQep, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The quiet archives are the ones a run with names writes.
  ASSERT_EQ(qep_in(dir.path(), kQep, {"ref", "t"}).status, 0);
  EXPECT_EQ(read_file(dir / "a1.qep"), read_file(dir / "ref.qep"));
  EXPECT_EQ(read_file(dir / "a4.qep"), read_file(dir / "ref.qep"));
}

}  // namespace
}  // namespace qep::test
