// Golden archives: fixed inputs and switches give exactly these block bytes.
// They pin the format against drift; a change here changes what every reader
// must accept, so a new value needs a reason, not just a refresh.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "format/archive.h"
#include "test_util.h"

namespace qep::test {
namespace {

// Check value of the archive bytes after the file table (whose times vary).
uint32_t blocks_check(const std::vector<uint8_t>& arc, const std::vector<std::string>& names) {
  size_t at = 6;
  for (const auto& n : names) at += n.size() + 1 + 12;
  at += 1;
  return block_check_value(arc.data() + at, arc.size() - at);
}

TEST(Golden, ArchivesOfTheCorpus) {
  struct Case {
    std::vector<std::string> switches;
    std::vector<std::string> files;
    uint32_t check;
    size_t size;
  };
  const std::vector<Case> cases = {
      {{}, {"alice29.txt"}, 0x96BB3459, 40432},
      {{"-r", "-x"}, {"fields.c", "xargs.1", "grammar.lsp"}, 0xA67F3C41, 5845},
      {{"-m64k"}, {"libstdc++-6.dll"}, 0xEE146AEC, 632420},
      {{"-op", "-m100k"}, {"kennedy.xls", "sum"}, 0x5BB48017, 109264},
      {{"-os"}, {"cp.html"}, 0x1D3ECD94, 16415},
      {{"-od", "-b-"}, {"ptt5"}, 0xF60E6D8F, 513248},
  };
  bool print = std::getenv("QEP_PRINT_GOLDEN") != nullptr;
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = c.switches;
    args.push_back("g");
    for (const auto& f : c.files) {
      std::string src = f.find(".dll") != std::string::npos ? corpus("exe/" + f)
                                                            : corpus("canterbury/" + f);
      write_file(dir / f, read_file(src));
      args.push_back(f);
    }
    RunResult r = run(args, in_dir(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    auto arc = read_file(dir / "g.qep");
    uint32_t check = blocks_check(arc, c.files);
    if (print) {
      std::printf("0x%08X, %zu\n", check, arc.size());
      continue;
    }
    EXPECT_EQ(check, c.check) << c.files[0];
    EXPECT_EQ(arc.size(), c.size) << c.files[0];
  }
}

}  // namespace
}  // namespace qep::test
