// The real program on real files: round trips, block forming, messages and
// exit statuses of both runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "in_process.h"
#include "test_util.h"

namespace qep::test {
namespace {

// A work directory with the inputs under in/, the archive at its top and
// extraction into x/.
class Archive : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::string> names;  // as stored: "in/<name>"

  void add(const std::string& name, const std::vector<uint8_t>& data, uint32_t mtime = 1000000000) {
    ::mkdir((dir / "in").c_str(), 0777);
    std::string rel = "in/" + name;
    write_file(dir / rel, data);
    struct timespec t[2] = {{mtime - 5, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (dir / rel).c_str(), t, 0);
    names.push_back(rel);
  }
  void add_corpus(const std::string& rel) {
    add(rel.substr(rel.find('/') + 1), read_file(corpus(rel)));
  }
  RunResult create(std::vector<std::string> opts, const std::string& arc = "arc") {
    opts.push_back(arc);
    opts.insert(opts.end(), names.begin(), names.end());
    return run(opts, in_dir(dir.path()));
  }
  RunResult extract(std::vector<std::string> opts = {}, const std::string& arc = "../arc.qep") {
    ::mkdir((dir / "x").c_str(), 0777);
    opts.insert(opts.begin(), "-d");
    opts.push_back(arc);
    return run(opts, in_dir(dir / "x"));
  }
  // Contents, and the times: modification time as it was, access time the
  // status-change time the archive recorded (looked at before any read).
  void expect_restored() {
    for (const auto& n : names) {
      struct stat a, b;
      ASSERT_EQ(::stat((dir / ("x/" + n)).c_str(), &a), 0) << n;
      ASSERT_EQ(::stat((dir / n).c_str(), &b), 0);
      EXPECT_EQ(a.st_mtime, b.st_mtime) << n;
      EXPECT_EQ(a.st_atime, b.st_ctime) << n;
      EXPECT_EQ(read_file(dir / ("x/" + n)), read_file(dir / n)) << n;
    }
  }
  std::vector<uint8_t> archive_bytes() { return read_file(dir / "arc.qep"); }
};

TEST_F(Archive, CorpusRoundTripsWithEverySwitch) {
  for (const char* f : {"canterbury/alice29.txt", "canterbury/fields.c", "canterbury/sum",
                        "canterbury/xargs.1", "canterbury/ptt5", "exe/libstdc++-6.dll"}) {
    add_corpus(f);
  }
  add("empty", {});
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-r"}, {"-x"}, {"-x-"}, {"-b-"}, {"-bc"}, {"-bc-"}, {"-op"}, {"-os"}, {"-od"},
      {"-i"}, {"-m64k"}, {"-m100k", "-r", "-x"}, {"-os", "-od"}, {"-op", "-os", "-b-"},
      {"-m2k", "-xl"}};
  for (const auto& opts : cases) {
    std::string label;
    for (auto& o : opts) label += o + " ";
    SCOPED_TRACE(label);
    ::unlink((dir / "arc.qep").c_str());
    std::system(("rm -rf '" + dir / "x" + "'").c_str());
    RunResult c = create(opts);
    ASSERT_EQ(c.status, 0) << c.err;
    RunResult x = extract();
    ASSERT_EQ(x.status, 0) << x.err;
    expect_restored();
  }
}

TEST_F(Archive, WholeCorpusInOneArchive) {
  const char* files[] = {"alice29.txt", "asyoulik.txt", "cp.html", "fields.c", "grammar.lsp",
                         "kennedy.xls", "lcet10.txt", "plrabn12.txt", "ptt5", "sum", "xargs.1"};
  for (const char* f : files) add_corpus(std::string("canterbury/") + f);
  RunResult c = create({});
  ASSERT_EQ(c.status, 0) << c.err;
  // Every name is printed as it is started.
  for (const auto& n : names) EXPECT_NE(c.err.find("\r\n     " + n), std::string::npos);
  EXPECT_LT(archive_bytes().size(), 2810784u / 4);
  ::mkdir((dir / "x").c_str(), 0777);
  RunOptions as_unqep = in_dir(dir / "x");
  as_unqep.argv0 = "/usr/local/bin/unqep";
  RunResult x = run({"../arc.qep"}, as_unqep);
  ASSERT_EQ(x.status, 0) << x.err;
  expect_restored();
}

TEST_F(Archive, DefaultHeaderAndOneEmptyFileLayout) {
  add("e", {}, 1234567);
  ASSERT_EQ(create({}).status, 0);
  std::vector<uint8_t> expect = {'Q', 'E', 'P', 0x00, 0x00, 0x11};
  for (char c : std::string("in/e")) expect.push_back(static_cast<uint8_t>(c));
  expect.push_back(0);
  struct stat st;
  ASSERT_EQ(::stat((dir / "in/e").c_str(), &st), 0);
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) expect.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(0);
  u32(static_cast<uint32_t>(st.st_ctime));
  u32(static_cast<uint32_t>(st.st_mtime));
  expect.push_back(0);     // end of the table
  expect.push_back(0x03);  // whole flag and same flag, no sub-block
  u32(1);                  // check value of an empty block
  EXPECT_EQ(archive_bytes(), expect);
  RunResult x = extract();
  ASSERT_EQ(x.status, 0) << x.err;
  expect_restored();

  add("big", random_bytes(5000, 1));
  ::unlink((dir / "arc.qep").c_str());
  ASSERT_EQ(create({}).status, 0);
  auto bytes = archive_bytes();
  EXPECT_EQ((std::vector<uint8_t>(bytes.begin() + 3, bytes.begin() + 6)),
            (std::vector<uint8_t>{0x03, 0x00, 0x11}));  // 6144-byte block
}

// Blocks as the creation run forms them, seen through the -vvvvvv trace of
// a run on one thread (threads trace the blocks as they code them).
std::vector<std::string> encoded_blocks(const std::string& err) {
  std::vector<std::string> blocks;
  for (size_t at = err.find("\nEncodeBlock "); at != std::string::npos;
       at = err.find("\nEncodeBlock ", at + 1)) {
    blocks.push_back(err.substr(at + 13, err.find(" at", at) - at - 13));
  }
  return blocks;
}

TEST_F(Archive, BlockFormingRules) {
  const std::vector<uint8_t> mib15 = random_bytes(1572864, 7, 4);
  add("a", mib15);
  add("b", mib15);
  RunResult two = create({"-vvvvvv", "-t1"});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(encoded_blocks(two.err), (std::vector<std::string>{"1572864", "1572864"}));
  auto head = archive_bytes();
  EXPECT_EQ((std::vector<uint8_t>(head.begin(), head.begin() + 6)),
            (std::vector<uint8_t>{'Q', 'E', 'P', 0x00, 0x04, 0x11}));
  add("c", mib15);
  ::unlink((dir / "arc.qep").c_str());
  RunResult three = create({"-vvvvvv", "-t1"});
  ASSERT_EQ(three.status, 0);
  EXPECT_EQ(encoded_blocks(three.err),
            (std::vector<std::string>{"2097152", "1048576", "1572864"}));
  ASSERT_EQ(extract().status, 0);
  expect_restored();
}

TEST_F(Archive, OnlyEmptyFilesAndFailedOpens) {
  add("e1", {});
  add("e2", {});
  RunResult c = create({"-v"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.err.find("Files size 0, block size 0 bytes\n"), std::string::npos);
  auto bytes = archive_bytes();
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(bytes[4] & 0x3F, 0);
  EXPECT_EQ((std::vector<uint8_t>(bytes.end() - 4, bytes.end())),
            (std::vector<uint8_t>{1, 0, 0, 0}));
  ASSERT_EQ(extract().status, 0);
  expect_restored();

  // Every file fails to open (no descriptor is left once the archive is open):
  // a valid archive of header and table, and status 1. The sanitizers' own
  // checks need descriptors of their own.
  if (kSanitized) return;
  ::unlink((dir / "arc.qep").c_str());
  RunOptions few_files = in_dir(dir.path());
  few_files.open_files_limit = 4;
  RunResult f = run({"arc", "in/e1", "in/e2"}, few_files);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "\r\n     in/e1: Open error\r\n     in/e2: Open error");
  auto head = archive_bytes();
  EXPECT_EQ(head.size(), 6u + 2 * (6 + 12) + 1);
  RunResult x = extract({"-y"});
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "qep: in/e1 is incomplete\nqep: in/e2 is incomplete\n");
}

TEST_F(Archive, FileThatReadsShortIsDropped) {
  // A sysfs file reports 4096 bytes but delivers a few.
  const std::string shrinking = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st;
  if (::stat(shrinking.c_str(), &st) != 0 || st.st_size != 4096) GTEST_SKIP();
  add("a", read_file(corpus("canterbury/fields.c")));
  names.push_back(shrinking);
  add("b", read_file(corpus("canterbury/xargs.1")));
  RunResult c = create({});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("\r\n     " + shrinking + ": Read error\r\n     in/b"), std::string::npos)
      << c.err;
  names.erase(names.begin() + 1);
  RunResult x = extract();
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "qep: " + shrinking.substr(1) + " is incomplete\n");  // stored relative
  expect_restored();
}

TEST_F(Archive, ExistingFilesAndOverwriteLevels) {
  add("t.txt", std::vector<uint8_t>(3000, 'q'));
  ASSERT_EQ(create({}).status, 0);
  RunResult again = create({});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "qep: output file arc.qep exists\n");
  // The program name is the part after the last '/'.
  RunOptions renamed = in_dir(dir.path());
  renamed.argv0 = "./bin/qep";
  RunResult named = run({"arc", "in/t.txt"}, renamed);
  EXPECT_EQ(named.err, "qep: output file arc.qep exists\n");
  EXPECT_EQ(create({"-y"}).status, 0);

  ASSERT_EQ(extract().status, 0);
  write_file(dir / "x/in/t.txt", std::string("mine"));
  RunResult keep = extract();
  EXPECT_EQ(keep.status, 0);
  EXPECT_NE(keep.err.find(": output file in/t.txt exists\n"), std::string::npos);
  EXPECT_EQ(slurp(dir / "x/in/t.txt"), "mine");
  ASSERT_EQ(extract({"-y"}).status, 0);
  expect_restored();
  // -yy writes under a name whose first character is '1'.
  ASSERT_EQ(extract({"-yy"}).status, 0);
  EXPECT_EQ(read_file(dir / "x/1n/t.txt"), read_file(dir / "in/t.txt"));
}

TEST_F(Archive, SymlinkAtOutputIsReplacedNotFollowed) {
  add("t.txt", std::vector<uint8_t>(100, 'q'));
  ASSERT_EQ(create({}).status, 0);
  ::mkdir((dir / "x").c_str(), 0777);
  ::mkdir((dir / "x/in").c_str(), 0777);
  write_file(dir / "victim", std::string("keep"));
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "x/in/t.txt").c_str()), 0);
  RunResult keep = extract();
  EXPECT_EQ(keep.status, 0);
  EXPECT_EQ(slurp(dir / "victim"), "keep");
  ASSERT_EQ(extract({"-y"}).status, 0);
  EXPECT_EQ(slurp(dir / "victim"), "keep");
  expect_restored();
}

TEST_F(Archive, DamagedBlocksAndPrimaryIndex) {
  auto alice = read_file(corpus("canterbury/alice29.txt"));
  auto lcet = read_file(corpus("canterbury/lcet10.txt"));
  // With 32 KiB blocks: a fills the first block but for b's first 2768 bytes,
  // b's middle fills the second block and its end the third.
  add("a", std::vector<uint8_t>(alice.begin(), alice.begin() + 30000));
  add("b", std::vector<uint8_t>(lcet.begin(), lcet.begin() + 50000));
  ASSERT_EQ(create({"-m32k"}).status, 0);
  auto bad = archive_bytes();
  bad[bad.size() - 100] ^= 0x40;  // inside the third block
  write_file(dir / "arc.qep", bad);
  RunResult x = extract();
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.err.find("qep: QEP file ../arc.qep is corrupt\n"), std::string::npos) << x.err;
  EXPECT_EQ(read_file(dir / "x/in/a"), read_file(dir / "in/a"));  // completed before
  EXPECT_FALSE(exists(dir / "x/in/b"));  // the file being written is deleted
  RunResult forced = extract({"-i", "-y"});
  EXPECT_LE(forced.status, 1);
  EXPECT_EQ(forced.signal, 0);
  EXPECT_EQ(read_file(dir / "x/in/a"), read_file(dir / "in/a"));
  if (forced.status == 0) {
    EXPECT_EQ(read_file(dir / "x/in/b").size(), 50000u);
  }

  // A primary index at or beyond n: a 16-byte sub-block's index is 5 bits.
  ::unlink((dir / "arc.qep").c_str());
  std::system(("rm -rf '" + dir / "in" + "' '" + dir / "x" + "'").c_str());
  names.clear();
  add("p", std::vector<uint8_t>{'a','b','r','a','c','a','d','a','b','r','a','c','a','d','a','b'});
  ASSERT_EQ(create({}).status, 0);
  auto arc = archive_bytes();
  // Header, table ("in/p", 0, 12 bytes, 0), block header byte, sub-block header byte.
  size_t sub = 6 + 4 + 1 + 12 + 1 + 1;
  ASSERT_EQ(arc[sub] & 1, 0) << "the sub-block is sorted";
  arc[sub] = static_cast<uint8_t>(arc[sub] | (17 << 1));
  write_file(dir / "arc.qep", arc);
  RunResult p = extract();
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("is corrupt\n"), std::string::npos);
  EXPECT_FALSE(exists(dir / "x/in/p"));
}

TEST_F(Archive, EveryTruncationEndsCleanly) {
  add("a", random_bytes(3000, 3, 8));
  add("b", std::vector<uint8_t>(2500, 'z'));
  add("c", {});
  ASSERT_EQ(create({"-m2k"}).status, 0);
  auto full = archive_bytes();
  for (size_t cut = 0; cut < full.size(); ++cut) {
    write_file(dir / "cut.qep", std::vector<uint8_t>(full.begin(), full.begin() + cut));
    remove_tree(dir / "x");
    ::mkdir((dir / "x").c_str(), 0777);
    // One cut through the real program, the rest in-process.
    RunResult r;
    if (cut == full.size() / 2) {
      r = extract({}, "../cut.qep");
      ASSERT_EQ(r.signal, 0) << cut;
    } else {
      const InProcessResult p = run_in_process({"-d", "../cut.qep"}, dir / "x");
      r.status = p.status;
      r.err = p.err;
    }
    ASSERT_EQ(r.status, 1) << "a truncated archive is never a success, cut at " << cut;
    ASSERT_FALSE(r.err.empty()) << cut;
  }
}

TEST_F(Archive, UnsafeNamesAreNotWritten) {
  TempDir outside;
  write_file(outside / "abs", std::string("absolute"));
  ::mkdir((dir / "in").c_str(), 0777);
  write_file(dir / "in/ok", std::string("fine"));
  ::mkdir((dir / "in/zz").c_str(), 0777);
  write_file(dir / "in/zz/up", std::string("parent"));
  // An absolute name is stored relative, with one notice. This program
  // stores no name climbing out in the middle, but another writer may: the
  // name's letters are turned into one after the writing.
  RunResult c = run({"arc", outside / "abs", "in/zz/up", "in/ok"}, in_dir(dir.path()));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err.find("qep: removing leading '/' from member names\n"), 0u) << c.err;
  std::vector<uint8_t> bytes = read_file(dir / "arc.qep");
  const std::string typed = "in/zz/up";
  auto at = std::search(bytes.begin(), bytes.end(), typed.begin(), typed.end());
  ASSERT_NE(at, bytes.end());
  at[3] = '.';
  at[4] = '.';
  write_file(dir / "arc.qep", bytes);
  ::unlink((outside / "abs").c_str());
  ::mkdir((dir / "x").c_str(), 0777);
  ::mkdir((dir / "x/in").c_str(), 0777);
  RunResult x = run({"-d", "../../arc.qep"}, in_dir(dir / "x/in"));
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "qep: skipping unsafe name in/../up\n");
  EXPECT_FALSE(exists(outside / "abs"));
  EXPECT_EQ(slurp(dir / ("x/in/" + (outside / "abs").substr(1))), "absolute");
  EXPECT_FALSE(exists(dir / "x/up"));
  EXPECT_EQ(slurp(dir / "x/in/in/ok"), "fine");
}

TEST_F(Archive, ShrinkOnLowMemory) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with the sanitizers";
  add("big", random_bytes(17 << 20, 5, 4));
  // 16 MiB needs an area of about 168 MB; allow far less.
  RunOptions limited = in_dir(dir.path());
  limited.address_space_limit = 120l << 20;
  RunResult none = run({"-m16m", "arc2", "in/big"}, limited);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err.substr(none.err.find(':')), ": Not enough memory for block\n");
  RunResult shrunk = run({"-m16mu", "arc3", "in/big"}, limited);
  ASSERT_EQ(shrunk.status, 0) << shrunk.err;
  auto bytes = read_file(dir / "arc3.qep");
  uint32_t units = bytes[3] | ((bytes[4] & 0x3F) << 8);
  // The first size of the sequence 16777216, 12582912, 9435136, ... that fits.
  uint32_t expect = 16777216;
  std::vector<uint32_t> tried;
  while (expect > 2048) {
    tried.push_back(expect);
    uint32_t d = (expect / 4 + 2048) / 2048 * 2048;
    expect -= d;
  }
  uint32_t got = units * 2048;
  EXPECT_TRUE(std::find(tried.begin(), tried.end(), got) != tried.end()) << got;
  EXPECT_LT(got, 16777216u);
  EXPECT_GE(got, 2097152u) << "sizes this small fit comfortably";
}

TEST_F(Archive, ArchiveWriteFailureDeletesIt) {
  add("r", random_bytes(300000, 9, 64));
  RunOptions small_files = in_dir(dir.path());
  small_files.file_size_limit = 50000;
  RunResult r = run({"arc", "in/r"}, small_files);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": error writing arc.qep: File too large\n"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(dir / "arc.qep"));
}

TEST_F(Archive, IncompleteFilesAreReported) {
  auto data = random_bytes(10000, 11, 4);
  add("a", data);
  // Raw payloads make the layout plain: 24 bytes of head and table, then blocks of
  // a 4-byte header, 4096 bytes and the check value.
  ASSERT_EQ(create({"-m4k", "-os", "-od"}).status, 0);
  auto full = archive_bytes();
  ASSERT_EQ(full.size(), 24u + 4104 + 4104 + (2 + 1808 + 4));
  write_file(dir / "arc.qep", std::vector<uint8_t>(full.begin(), full.begin() + 24 + 4104));
  RunResult x = extract();
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "qep: in/a is incomplete\n");
  EXPECT_EQ(read_file(dir / "x/in/a"), std::vector<uint8_t>(data.begin(), data.begin() + 4096));
}

}  // namespace
}  // namespace qep::test

namespace qep::test {
namespace {

TEST(Extraction, HeaderCutAfterAContinuingPieceLeavesThatFileIncomplete) {
  TempDir dir;
  ::mkdir((dir / "in").c_str(), 0777);
  write_file(dir / "in/a", random_bytes(6000, 1, 4));
  write_file(dir / "in/b", std::string(10, 'b'));
  write_file(dir / "in/c", std::string(10, 'c'));
  ASSERT_EQ(run({"-m4k", "-os", "-od", "arc", "in/a", "in/b", "in/c"}, in_dir(dir.path())).status, 0);
  // Head 6 bytes and table 3 * 17 + 1; the first block is a 5-byte header,
  // 4096 raw bytes of a and the check value. The second block's first header
  // byte holds the piece count, the end of a, and b; the cut falls in c's index.
  auto arc = read_file(dir / "arc.qep");
  write_file(dir / "cut.qep", std::vector<uint8_t>(arc.begin(), arc.begin() + 58 + 4105 + 1));
  ::mkdir((dir / "x").c_str(), 0777);
  RunResult x = run({"-d", "../cut.qep"}, in_dir(dir / "x"));
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "qep: in/a is incomplete\nqep: in/b is incomplete\nqep: in/c is incomplete\n");
  EXPECT_EQ(read_file(dir / "x/in/a").size(), 4096u);
}

TEST(Extraction, NeverReplacesTheArchiveBeingRead) {
  TempDir dir;
  write_file(dir / "self.qep", random_bytes(5000, 3, 16));
  write_file(dir / "other", std::string(3000, 'o'));
  ASSERT_EQ(run({"arc", "self.qep", "other"}, in_dir(dir.path())).status, 0);
  ASSERT_EQ(::rename((dir / "arc.qep").c_str(), (dir / "self.qep").c_str()), 0);
  auto archive = read_file(dir / "self.qep");
  ::unlink((dir / "other").c_str());
  RunResult x = run({"-d", "-y", "self.qep"}, in_dir(dir.path()));
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "qep: skipping self.qep\n");
  EXPECT_EQ(read_file(dir / "self.qep"), archive);
  EXPECT_EQ(slurp(dir / "other"), std::string(3000, 'o'));
}

}  // namespace
}  // namespace qep::test
