/*
 * Calls parse_command_line directly, without starting the program, and checks what a parse can
 * yield: the filled CommandLine, the notes sent to the error stream and the text of a UsageError.
 * Tables of argument lists run through parse or, for refusals, through failure, which is built on
 * parse. The CommandLineFiles tests work on real files, because the parser itself looks up sizes,
 * times, directories and name lists. Their fixture unlinks the paths it has recorded, so a test
 * that creates entries by other means has to register or delete them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace qep {
namespace {

struct Parsed {
  CommandLine cl;
  std::string notes;  // what went to the error stream
};

// Builds an argv as main gets it: the pointers refer into `args`, which therefore has to outlive
// the call, and a null pointer ends the list without being counted. The error stream is a
// temporary file, so the notes can be read back as text.
Parsed parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::FILE* err = std::tmpfile();
  Parsed p{parse_command_line(static_cast<int>(args.size()), argv.data(), err), {}};
  // The stream was just written to, and C requires a reposition before it may be read.
  std::rewind(err);
  for (int c; (c = std::fgetc(err)) != EOF;) p.notes.push_back(static_cast<char>(c));
  std::fclose(err);
  return p;
}

// The text of the UsageError the arguments end in ("" when they parse).
std::string failure(const std::vector<std::string>& args) {
  try {
    // The parsed result is dropped, since just the exception matters here. Other exception types
    // pass through, and googletest reports them as a failure.
    parse(args);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "";
}

std::string tri(TriState t) { return t == TriState::on ? "on" : t == TriState::off ? "off" : "auto"; }

// Every field, so a case compares the whole record and a stray change shows.
std::string describe(const Settings& s) {
  // The int{} around verbosity and overwrite level prints them as digits even if the fields are
  // char-sized. Options such as list_only, quiet and threads are compared in OptionsForTheRuns
  // instead.
  std::ostringstream o;
  o << "extract_only=" << s.extract_only << " create=" << s.create << " v=" << int{s.verbosity}
    << " r=" << s.reverse_order << " i=" << s.ignore_checks << " mu=" << s.shrink_on_low_memory
    << " y=" << int{s.overwrite_level} << " x=" << tri(s.analysis) << " xl=" << tri(s.analysis_xl)
    << " xr=" << tri(s.analysis_xr) << " xc=" << tri(s.analysis_xc) << " xo=" << tri(s.analysis_xo)
    << " xt=" << tri(s.analysis_xt) << " b=" << tri(s.subblock_table) << " bc=" << tri(s.call_filter)
    << " bb=" << tri(s.subblock_split) << " op=" << s.skip_preprocessing << " os=" << s.skip_sort
    << " od=" << s.skip_coding << " m=" << s.block_size;
  return o.str();
}

TEST(CommandLine, Switches) {
  using S = Settings;
  // One row is an argument list and the changes it makes to a default Settings. Letters may be
  // joined, as in "-m2muvvvr": size 2m, then u, three v and r. Counters stop at a ceiling, so five
  // y give 3 and nine v give 7.
  struct Case {
    std::vector<std::string> args;  // after the program name "qep"
    // The size rows with and without -d show two stages. "-m1.5m" is read as 1572861, which -d
    // keeps; creation rounds it up to the next multiple of 2048, 768 x 2048 = 1572864. "-m0.5k" is
    // read as 510 and becomes 2048. A missing or zero size, as in "-mk" or "-m0", brings back the
    // default.
    std::function<void(S&)> expect;  // changes from the defaults
  };
  // Without files the block size is only rounded; with '-d' it is kept as read.
  const Case cases[] = {
      {{"arc"}, [](S&) {}},
      {{"-yyyyy", "arc"}, [](S& s) { s.overwrite_level = 3; }},
      {{"-vvvvvvvvv", "arc"}, [](S& s) { s.verbosity = 7; }},
      {{"-yv", "-V", "arc"}, [](S& s) { s.overwrite_level = 1, s.verbosity = 2; }},
      {{"-ritsRITS", "arc"}, [](S& s) { s.reverse_order = s.ignore_checks = true; }},
      {{"-d", "arc"}, [](S& s) { s.create = false; }},
      {{"-mu", "arc"}, [](S& s) { s.shrink_on_low_memory = true; }},
      {{"-MU", "arc"}, [](S& s) { s.shrink_on_low_memory = true; }},
      {{"-m2muvvvr", "arc"},
       [](S& s) { s.shrink_on_low_memory = s.reverse_order = true, s.verbosity = 3; }},
      {{"-m", "4m", "arc"}, [](S& s) { s.block_size = 4194304; }},
      {{"-m", "4mv", "arc"}, [](S& s) { s.block_size = 4194304, s.verbosity = 1; }},
      {{"-m4m", "-m", "arc"}, [](S&) {}},  // 'arc' is no size: back to the default
      {{"-m4m", "arc", "-m"}, [](S&) {}},  // '-m' last: the default
      {{"-m4m", "-m0", "arc"}, [](S&) {}},
      {{"-m4m", "-mk", "arc"}, [](S&) {}},
      {{"-m4m", "-mv", "arc"}, [](S& s) { s.verbosity = 1; }},
      {{"-m1.5m", "arc"}, [](S& s) { s.block_size = 1572864; }},
      {{"-m2,25m", "arc"}, [](S& s) { s.block_size = 2359296; }},
      {{"-m512k", "arc"}, [](S& s) { s.block_size = 524288; }},
      {{"-m2048k", "arc"}, [](S&) {}},
      {{"-m0.5k", "arc"}, [](S& s) { s.block_size = 2048; }},
      {{"-m2.5", "arc"}, [](S& s) { s.block_size = 2048; }},
      {{"-m16m", "arc"}, [](S& s) { s.block_size = 16777216; }},
      {{"-d", "-m1.5m", "arc"}, [](S& s) { s.create = false, s.block_size = 1572861; }},
      {{"-d", "-m2.25m", "arc"}, [](S& s) { s.create = false, s.block_size = 2359291; }},
      {{"-d", "-m0.5k", "arc"}, [](S& s) { s.create = false, s.block_size = 510; }},
      {{"-d", "-m2.5", "arc"}, [](S& s) { s.create = false, s.block_size = 2; }},
      {{"-d", "-m.5m", "arc"}, [](S& s) { s.create = false, s.block_size = 524285; }},
      {{"-d", "-m1.99999999999m", "arc"}, [](S& s) { s.create = false, s.block_size = 2097121; }},
      {{"-d", "-m2u", "arc"}, [](S& s) { s.create = false, s.block_size = 2, s.shrink_on_low_memory = true; }},
      {{"-d", "-m2kU", "arc"},
       [](S& s) { s.create = false, s.block_size = 2048, s.shrink_on_low_memory = true; }},
      // An upper-case suffix is no suffix: 'M' starts another size switch.
      {{"-dm2M3", "arc"}, [](S& s) { s.create = false, s.block_size = 3; }},
      {{"-dm2M", "arc"}, [](S& s) { s.create = false; }},
      {{"-d", "-m", "7", "arc"}, [](S& s) { s.create = false, s.block_size = 7; }},
      {{"-x", "arc"}, [](S& s) { s.analysis = TriState::on; }},
      {{"-x-", "arc"}, [](S& s) { s.analysis = TriState::off; }},
      {{"-x-", "-xl", "arc"}, [](S& s) { s.analysis = TriState::off, s.analysis_xl = TriState::on; }},
      {{"-xc-", "arc"}, [](S& s) { s.analysis = TriState::on, s.analysis_xc = TriState::off; }},
      {{"-xv", "arc"}, [](S& s) { s.analysis = TriState::on, s.verbosity = 1; }},
      {{"-xLxR-XoxT", "arc"},
       [](S& s) {
         // A letter after x also turns the analysis itself on, as long as that is undecided:
         // "-xc-" gives analysis on with that part off, while "-x-" followed by "-xl" keeps
         // analysis off.
         s.analysis = s.analysis_xl = s.analysis_xo = s.analysis_xt = TriState::on;
         // Upper and lower case mean the same in this group, and the '-' after R reaches that one
         // letter, so the o and t that follow are on again.
         s.analysis_xr = TriState::off;
       }},
      {{"-xl", "-xl-", "arc"}, [](S& s) { s.analysis = TriState::on, s.analysis_xl = TriState::off; }},
      {{"-b", "arc"}, [](S&) {}},
      {{"-b-", "arc"}, [](S& s) { s.subblock_table = TriState::off; }},
      {{"-b-", "-bc", "arc"}, [](S& s) { s.subblock_table = TriState::off, s.call_filter = TriState::on; }},
      {{"-bcbB-", "arc"}, [](S& s) { s.call_filter = TriState::on, s.subblock_split = TriState::off; }},
      {{"-br-bl-btbDv", "arc"}, [](S& s) { s.verbosity = 1; }},
      {{"-op", "arc"}, [](S& s) { s.skip_preprocessing = true; }},
      {{"-oS", "arc"}, [](S& s) { s.skip_sort = true; }},
      {{"-od", "arc"}, [](S& s) { s.skip_coding = true; }},
      {{"-ov", "-o", "arc"}, [](S& s) { s.verbosity = 1; }},
  };
  for (const Case& c : cases) {
    // The rows run as "qep", because a program name beginning with "un" would refuse -d and -m.
    std::vector<std::string> args{"qep"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Settings expected;
    c.expect(expected);
    Parsed p = parse(args);
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(describe(p.cl.settings), describe(expected)) << joined;
    // Shows that no switch swallowed the archive name. In "-m", "4m", "arc" the size takes the
    // second word, but in "-m", "arc" the word is no size and stays the archive.
    EXPECT_EQ(p.cl.archive_name, "arc.qep") << joined;
    EXPECT_EQ(p.notes, "") << joined;
  }
}

TEST(CommandLine, NamesAndPersonality) {
  // The program name is what follows the last '/', so "./tools/" gives an empty one. Names
  // starting with "un", in upper or lower case, select extraction: "UNpack" does, "u" and "nuqep"
  // do not.
  struct Case {
    std::vector<std::string> args;
    // The suffix .qep is added when the given path has no dot at all; "dir.v2/arc" stays bare
    // because a dot in its directory counts too. A lone '-' or "--" ends the switches, as does the
    // '-' closing "-v-", and the next word is the archive even if it looks like a switch.
    std::string program, archive;
    bool extract_only;
  };
  const Case cases[] = {
      {{"qep", "arc"}, "qep", "arc.qep", false},
      {{"/usr/local/bin/qep", "dir.v2/arc"}, "qep", "dir.v2/arc", false},
      {{"./tools/", "a.b"}, "", "a.b", false},
      {{"qep", "--", "-v"}, "qep", "-v.qep", false},
      {{"qep", "-", "-v"}, "qep", "-v.qep", false},
      {{"qep", "-v-", "-d"}, "qep", "-d.qep", false},
      {{"qep", "-m", "-", "-m"}, "qep", "-m.qep", false},
      {{"qep", ""}, "qep", ".qep", false},
      {{"bin/unqep", "arc"}, "unqep", "arc.qep", true},
      {{"UNpack", "-", "-x"}, "UNpack", "-x.qep", true},
      {{"uNqep", "-vyt", "arc"}, "uNqep", "arc.qep", true},
      {{"u", "arc"}, "u", "arc.qep", false},
      {{"nuqep", "arc"}, "nuqep", "arc.qep", false},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.cl.program_name, c.program) << c.args[0];
    EXPECT_EQ(p.cl.archive_name, c.archive) << c.args[0];
    EXPECT_TRUE(p.cl.have_archive_name);
    EXPECT_EQ(p.cl.settings.extract_only, c.extract_only) << c.args[0];
    EXPECT_EQ(p.cl.settings.create, !c.extract_only) << c.args[0];
  }
  // A command line without an archive name still parses; the caller has to look at this flag.
  EXPECT_FALSE(parse({"qep", "-d"}).cl.have_archive_name);
  Settings s = parse({"unqep", "-vvyyt", "arc"}).cl.settings;
  EXPECT_EQ(s.verbosity, 2);
  EXPECT_EQ(s.overwrite_level, 2);
}

TEST(CommandLine, UsageTexts) {
  // The wording is pinned here as literal text, because the error tests build their expected
  // messages from long_usage and short_usage and would follow a change unnoticed.
  EXPECT_EQ(long_usage("qep"),
            "Usage: qep [switches] archive[.qep] file...\n"
            " -d:  decompress\n"
            " -y:  overwrite existing files\n"
            " -r:  reverse sorting order\n"
            " -v:  verbose\n"
            " -mu: reduce block on unsufficient memory\n"
            " -mN: N - max compression block size rounded to 2k\n"
            "      (default -m2m or -m2048k, maximum -m16m )\n"
            " Compression   uses 8 x block_size + 256k\n"
            " Decompression uses 5 x block_size\n"
            " Default block size: 2097152 bytes\n"
            " For example, qep -m2muvvvr arcname file1 file2 file3\n"
            "\n");
  EXPECT_EQ(short_usage("unqep"),
            "Usage: unqep [switches] archive[.qep]\n"
            " -y: overwrite existing files\n"
            " -v: verbose\n"
            " Decompression uses 5 x block_size\n");
}

TEST(CommandLine, Errors) {
  const std::string full = long_usage("qep");
  const std::string brief = short_usage("unqep");
  // A refusal reads program name, message, then the usage text that fits the program. An unknown
  // letter is named as typed: in "-dm2K" the size ends at 2, since a size suffix is lower case,
  // and K is then looked up as a switch.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Creation refuses sizes above 16 MiB, so 16777217 is one too many. The huge ones guard against
  // wrap-around: 18446744073709551617 is 2^64 + 1 and would look like 1 in 64 bits, and
  // 4294967296k is 2^42, which is 0 in 32 bits. Two of these rows have no archive name, so the
  // size is judged even then.
  const Case cases[] = {
      {{"qep", "-z", "arc"}, "qep: Unknown switch -z\n" + full},
      {{"qep", "-bz", "arc"}, "qep: Unknown switch -z\n" + full},
      {{"qep", "-vQ", "arc"}, "qep: Unknown switch -Q\n" + full},
      {{"qep", "-dm2K", "arc"}, "qep: Unknown switch -K\n" + full},
      {{"qep", "-m2.", "arc"}, ""},  // the '.' belongs to the size
      {{"qep", "-o-p", "arc"}, "qep: Unknown switch -p\n" + full},  // letters after '-' still count
      {{"qep", "-op-", "-p"}, ""},  // '-p' is the archive name
      {{"qep", "-opp", "arc"}, "qep: Unknown switch -p\n" + full},
      {{"unqep", "-d", "arc"}, "unqep: Unknown switch -d\n" + brief},
      {{"unqep", "-m", "arc"}, "unqep: Unknown switch -m\n" + brief},
      {{"unqep", "-vD", "arc"}, "unqep: Unknown switch -D\n" + brief},
      {{"unqep", "arc", "b"}, "unqep: Too many files\n" + brief},
      {{"qep", "-d", "arc", "a"}, "qep: Too many files\n" + full},
      {{"qep", "-m17m", "arc"}, "qep: to large blocksize\n" + full},
      {{"qep", "-m16777217", "arc"}, "qep: to large blocksize\n" + full},
      {{"qep", "-m16.1m", "arc"}, "qep: to large blocksize\n" + full},
      {{"qep", "-m99999999999999999999999999999999m", "arc"}, "qep: to large blocksize\n" + full},
      {{"qep", "-m4294967296k"}, "qep: to large blocksize\n" + full},
      {{"qep", "-m18446744073709551617"}, "qep: to large blocksize\n" + full},
      {{"qep", "-d", "-m99999999999999999999999999m", "arc"}, ""},  // extraction ignores it
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.args), c.text) << c.args[1];
}

// Real files in a private directory under /tmp.
class CommandLineFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a modifiable array.
    char tmpl[] = "/tmp/qep_cl_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes just empty directories, so the files go first, then sub, then the directory
    // itself. Failures are ignored, because a test may have made no sub or may have deleted a file
    // already.
    for (const std::string& f : made_) ::unlink(f.c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  // A file of `size` bytes (sparse beyond the first bytes).
  std::string file(const std::string& name, off_t size) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // Writes at most 64 bytes and lets ftruncate extend the file, so where the file system keeps
    // holes the 4 GiB files cost hardly any disk space. For size 10 the write covers the whole
    // file and ftruncate changes nothing; size 0 skips both.
    if (size > 0) {
      char head[64] = {'x'};
      EXPECT_EQ(::write(fd, head, static_cast<size_t>(std::min<off_t>(size, sizeof head))),
                std::min<off_t>(size, sizeof head));
      EXPECT_EQ(::ftruncate(fd, size), 0);
    }
    ::close(fd);
    made_.push_back(path);
    return path;
  }
  // Fills a name list for --files-from. Unlike file(), it does not add the path to made_, so the
  // caller has to, or TearDown cannot remove the directory.
  static void write_list(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // TearDown removes this directory, provided that the test has cleared out whatever is not in
  // made_.
  std::string subdir() {
    std::string path = dir_ + "/sub";
    ::mkdir(path.c_str(), 0755);
    return path;
  }
  std::string dir_;
  // Paths for TearDown to unlink; a test that makes a link or a list by itself appends it here.
  std::vector<std::string> made_;
};

TEST_F(CommandLineFiles, AcceptedFilesFillTheTable) {
  const std::string a = file("a", 1000), e = file("empty", 0), b = file("b.dat", 500);
  // Access and modification time differ, so the check of time2 below shows that it is the
  // modification time.
  struct timeval times[2] = {{1111111111, 0}, {1234567890, 0}};
  ASSERT_EQ(::utimes(a.c_str(), times), 0);
  struct stat st;
  // utimes cannot set the status change time, so the value expected in time1 is read back from the
  // file.
  ASSERT_EQ(::stat(a.c_str(), &st), 0);

  Parsed p = parse({"qep", "arc", a, e, b});
  EXPECT_EQ(p.notes, "");
  const CommandLine& cl = p.cl;
  ASSERT_EQ(cl.files.size(), 3u);
  EXPECT_EQ(cl.file_count, 3u);
  EXPECT_EQ(cl.total_size, 1500u);
  // Three files have the indexes 0 to 2, which take 2 bits.
  EXPECT_EQ(cl.file_index_bits, 2u);
  EXPECT_EQ(cl.settings.block_size, 2048u);  // lowered to the input, rounded up
  EXPECT_FALSE(cl.file_refused);
  const FileEntry& fa = cl.files[0];
  EXPECT_EQ(fa.name, a);
  EXPECT_EQ(fa.size, 1000u);
  EXPECT_EQ(fa.remaining, 1000u);
  EXPECT_EQ(fa.state, kNotFiltered);
  EXPECT_EQ(fa.time1, static_cast<uint32_t>(st.st_ctime));
  EXPECT_EQ(fa.time2, 1234567890u);
  EXPECT_EQ(cl.files[1].name, e);
  EXPECT_EQ(cl.files[1].size, 0u);
  EXPECT_EQ(cl.files[2].size, 500u);
  EXPECT_EQ(cl.files[2].remaining, 500u);
}

TEST_F(CommandLineFiles, FileIndexWidth) {
  const std::string a = file("a", 10);
  // The width is the smallest number of bits that can number the files: 0 for none or one, 8 for
  // 256 (indexes 0 to 255) and 9 as soon as there are 257.
  const std::pair<size_t, uint32_t> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {256, 8}, {257, 9}};
  for (auto [count, bits] : cases) {
    std::vector<std::string> args{"qep", "arc"};
    // Naming one file over and over is enough, since repeated names stay separate entries and each
    // adds to the total.
    args.insert(args.end(), count, a);
    CommandLine cl = parse(args).cl;
    EXPECT_EQ(cl.file_count, count);
    EXPECT_EQ(cl.file_index_bits, bits) << count;
    EXPECT_EQ(cl.total_size, 10u * count);
  }
}

TEST_F(CommandLineFiles, SkippedNames) {
  // 0x100000000 is 4 GiB, one byte more than a 32-bit size can hold; 0xFFFFFFFF further down is
  // the largest size that fits.
  const std::string a = file("a", 100), big = file("big", off_t{0x100000000});
  const std::string sub = subdir(), missing = dir_ + "/missing";
  Parsed p = parse({"qep", "arc", sub, a, missing});
  // Notes come in the order of the arguments, and the parse goes on with what is left. Neither a
  // directory nor a missing file sets file_refused, which marks the oversized one below.
  EXPECT_EQ(p.notes, "qep: skipping " + sub + "\nqep: skipping " + missing + "\n");
  ASSERT_EQ(p.cl.file_count, 1u);
  EXPECT_EQ(p.cl.files[0].name, a);
  EXPECT_FALSE(p.cl.file_refused);

  // Too large for the size fields: skipped, and the run must fail.
  p = parse({"qep", "arc", big, a});
  EXPECT_EQ(p.notes, "qep: skipping " + big + "\n");
  EXPECT_EQ(p.cl.file_count, 1u);
  EXPECT_EQ(p.cl.total_size, 100u);
  EXPECT_TRUE(p.cl.file_refused);
  const std::string just = file("just", off_t{0xFFFFFFFF});
  p = parse({"qep", "arc", just});
  EXPECT_EQ(p.cl.total_size, 0xFFFFFFFFu);
  EXPECT_FALSE(p.cl.file_refused);

  // Nothing accepted: the given size is only rounded up.
  p = parse({"qep", "-m3000", "arc", sub});
  EXPECT_EQ(p.cl.file_count, 0u);
  // 3000 rounds up to 2 x 2048 = 4096; with no file accepted there is no input size to lower it
  // to.
  EXPECT_EQ(p.cl.settings.block_size, 4096u);
}

TEST_F(CommandLineFiles, BlockSizeAgainstInput) {
  // 20 << 20 is 20 MiB, more than the largest block, so a permitted block size is not lowered to
  // fit `large`.
  const std::string small = file("small", 1000), large = file("large", 20 << 20);
  const std::string e1 = file("e1", 0), e2 = file("e2", 0);
  const std::string t = file("t", 2048 * 3 - 1), f4095 = file("f4095", 4095), f4096 = file("f4096", 4096);
  const std::string full = long_usage("qep");
  EXPECT_EQ(parse({"qep", "-m16m", "arc", large}).cl.settings.block_size, 16777216u);
  // The limit applies after the size has been fitted to the input: 16.1m is too large against 20
  // MiB, yet with the 1000-byte file it drops to 1000, passes and rounds up to 2048. The same goes
  // for the far larger sizes below.
  EXPECT_EQ(failure({"qep", "-m16.1m", "arc", large}), "qep: to large blocksize\n" + full);
  EXPECT_EQ(parse({"qep", "-m16.1m", "arc", small}).cl.settings.block_size, 2048u);
  EXPECT_EQ(parse({"qep", "-m999999m", "arc", small}).cl.settings.block_size, 2048u);
  EXPECT_EQ(parse({"qep", "-m99999999999999999999999999m", "arc", small}).cl.settings.block_size, 2048u);
  EXPECT_EQ(parse({"qep", "-m4k", "arc", small}).cl.settings.block_size, 2048u);
  // 5000 lies between 2 x 2048 and 3 x 2048, so it rounds up to 6144.
  EXPECT_EQ(parse({"qep", "-m5000", "arc", large}).cl.settings.block_size, 6144u);
  EXPECT_EQ(parse({"qep", "-m1", "arc", large}).cl.settings.block_size, 2048u);
  // The default of 2 MiB drops to the 6143 input bytes, which round up to 6144.
  EXPECT_EQ(parse({"qep", "arc", t}).cl.settings.block_size, 6144u);
  // Lowered only when the input is at least 2 bytes smaller than the block.
  EXPECT_EQ(parse({"qep", "-m4097", "arc", f4095}).cl.settings.block_size, 4096u);
  // 4097 is just one more than 4096, so it is kept and rounds up to 6144; against 4095 bytes it
  // was lowered first and came out as 4096.
  EXPECT_EQ(parse({"qep", "-m4097", "arc", f4096}).cl.settings.block_size, 6144u);
  EXPECT_EQ(parse({"qep", "arc", e1, e2}).cl.settings.block_size, 0u);  // only empty files
}

TEST_F(CommandLineFiles, ExtractionSwitchAfterNames) {
  const std::string a = file("a", 10), b = file("b", 20), big = file("big", off_t{0x100000000});
  const std::string full = long_usage("qep");
  // A -d after the names discards what they had collected: the table, the count, the total and the
  // refusal of `big` are cleared, and the archive name is kept.
  Parsed p = parse({"qep", "arc", a, big, b, "-d"});
  EXPECT_FALSE(p.cl.settings.create);
  EXPECT_EQ(p.cl.archive_name, "arc.qep");
  EXPECT_TRUE(p.cl.files.empty());
  EXPECT_EQ(p.cl.file_count, 0u);
  EXPECT_EQ(p.cl.total_size, 0u);
  EXPECT_FALSE(p.cl.file_refused);
  EXPECT_EQ(p.cl.settings.block_size, kDefaultBlockSize);  // not lowered for extraction
  // Names read before -d are dropped without complaint, but a further name once -d has been seen
  // is an error, wherever the archive name stood.
  EXPECT_EQ(failure({"qep", "arc", a, "-d", b}), "qep: Too many files\n" + full);
  EXPECT_EQ(failure({"qep", "-d", "arc", a}), "qep: Too many files\n" + full);
  // '-od' is not '-d'.
  EXPECT_EQ(parse({"qep", "-od", "arc", a}).cl.file_count, 1u);
}

// The options the runs act on: each case gives the fields it sets.
TEST(CommandLine, OptionsForTheRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string fields;  // list test quiet stdout stdin files-to-stdout threads create request archive
  };
  // Packs a parse into text: six 0/1 flags in the order listed above, t for threads, c for create,
  // r for the request, then the archive name. "-t4v arc" gives "000000 t4 c1 r0 arc.qep"; without
  // an archive name the text ends in a blank.
  auto fields = [](const CommandLine& cl) {
    const Settings& s = cl.settings;
    return std::to_string(s.list_only) + std::to_string(s.test_only) + std::to_string(s.quiet) +
           std::to_string(s.archive_to_stdout) + std::to_string(s.archive_from_stdin) +
           std::to_string(s.files_to_stdout) + " t" +
           std::to_string(s.threads) + " c" + std::to_string(s.create) + " r" +
           std::to_string(static_cast<int>(cl.request)) + " " + cl.archive_name;
  };
  // Rules behind the rows: -l and --test turn creation off; --stdout sets the archive flag when
  // creating and the files flag when extracting, even if -d comes later; a thread count is cut to
  // 4096. Request 1 is help and 2 is version, and either stops the parse at once, so the unknown
  // -z after -h is no error.
  const Case cases[] = {
      {{"qep", "arc"}, "000000 t0 c1 r0 arc.qep"},
      {{"qep", "-t", "arc"}, "000000 t0 c1 r0 arc.qep"},  // -t alone: no effect
      {{"qep", "-t4v", "arc"}, "000000 t4 c1 r0 arc.qep"},
      {{"qep", "-T12", "arc"}, "000000 t12 c1 r0 arc.qep"},
      {{"qep", "-t0", "arc"}, "000000 t0 c1 r0 arc.qep"},
      {{"qep", "--threads=3", "arc"}, "000000 t3 c1 r0 arc.qep"},
      {{"qep", "--threads", "5", "arc"}, "000000 t5 c1 r0 arc.qep"},
      {{"qep", "-t99999999999", "arc"}, "000000 t4096 c1 r0 arc.qep"},
      {{"unqep", "-t2", "arc"}, "000000 t2 c0 r0 arc.qep"},
      {{"qep", "-q", "arc"}, "001000 t0 c1 r0 arc.qep"},
      {{"qep", "--quiet", "arc"}, "001000 t0 c1 r0 arc.qep"},
      {{"qep", "-l", "arc"}, "100000 t0 c0 r0 arc.qep"},
      {{"qep", "-L", "arc"}, "100000 t0 c0 r0 arc.qep"},
      {{"qep", "--list", "arc"}, "100000 t0 c0 r0 arc.qep"},
      {{"unqep", "-l", "arc"}, "100000 t0 c0 r0 arc.qep"},
      {{"qep", "--test", "arc"}, "010000 t0 c0 r0 arc.qep"},
      {{"unqep", "--test", "arc"}, "010000 t0 c0 r0 arc.qep"},
      {{"qep", "-d", "--stdin"}, "000010 t0 c0 r0 "},
      {{"qep", "--stdin", "-l"}, "100010 t0 c0 r0 "},
      {{"unqep", "--stdin"}, "000010 t0 c0 r0 "},
      {{"qep", "--stdout"}, "000100 t0 c1 r0 "},
      {{"qep", "-d", "--stdout", "arc"}, "000001 t0 c0 r0 arc.qep"},  // the files' bytes
      {{"qep", "--stdout", "arc", "-d"}, "000001 t0 c0 r0 arc.qep"},
      {{"unqep", "--stdout", "arc"}, "000001 t0 c0 r0 arc.qep"},
      {{"qep", "-d", "--stdin", "--stdout"}, "000011 t0 c0 r0 "},
      {{"qep", "-h", "-z"}, "000000 t0 c1 r1 "},  // help ends the parsing
      {{"qep", "-vH"}, "000000 t0 c1 r1 "},
      {{"qep", "--help"}, "000000 t0 c1 r1 "},
      {{"unqep", "-h"}, "000000 t0 c0 r1 "},
      {{"qep", "--version", "arc"}, "000000 t0 c1 r2 "},
      {{"qep", "-", "--help"}, "000000 t0 c1 r0 --help.qep"},
      {{"qep", "--", "--list"}, "000000 t0 c1 r0 --list.qep"},
  };
  for (const Case& c : cases) EXPECT_EQ(fields(parse(c.args).cl), c.fields) << c.args[1];

  const std::string full = long_usage("qep"), brief = short_usage("unqep");
  const std::string stdout_refused =
      "--stdout writes an archive or, with -d, its files: not with -l or --test\n";
  // Clashes between options are judged once the line has been read, as "--stdout arc -l" shows
  // with -l last. A word that is no known long option is read letter by letter, so "--xyz" passes
  // x and y and fails on z. The unreadable list is reported without the usage text, as the command
  // line itself was well formed.
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"qep", "-Q", "arc"}, "qep: Unknown switch -Q\n" + full},
      {{"qep", "--threads=x", "arc"}, "qep: --threads needs a number\n" + full},
      {{"qep", "--threads="}, "qep: --threads needs a number\n" + full},
      {{"qep", "arc", "--threads"}, "qep: --threads needs a value\n" + full},
      {{"qep", "--files-from="}, "qep: --files-from needs a value\n" + full},
      {{"qep", "--stdin", "arc"}, "qep: --stdin reads an archive: give -d, -l or --test\n" + full},
      {{"qep", "--stdout", "arc", "-l"}, "qep: " + stdout_refused + full},
      {{"qep", "--test", "--stdout", "arc"}, "qep: " + stdout_refused + full},
      {{"qep", "-d", "--stdout", "arc", "b"}, "qep: Too many files\n" + full},
      {{"qep", "-d", "--stdin", "arc"}, "qep: Too many files\n" + full},
      {{"qep", "--xyz", "arc"}, "qep: Unknown switch -z\n" + full},  // not an option: letters
      {{"qep", "--listz", "arc"}, "qep: Unknown switch -z\n" + full},
      {{"unqep", "--recursive", "arc"}, "unqep: Unknown switch -r\n" + brief},
      {{"qep", "--files-from=/nonexistent/list", "arc"},
       "qep: cannot read names from /nonexistent/list: No such file or directory\n"},
  };
  for (const auto& [args, text] : errors) EXPECT_EQ(failure(args), text) << args[1];
}

TEST_F(CommandLineFiles, NamesTheRunsMustChange) {
  const std::string a = file("a", 10);
  file("b", 20);
  const std::string missing = dir_ + "/missing", sub = subdir();
  // A name whose status cannot be read fails the run; a directory does not.
  Parsed p = parse({"qep", "arc", missing, a});
  EXPECT_EQ(p.notes, "qep: skipping " + missing + "\n");
  // Two separate flags: this one for a failed status lookup, file_refused for a file that is too
  // large.
  EXPECT_TRUE(p.cl.input_unreadable);
  EXPECT_FALSE(p.cl.file_refused);
  EXPECT_EQ(p.cl.file_count, 1u);
  // The link exists but its target does not, so a lookup through it fails just as for a missing
  // file.
  ASSERT_EQ(::symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  made_.push_back(dir_ + "/dangling");
  p = parse({"qep", "arc", dir_ + "/dangling"});
  EXPECT_TRUE(p.cl.input_unreadable);
  p = parse({"qep", "arc", sub, a});
  EXPECT_FALSE(p.cl.input_unreadable);
  // Extraction drops this flag together with the names that had set it.
  EXPECT_FALSE(parse({"qep", "arc", missing, "-d"}).cl.input_unreadable);

  // Member names lose leading '/' and '../', and all up to a later '..'; the
  // entry keeps the path it is read from.
  char cwd[4096];
  // The relative names below are meant from inside sub, so the working directory moves there for
  // one parse and is then put back, as it belongs to the whole test process.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(sub.c_str()), 0);
  // From sub, "../../" leads to the parent of dir_, so the fourth name reaches b by way of the
  // directory's own name.
  p = parse({"qep", "arc", a, "//" + a.substr(1), "../a", "../../" + dir_.substr(dir_.rfind('/') + 1) + "/b",
             "./../a", sub + "/../a"});
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(p.notes, "");
  ASSERT_EQ(p.cl.member_names.size(), 6u);
  EXPECT_EQ(p.cl.files[0].name, a);
  EXPECT_EQ(p.cl.member_names[0], a.substr(1));
  EXPECT_EQ(p.cl.member_names[1], a.substr(1));
  EXPECT_EQ(p.cl.member_names[2], "a");
  // Both leading "../" are gone, and the directory name stays because it comes after the last
  // '..'.
  EXPECT_EQ(p.cl.member_names[3], dir_.substr(dir_.rfind('/') + 1) + "/b");
  EXPECT_EQ(p.cl.member_names[4], "a");
  EXPECT_EQ(p.cl.member_names[5], "a");
  EXPECT_EQ(p.cl.files[2].name, "../a");
  // member_table joins the stored names with the other fields of the entries: "../a" becomes "a"
  // while its size of 10 is kept.
  const FileTable stored = member_table(p.cl);
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[2].name, "a");
  EXPECT_EQ(stored[2].size, 10u);
  EXPECT_EQ(stored[5].name, p.cl.member_names[5]);
  // The notices follow the order of first use. The '/' covers three of the names, and "../../" is
  // told as '../'. The last name loses its '/' first, so its longer prefix is printed without one.
  EXPECT_EQ(p.cl.member_notices,
            "qep: removing leading '/' from member names\nqep: removing leading '../' from member names\n"
            "qep: removing leading './../' from member names\nqep: removing leading '" + sub.substr(1) +
                "/../' from member names\n");
  // Each such prefix is told once; a '..' inside a component is no '..'.
  const std::string dots = file("x..y", 1);
  // The first and third names are spelled alike and share a notice; "//..//" makes a differently
  // spelled prefix and gets its own.
  p = parse({"qep", "arc", sub + "/../a", sub + "//..//a", sub + "/../a", dots});
  EXPECT_EQ(p.cl.member_names, (std::vector<std::string>{"a", "a", "a", dots.substr(1)}));
  EXPECT_EQ(p.cl.member_notices, "qep: removing leading '/' from member names\nqep: removing leading '" +
                                     sub.substr(1) + "/../' from member names\nqep: removing leading '" +
                                     sub.substr(1) + "//..//' from member names\n");
  p = parse({"qep", "arc", "-d"});
  EXPECT_TRUE(p.cl.member_names.empty());
  p = parse({"qep", "arc", std::string(dir_ + "/a")});
  EXPECT_EQ(p.cl.member_notices, "qep: removing leading '/' from member names\n");
}

TEST_F(CommandLineFiles, TimeStampsOutsideTheTableAreClamped) {
  const std::string old = file("old", 1), future = file("future", 1), now = file("now", 1);
  // The table holds unsigned 32-bit seconds from 1970: -315619200 lies below 0 and 5000000000
  // above 4294967295, so they are stored as 0 and 0xFFFFFFFF.
  struct timeval before[2] = {{-315619200, 0}, {-315619200, 0}};  // 1960
  struct timeval after[2] = {{5000000000, 0}, {5000000000, 0}};   // 2128
  ASSERT_EQ(::utimes(old.c_str(), before), 0);
  ASSERT_EQ(::utimes(future.c_str(), after), 0);
  Parsed p = parse({"qep", "arc", old, future, now});
  EXPECT_EQ(p.notes, "qep: " + old + ": time stamp outside 1970-2106, stored clamped to that range\n" +
                         "qep: " + future + ": time stamp outside 1970-2106, stored clamped to that range\n");
  ASSERT_EQ(p.cl.file_count, 3u);
  EXPECT_EQ(p.cl.files[0].time2, 0u);
  EXPECT_EQ(p.cl.files[1].time2, 0xFFFFFFFFu);
  EXPECT_NE(p.cl.files[2].time2, 0u);
  // The clamping is a remark, not an error, so -q silences it.
  EXPECT_EQ(parse({"qep", "-q", "arc", old}).notes, "");
}

TEST_F(CommandLineFiles, ArchiveNameFallsBackToQepSuffix) {
  const std::string a = file("a", 10), plain = file("x.y", 5), suffixed = file("back.up.qep", 5);
  // This path itself does not exist, just the one with .qep added, and its dot keeps the suffix
  // from being added outright.
  const std::string base = dir_ + "/back.up";
  EXPECT_EQ(parse({"qep", "-d", base}).cl.archive_name, base + ".qep");
  EXPECT_EQ(parse({"qep", "-l", base}).cl.archive_name, base + ".qep");
  EXPECT_EQ(parse({"qep", "--test", base}).cl.archive_name, base + ".qep");
  EXPECT_EQ(parse({"unqep", base}).cl.archive_name, base + ".qep");
  EXPECT_EQ(parse({"qep", "-d", plain}).cl.archive_name, plain);  // it exists: taken as is
  // Neither this name nor its suffixed form exists, so it comes back as given.
  EXPECT_EQ(parse({"qep", "-d", dir_ + "/none.z"}).cl.archive_name, dir_ + "/none.z");
  EXPECT_EQ(parse({"qep", base, a}).cl.archive_name, base);  // creation unchanged
}

TEST_F(CommandLineFiles, RecursiveWalkAndListedNames) {
  const std::string sub = subdir();
  // b is made before a, while the table has to come out in name order.
  const std::string b = file("sub/b", 2), a = file("sub/a", 1), top = file("top", 3);
  // TearDown does not know this directory, so the test empties and removes it at the end. Its file
  // and link are in made_ as well; the second unlink then fails and is ignored.
  ASSERT_EQ(::mkdir((sub + "/deeper").c_str(), 0755), 0);
  const std::string c = file("sub/deeper/c", 4);
  ASSERT_EQ(::symlink("..", (sub + "/deeper/loop").c_str()), 0);
  made_.push_back(sub + "/deeper/loop");
  // Before or after the names, --recursive counts.
  for (const auto& args : {std::vector<std::string>{"qep", "--recursive", "arc", sub + "/", top},
                           std::vector<std::string>{"qep", "arc", sub + "/", top, "--recursive"}}) {
    Parsed p = parse(args);
    EXPECT_EQ(p.notes, "qep: skipping " + sub + "/deeper/loop\n");
    ASSERT_EQ(p.cl.file_count, 4u);
    // Inside the tree the order is by name, and the '/' given after sub is not doubled. The walk
    // takes the place of its argument, so top, named after it, comes last.
    EXPECT_EQ(p.cl.files[0].name, a);
    EXPECT_EQ(p.cl.files[1].name, b);
    EXPECT_EQ(p.cl.files[2].name, c);
    EXPECT_EQ(p.cl.files[3].name, top);
    // 1 + 2 + 4 + 3 bytes; the skipped link adds nothing.
    EXPECT_EQ(p.cl.total_size, 10u);
    EXPECT_FALSE(p.cl.input_unreadable);
  }

  // --files-from: lines, or NUL-separated; empty entries are no names.
  const std::string lines = dir_ + "/lines", nuls = dir_ + "/nuls";
  // The list yields three names, although one line is empty and the last has no newline; c from
  // the arguments goes before them and makes four.
  write_list(lines, a + "\n\n" + top + "\n" + b);
  // The NUL is built as a one-character string, because a string made from a literal would end at
  // it.
  write_list(nuls, a + std::string(1, '\0') + top + std::string(1, '\0'));
  made_.push_back(lines);
  made_.push_back(nuls);
  Parsed p = parse({"qep", "arc", c, "--files-from=" + lines});
  ASSERT_EQ(p.cl.file_count, 4u);
  EXPECT_EQ(p.cl.files[0].name, c);
  EXPECT_EQ(p.cl.files[1].name, a);
  EXPECT_EQ(p.cl.files[3].name, b);
  // The archive name may stand last: `nuls` is taken as the option's value, and a listed name does
  // not become the archive.
  p = parse({"qep", "--null", "--files-from", nuls, "arc"});
  ASSERT_EQ(p.cl.file_count, 2u);
  EXPECT_EQ(p.cl.files[1].name, top);
  // More than 256 names: the index is wide enough.
  std::string many;
  for (int i = 0; i < 300; ++i) many += a + "\n";
  // Rewrites the list in place, so made_ already has its path.
  write_list(lines, many);
  p = parse({"qep", "arc", "--files-from=" + lines});
  EXPECT_EQ(p.cl.file_count, 300u);
  // 300 lies between 2^8 = 256 and 2^9 = 512, hence 9 bits.
  EXPECT_EQ(p.cl.file_index_bits, 9u);
  ::unlink(c.c_str());
  ::unlink((sub + "/deeper/loop").c_str());
  ::rmdir((sub + "/deeper").c_str());
}

}  // namespace
}  // namespace qep
