// Faults around the real program: archives and outputs that cannot be
// written, outputs that cannot be opened, files that must be kept, an
// archive named among its own inputs, and streams left open.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/runs.h"
#include "test_util.h"

namespace qep::test {
namespace {

const std::string kTooLarge = "qep: error writing arc.qep: File too large\n";

// Inputs are written under the directory's top and stored with the names
// given; extraction runs in x/.
class Faults : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::string> names;

  void add(const std::string& name, const std::vector<uint8_t>& data) {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
      ASSERT_EQ(std::system(("mkdir -p '" + dir / name.substr(0, slash) + "'").c_str()), 0);
    }
    write_file(dir / name, data);
    names.push_back(name);
  }
  RunResult create(std::vector<std::string> opts, long file_size_limit = 0) {
    opts.push_back("arc");
    opts.insert(opts.end(), names.begin(), names.end());
    RunOptions o = in_dir(dir.path());
    o.file_size_limit = file_size_limit;
    o.timeout_seconds = 60;
    return run(opts, o);
  }
  void clear_x() {
    ASSERT_EQ(std::system(("rm -rf '" + dir / "x" + "'").c_str()), 0);
    ::mkdir((dir / "x").c_str(), 0777);
  }
  RunResult extract(std::vector<std::string> opts = {}, long file_size_limit = 0) {
    ::mkdir((dir / "x").c_str(), 0777);
    opts.insert(opts.begin(), "-d");
    opts.push_back("../arc.qep");
    RunOptions o = in_dir(dir / "x");
    o.file_size_limit = file_size_limit;
    o.timeout_seconds = 60;
    return run(opts, o);
  }
  std::vector<uint8_t> original(const std::string& name) { return read_file(dir / name); }
  std::vector<uint8_t> restored(const std::string& name) { return read_file(dir / ("x/" + name)); }
};

TEST_F(Faults, ArchiveCannotBeWrittenInsideAnUncodedPayload) {
  // Sorted text under -od, its bytes as they stand under -os -od: either way
  // the payload goes to the archive in one direct write, which the limit cuts.
  add("in/l.txt", read_file(corpus("canterbury/lcet10.txt")));
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{"-od"}, std::vector<std::string>{"-os", "-od"}}) {
    SCOPED_TRACE(opts.back());
    RunResult r = create(opts, 100000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\r\n     in/l.txt" + kTooLarge);
    EXPECT_FALSE(exists(dir / "arc.qep"));
  }
}

TEST_F(Faults, ArchiveCannotBeWrittenOnlyAtItsLastByte) {
  // One small coded block, held whole in the output buffer until the end; and
  // three raw blocks, whose last write is the final check value.
  add("in/f.c", read_file(corpus("canterbury/fields.c")));
  add("in/r", random_bytes(10000, 4));
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{}, std::vector<std::string>{"-m4k", "-os", "-od"}}) {
    SCOPED_TRACE(opts.empty() ? "coded" : "raw");
    ::unlink((dir / "arc.qep").c_str());
    ASSERT_EQ(create(opts).status, 0);
    const auto whole = read_file(dir / "arc.qep");
    ::unlink((dir / "arc.qep").c_str());
    RunResult fits = create(opts, static_cast<long>(whole.size()));
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(read_file(dir / "arc.qep"), whole);
    ::unlink((dir / "arc.qep").c_str());
    RunResult r = create(opts, static_cast<long>(whole.size()) - 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(kTooLarge), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "arc.qep"));
  }
}

TEST_F(Faults, OutputThatCannotBeWrittenIsCutAndTheRunGoesOn) {
  // With 64 KiB blocks b spans four blocks; the limit cuts its second piece.
  add("in/a", random_bytes(1000, 1, 16));
  add("in/b", random_bytes(200000, 2, 16));
  add("in/c", random_bytes(1000, 3, 16));
  ASSERT_EQ(create({"-m64k"}).status, 0);
  RunResult r = extract({}, 100000);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, ": Error writing in/b");
  EXPECT_EQ(restored("in/a"), original("in/a"));
  EXPECT_EQ(restored("in/c"), original("in/c"));
  const auto b = original("in/b");
  EXPECT_EQ(restored("in/b"), std::vector<uint8_t>(b.begin(), b.begin() + 100000))
      << "what was written stays";
}

TEST_F(Faults, OutputThatCannotBeOpenedIsSkipped) {
  add("in/a", random_bytes(3000, 1, 16));
  add("sub/b", random_bytes(3000, 2, 16));
  add("in/c", random_bytes(3000, 3, 16));
  ASSERT_EQ(create({}).status, 0);
  // A regular file where the directory of sub/b belongs.
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{}, std::vector<std::string>{"-y"}}) {
    SCOPED_TRACE(opts.empty() ? "keep" : "-y");
    clear_x();
    write_file(dir / "x/sub", std::string("mine"));
    RunResult r = extract(opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, ": Error opening sub/b");
    EXPECT_EQ(slurp(dir / "x/sub"), "mine");
    EXPECT_EQ(restored("in/a"), original("in/a"));
    EXPECT_EQ(restored("in/c"), original("in/c"));
  }
}

TEST_F(Faults, KeptFileOutlivesTheFatalStop) {
  // b spans three 32 KiB blocks; the third is damaged while b is skipped.
  auto alice = read_file(corpus("canterbury/alice29.txt"));
  auto lcet = read_file(corpus("canterbury/lcet10.txt"));
  add("in/a", std::vector<uint8_t>(alice.begin(), alice.begin() + 30000));
  add("in/b", std::vector<uint8_t>(lcet.begin(), lcet.begin() + 50000));
  ASSERT_EQ(create({"-m32k"}).status, 0);
  auto bad = read_file(dir / "arc.qep");
  bad[bad.size() - 100] ^= 0x40;
  write_file(dir / "arc.qep", bad);
  ASSERT_EQ(std::system(("mkdir -p '" + dir / "x/in" + "'").c_str()), 0);
  write_file(dir / "x/in/b", std::string("mine"));
  RunResult r = extract();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qep: output file in/b exists\nqep: QEP file ../arc.qep is corrupt\n");
  EXPECT_EQ(slurp(dir / "x/in/b"), "mine");
  EXPECT_EQ(restored("in/a"), original("in/a"));
}

TEST_F(Faults, ArchiveNamedAmongItsInputsIsNotPacked) {
  // The old archive is listed after a file that fills a first block, so the
  // new archive has reached the disk by the time the old one would be read.
  add("in/small", std::vector<uint8_t>(100, 's'));
  ASSERT_EQ(create({}).status, 0);
  names.clear();
  add("in/big", random_bytes(100000, 8));
  ASSERT_EQ(::symlink("../arc.qep", (dir / "in/link").c_str()), 0);
  names.push_back("arc.qep");
  names.push_back("in/link");
  names.push_back("in/small");
  RunResult r = create({"-y", "-m64k"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, 44), "qep: skipping arc.qep\nqep: skipping in/link\n");
  RunResult x = extract();
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(restored("in/big"), original("in/big"));
  EXPECT_EQ(restored("in/small"), original("in/small"));
  EXPECT_FALSE(exists(dir / "x/arc.qep"));
  EXPECT_FALSE(exists(dir / "x/in/link"));
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The runs are also made in-process (the extraction fuzz target makes one per
// input), so however a run ends it leaves no stream open.
TEST_F(Faults, RunsInProcessLeaveNoStreamOpen) {
  add("in/a", random_bytes(5000, 1, 16));
  ASSERT_EQ(create({}).status, 0);
  auto good = read_file(dir / "arc.qep");
  auto bad = good;
  bad[bad.size() - 10] ^= 1;
  write_file(dir / "bad.qep", bad);
  write_file(dir / "cut.qep", std::vector<uint8_t>(good.begin(), good.begin() + 30));
  write_file(dir / "none.qep", std::vector<uint8_t>(good.begin(), good.begin() + 6));
  write_file(dir / "x.qep", std::vector<uint8_t>{'Q', 'E', 'P', 0, 0, 0x11, 0});
  std::FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  char home[4096];
  ASSERT_NE(::getcwd(home, sizeof home), nullptr);
  ::mkdir((dir / "x").c_str(), 0777);
  ASSERT_EQ(::chdir((dir / "x").c_str()), 0);
  const size_t before = open_descriptors();
  struct Call {
    std::vector<const char*> argv;
    int status;
  };
  const std::vector<Call> calls = {
      {{"qep", "-dy", "../arc.qep"}, 0},  {{"qep", "-dy", "../bad.qep"}, 1},
      {{"qep", "-dy", "../cut.qep"}, 1},  {{"qep", "-dy", "../none.qep"}, 1},
      {{"qep", "-dy", "../x.qep"}, 0},    {{"qep", "-dy", "../missing.qep"}, 1},
      {{"qep", "-y", "new", "../in/a"}, 0}, {{"qep", "new", "../in/a"}, 1},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(run_program(static_cast<int>(c.argv.size()), c.argv.data(), RunStreams{sink, sink}),
              c.status);
    EXPECT_EQ(open_descriptors(), before);
  }
  ASSERT_EQ(::chdir(home), 0);
  std::fclose(sink);
}

}  // namespace
}  // namespace qep::test
