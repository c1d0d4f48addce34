// The command line as a table: arguments -> exit status, stderr, stdout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "test_util.h"

namespace qep::test {
namespace {

// The texts themselves are pinned byte for byte where they are built; here
// they must reach stderr whole, after the message they follow.
std::string long_text(const std::string& p) { return long_usage(p); }
std::string short_text(const std::string& p) { return short_usage(p); }

// The rows share one directory and run in order, so an archive written by one row is still there
// for the later ones. Stderr is compared whole, so a stray or missing message fails the row.
TEST(CommandLine, MessagesAndStatuses) {
  TempDir dir;
  write_file(dir / "f", std::string(1000, 'x'));
  ::mkdir((dir / "sub").c_str(), 0777);
  // Three bytes that exist and can be read but do not form a valid archive start, which separates
  // this error from the one for a missing file.
  write_file(dir / "bad.qep", std::string("QEX"));
  struct Case {
    std::string argv0;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // In "-bz" only the z is reported, so letters after one dash are taken one by one. "missing" is
  // reported as missing.qep, while "bad.qep" keeps its name without a second suffix.
  const std::vector<Case> cases = {
      {"qep", {}, 1, long_text("qep")},
      {"qep", {"arc"}, 1, long_text("qep")},
      {"qep", {"-z", "arc", "f"}, 1, "qep: Unknown switch -z\n" + long_text("qep")},
      {"qep", {"-bz", "arc", "f"}, 1, "qep: Unknown switch -z\n" + long_text("qep")},
      {"qep", {"-d", "arc", "f"}, 1, "qep: Too many files\n" + long_text("qep")},
      {"qep", {"-m17m", "arc", "f", "f", "f"}, 0, "\r\n     f\r\n     f\r\n     f"},
      {"qep", {"-m16.1m", "arc2"}, 1, "qep: to large blocksize\n" + long_text("qep")},
      {"qep", {"arc3", "sub"}, 1, "qep: skipping sub\n" + long_text("qep")},
      {"qep", {"-d"}, 1, long_text("qep")},
      {"qep", {"-d", "missing"}, 1, "qep: error reading missing.qep: No such file or directory\n"},
      {"qep", {"-d", "bad.qep"}, 1, "qep: bad.qep is not a QEP file.\n"},
      {"unqep", {"-d", "arc"}, 1, "unqep: Unknown switch -d\n" + short_text("unqep")},
      {"UnQep", {"-m2m", "arc"}, 1, "UnQep: Unknown switch -m\n" + short_text("UnQep")},
      {"unqep", {"arc", "f"}, 1, "unqep: Too many files\n" + short_text("unqep")},
  };
  for (const Case& c : cases) {
    RunOptions o = in_dir(dir.path());
    // The expected messages begin with the last path component alone, in its original case, so a
    // row passes only if the directories are dropped.
    o.argv0 = "/some/where/" + c.argv0;
    RunResult r = run(c.args, o);
    std::string label = c.argv0;
    for (auto& a : c.args) label += " " + a;
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(CommandLine, VerboseReports) {
  TempDir dir;
  write_file(dir / "f", std::string(1000, 'x'));
  RunResult c = run({"-v", "arc", "f"}, in_dir(dir.path()));
  ASSERT_EQ(c.status, 0);
  // 1000 bytes: a 2048-byte block; area 8 * 2560 + 263192, 1 piece and 2 sub-block records.
  EXPECT_EQ(c.err, "Files size 1000, block size 2048 bytes\n\r\n     f");
  EXPECT_EQ(c.out.substr(0, 13), "Memory used: ");
  EXPECT_EQ(c.out.back(), '\n');
  // The label is 13 characters long, so the number starts at offset 13. The area is 20480 + 263192
  // = 283672 bytes, and integer division gives 277; the remainder of 24 leaves room for small
  // records without changing the figure.
  EXPECT_EQ(std::stoul(c.out.substr(13)), (8u * 2560 + 263192) / 1024);
  ::mkdir((dir / "x").c_str(), 0777);
  // Extracting from a subdirectory keeps the output apart from the source f.
  RunResult x = run({"-d", "-v", "../arc.qep"}, in_dir(dir / "x"));
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_NE(x.out.find("\n  1000 bytes: f\nFiles - 1, size 1000, block size 2048 bytes"),
            std::string::npos)
      << x.out;
  EXPECT_EQ(x.out.substr(0, 13), "Memory used: ");
}

// A thread count asked for is held to the blocks there are: more would only
// hold memory.
TEST(CommandLine, ThreadsAskedForAreHeldToTheBlocks) {
  TempDir dir;
  write_file(dir / "f", random_bytes(10000, 4, 16));  // three blocks of 4 KiB
  ::mkdir((dir / "x").c_str(), 0777);
  struct Case {
    const char* threads;
    const char* report;  // "" when no thread is started
  };
  // 10000 bytes split into 4096 + 4096 + 1808, so 64 threads are cut to 3, while 2 stay 2.
  for (const Case& c : {Case{"-t64", "Threads: 3\n"}, Case{"-t2", "Threads: 2\n"}, Case{"-t1", ""}}) {
    RunResult w = run({"-v", "-y", "-m4k", c.threads, "arc", "f"}, in_dir(dir.path()));
    ASSERT_EQ(w.status, 0) << w.err;
    // Drops the memory line and compares all that remains, so the empty report also proves that
    // nothing else was printed.
    EXPECT_EQ(w.out.substr(w.out.find('\n') + 1), c.report) << c.threads;
    RunResult x = run({"-d", "-v", "-y", c.threads, "../arc"}, in_dir(dir / "x"));
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.out.find("Threads: ") == std::string::npos, *c.report == '\0') << c.threads << x.out;
    // Searching for an empty string succeeds at once, so the check would prove nothing for -t1.
    if (*c.report != '\0') {
      EXPECT_NE(x.out.find(c.report), std::string::npos) << c.threads << x.out;
    }
    EXPECT_EQ(read_file(dir / "x/f"), read_file(dir / "f"));
  }
}

}  // namespace
}  // namespace qep::test
