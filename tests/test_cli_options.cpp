// The added options through the real binary: arguments -> status, stdout,
// stderr and the files left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "test_util.h"

namespace qep::test {
namespace {

constexpr time_t kStamp = 1700000000;  // 2023-11-14T22:13:20 UTC

// Sets access and modification time alike, so the listing has a known time to print. Call it after
// the file is written, since a later write would move the modification time on. A failed utimes
// ends just this helper, not the calling test, because ASSERT_EQ returns from the function it
// stands in.
void stamp(const std::string& path) {
  struct timeval t[2] = {{kStamp, 0}, {kStamp, 0}};
  ASSERT_EQ(::utimes(path.c_str(), t), 0);
}


// A shell line in `cwd`, with "$Q" the binary (for pipes into it).
RunResult shell(const std::string& line, const std::string& cwd) {
  RunOptions o = in_dir(cwd);
  o.binary = "/bin/sh";
  o.argv0 = "sh";
  // The path is put in single quotes, so blanks in it survive; Q is a plain shell variable, set in
  // the same sh that then expands it in `line`.
  return run({"-c", "Q='" + std::string(QEP_BINARY) + "'; " + line}, o);
}

class CliOptions : public ::testing::Test {
 protected:
  // The expected table writes its times in UTC, so the zone is forced here before each test; the
  // last argument, 1, replaces a TZ already in the environment.
  void SetUp() override { ::setenv("TZ", "UTC", 1); }
  TempDir dir;
};

TEST_F(CliOptions, HelpAndVersion) {
  struct Case {
    std::string argv0;
    std::vector<std::string> args;
  };
  // Help wins over what else stands on the line: "-vH" takes the upper-case letter and leaves
  // "arc" and "f" unused, and unqep answers -h with status 0 although the -d after it is a switch
  // it refuses.
  const Case helps[] = {{"qep", {"-h"}}, {"qep", {"--help"}}, {"qep", {"-vH", "arc", "f"}},
                        {"unqep", {"--help"}}, {"unqep", {"-h", "-d"}}};
  for (const Case& c : helps) {
    RunOptions o = in_dir(dir.path());
    o.argv0 = c.argv0;
    RunResult r = run(c.args, o);
    EXPECT_EQ(r.status, 0) << c.argv0 << " " << c.args[0];
    EXPECT_EQ(r.err, "");
    const bool un = c.argv0 == "unqep";
    const std::string usage = un ? short_usage(c.argv0) : long_usage(c.argv0);
    EXPECT_EQ(r.out.substr(0, usage.size()), usage);
    // These fragments belong in the help of both programs. The blanks around " -l " and its like
    // keep a match from starting inside a longer word.
    for (const char* line : {" -y ", " -v ", " -l ", " -q ", " -h ", " --test ", " --stdin ", " --stdout ",
                             " --threads=N ", "Exit status:\n 0 ", "\n 1 ", "Example"}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << c.argv0 << " lacks " << line;
    }
    // Comparing the search result with !un tests both directions at once: these lines must be
    // there for qep and must be absent for unqep.
    for (const char* line : {" -d ", " -mN ", " -x, -x- ", " -br -bl -bt -bd",
                             " --recursive ", " --files-from=FILE ", " --null ", "(extraction)"}) {
      EXPECT_EQ(r.out.find(line) != std::string::npos, !un) << c.argv0 << " " << line;
    }
  }
  for (const char* argv0 : {"qep", "unqep"}) {
    RunOptions o = in_dir(dir.path());
    o.argv0 = argv0;
    RunResult v = run({"--version"}, o);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "qep 0.9.0\nA block-sorting file archiver.\n");
    EXPECT_EQ(v.err, "");
  }
  // An empty directory is listed as "." alone, so neither help nor --version created a file, not
  // even for the "arc" named in the first loop.
  EXPECT_EQ(listing(dir.path()), ".\n");
}

TEST_F(CliOptions, ListPrintsTheTableOnly) {
  // A name with a newline, an escape byte, a tab and a backslash: printed raw it would split the
  // table or reach a terminal as a control sequence, so the listing has to escape it.
  const std::string odd = "new\nline\x1b[31mred\ttab\\";
  write_file(dir / odd, std::string(1234, 'a'));
  write_file(dir / "plain", std::string(5, 'b'));
  stamp(dir / odd);
  stamp(dir / "plain");
  ASSERT_EQ(run({"-r", "arc", odd, "plain"}, in_dir(dir.path())).status, 0);
  // "QEX" differs in its first three bytes and is called no QEP file, whereas the next two, one
  // cut after 10 bytes and one made by hand, begin properly and are reported as corrupt.
  write_file(dir / "bad.qep", std::string("QEX"));
  auto whole = read_file(dir / "arc.qep");
  write_file(dir / "cut.qep", std::vector<uint8_t>(whole.begin(), whole.begin() + 10));
  write_file(dir / "big.qep", std::vector<uint8_t>{'Q', 'E', 'P', 0xFF, 0xFF, 0x00});
  ::mkdir((dir / "sub").c_str(), 0755);
  // The new name has a dot in it, so "sub/x.y" is first taken as given, and .qep is tried because
  // no such file exists; a plain "arc" gets its suffix without that step.
  ASSERT_EQ(::rename((dir / "arc.qep").c_str(), (dir / "sub/x.y.qep").c_str()), 0);
  const std::string before = listing(dir.path());

  // The size is right-aligned in ten columns, followed by two blanks, the time, two more blanks
  // and the escaped name.
  const std::string lines = "      1234  2023-11-14T22:13:20  new\\nline\\x1b[31mred\\ttab\\\\\n"
                            "         5  2023-11-14T22:13:20  plain\n";
  // The -v heading tells how the archive was made: "reversed on" comes from -r, and the block size
  // is 2048 because the 1234 + 5 = 1239 input bytes pull the default down and are then rounded up.
  const std::string head = "Block size 2048 bytes; preprocessing on, analysis off, sub-block table on, "
                           "sort on, reversed on, coding on, call filter on, line analysis off\n";
  struct Case {
    std::string argv0;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"qep", {"-l", "sub/x.y.qep"}, 0, lines, ""},
      {"qep", {"--list", "sub/x.y"}, 0, lines, ""},  // sub/x.y is missing: sub/x.y.qep
      {"unqep", {"-l", "sub/x.y.qep"}, 0, lines, ""},
      {"qep", {"-lv", "sub/x.y.qep"}, 0, head + lines + "2 files, 1239 bytes\n", ""},
      {"qep", {"-l"}, 1, "", long_usage("qep")},
      {"qep", {"-l", "missing"}, 1, "", "qep: error reading missing.qep: No such file or directory\n"},
      {"qep", {"-l", "bad.qep"}, 1, "", "qep: bad.qep is not a QEP file.\n"},
      {"qep", {"-l", "cut.qep"}, 1, "", "qep: QEP file cut.qep is corrupt\n"},
      {"qep", {"-l", "big.qep"}, 1, "", "qep: QEP file big.qep is corrupt\n"},
  };
  for (const Case& c : cases) {
    RunOptions o = in_dir(dir.path());
    o.argv0 = c.argv0;
    RunResult r = run(c.args, o);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  RunResult piped = shell("\"$Q\" --stdin -l < sub/x.y.qep", dir.path());
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, lines);
  EXPECT_EQ(listing(dir.path()), before);  // nothing written
}

TEST_F(CliOptions, ExtractionFindsTheSuffixedArchive) {
  ::mkdir((dir / "work").c_str(), 0755);
  ::mkdir((dir / "out").c_str(), 0755);
  write_file(dir / "work/f", std::string("contents\n"));
  ASSERT_EQ(run({"../back.up", "f"}, in_dir(dir / "work")).status, 0);
  ASSERT_TRUE(exists(dir / "back.up"));
  // Creation added no suffix, since the name has a dot. With that file renamed, -d has to fall
  // back to back.up.qep.
  ASSERT_EQ(::rename((dir / "back.up").c_str(), (dir / "back.up.qep").c_str()), 0);
  RunResult r = run({"-d", "../back.up"}, in_dir(dir / "out"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir / "out/f"), "contents\n");
  // Creation still takes the name as it stands.
  RunResult c = run({"../back.up", "f"}, in_dir(dir / "work"));
  EXPECT_EQ(c.status, 0);
  EXPECT_TRUE(exists(dir / "back.up"));
}

TEST_F(CliOptions, RecursivePacksTheTree) {
  const std::string t = dir / "tree";
  ::mkdir(t.c_str(), 0755);
  ::mkdir((t + "/sub").c_str(), 0755);
  ::mkdir((t + "/empty").c_str(), 0755);
  write_file(t + "/b", std::string("bee\n"));
  write_file(t + "/a", std::string("ay\n"));
  write_file(t + "/sub/c", random_bytes(5000, 7));
  // Following this link would lead the walk round in a circle. Links, like the FIFO below, whose
  // opening could block without a writer, are named as skipped and leave the status at 0.
  ASSERT_EQ(::symlink("..", (t + "/sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink("a", (t + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t + "/fifo").c_str(), 0644), 0);
  write_file(dir / "top", std::string("top\n"));
  RunResult r = run({"arc", "tree", "top", "--recursive"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0);
  // The skip notes come first, as the tree is walked before packing starts; each packed name then
  // follows a \r\n, with no newline at the end.
  EXPECT_EQ(r.err,
            "qep: skipping tree/fifo\nqep: skipping tree/link\nqep: skipping tree/sub/loop\n"
            "\r\n     tree/a\r\n     tree/b\r\n     tree/sub/c\r\n     top");
  RunResult l = run({"-l", "arc"}, in_dir(dir.path()));
  ASSERT_EQ(l.status, 0);
  std::vector<std::string> names;
  for (size_t at = 0; at < l.out.size();) {
    const size_t end = l.out.find('\n', at);
    const std::string line = l.out.substr(at, end - at);
    // The name begins after the last pair of blanks in the line, which works as long as no packed
    // name has two blanks in a row.
    names.push_back(line.substr(line.rfind("  ") + 2));
    at = end + 1;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tree/a", "tree/b", "tree/sub/c", "top"}));

  ::mkdir((dir / "x").c_str(), 0755);
  RunResult x = run({"-d", "../arc"}, in_dir(dir / "x"));
  EXPECT_EQ(x.status, 0) << x.err;
  // tree/empty is absent because the archive holds files, and extraction makes just the
  // directories their names need.
  EXPECT_EQ(listing(dir / "x"), ".\n./top\n./tree\n./tree/a\n./tree/b\n./tree/sub\n./tree/sub/c\n");
  EXPECT_EQ(read_file(dir / "x/tree/sub/c"), random_bytes(5000, 7));

  // Without --recursive a directory is skipped as ever.
  RunResult plain = run({"arc2", "tree"}, in_dir(dir.path()));
  // With the directory skipped no file is left to pack, so the run ends in the usage text.
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "qep: skipping tree\n" + long_usage("qep"));
}

TEST_F(CliOptions, NamesFromStandardInput) {
  write_file(dir / "one", std::string("1\n"));
  write_file(dir / "two words", std::string("2\n"));
  write_file(dir / "three", std::string("3\n"));
  struct Case {
    std::string line;
    std::string err;
  };
  // Names given as arguments are packed before listed ones, so "three" leads arc2. The first case
  // also has an empty line, which yields no name, and a last name without a newline, which still
  // counts.
  const Case cases[] = {
      {"printf 'one\\ntwo words\\n\\nthree' | \"$Q\" --files-from=- arc1",
       "\r\n     one\r\n     two words\r\n     three"},
      {"printf 'two words\\0one\\0' | \"$Q\" arc2 three --null --files-from -",
       "\r\n     three\r\n     two words\r\n     one"},
      {"printf 'one\\n' > list; \"$Q\" --files-from=list arc3", "\r\n     one"},
  };
  int k = 1;
  for (const Case& c : cases) {
    RunResult r = shell(c.line, dir.path());
    EXPECT_EQ(r.status, 0) << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
    const std::string arc = "arc" + std::to_string(k++) + ".qep";
    ASSERT_TRUE(exists(dir / arc)) << arc;
  }
  ::mkdir((dir / "x").c_str(), 0755);
  RunResult x = run({"-d", "../arc2"}, in_dir(dir / "x"));
  EXPECT_EQ(x.status, 0);
  EXPECT_EQ(slurp(dir / "x/two words"), "2\n");
  EXPECT_EQ(slurp(dir / "x/three"), "3\n");
}

TEST_F(CliOptions, TheWalkIsNotLimitedTo256Files) {
  ::mkdir((dir / "many").c_str(), 0755);
  // Each file holds its own number, so a mixed-up file index shows as wrong contents after
  // extraction; indexes above 255 no longer fit in 8 bits.
  for (int i = 0; i < 300; ++i) write_file(dir / ("many/f" + std::to_string(i)), std::to_string(i));
  RunResult c = run({"--recursive", "arc", "many"}, in_dir(dir.path()));
  ASSERT_EQ(c.status, 0) << c.err;
  ::mkdir((dir / "x").c_str(), 0755);
  RunResult x = run({"-d", "../arc"}, in_dir(dir / "x"));
  ASSERT_EQ(x.status, 0) << x.err;
  // Steps of 37 sample f0 to f296, with f259 and f296 beyond the 256 mark; the last file is
  // checked on its own.
  for (int i = 0; i < 300; i += 37) EXPECT_EQ(slurp(dir / ("x/many/f" + std::to_string(i))), std::to_string(i));
  EXPECT_EQ(slurp(dir / "x/many/f299"), "299");
}

}  // namespace
}  // namespace qep::test
