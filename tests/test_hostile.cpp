// Archives that no encoder writes: flipped bits and crafted headers and
// tables. The real program must end each with status 0 or 1 (with a message
// when 1), never by a signal or a hang, and write nothing outside the
// directory it extracts into.
#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <string>
#include <vector>

#include "bwt/block_sort.h"
#include "codec_fixture.h"
#include "in_process.h"
#include "format/archive.h"
#include "format/bitstream.h"
#include "test_util.h"

namespace qep::test {
namespace {


// An archive written field by field. The archive header asks for raw
// payloads and no preparation, so every block carries a sub-block table and
// its bytes follow the header as they are; with `sorted`, each sub-block's
// bytes are its last column after a stored flag and the primary index.
class Crafted {
 public:
  explicit Crafted(uint32_t units, bool sorted = false) {
    for (char c : kMagic) out_.put(static_cast<uint8_t>(c));
    bits_.put_bits(units, 14);
    bits_.put_bits(1, 1);  // skip preprocessing
    bits_.put_bits(sorted ? 0 : 1, 1);  // skip sort
    if (sorted) bits_.put_bits(0, 1);   // forward order
    bits_.put_bits(1, 1);  // skip coding
    bits_.finish();
  }
  Crafted& entry(const std::string& name, uint32_t size) {
    for (char c : name) out_.put(static_cast<uint8_t>(c));
    out_.put(0);
    out_.put_u32(size);
    out_.put_u32(1000000000);
    out_.put_u32(1000000000);
    return *this;
  }
  Crafted& end_table() {
    out_.put(0);
    return *this;
  }
  Crafted& field(uint32_t value, uint32_t width) {
    bits_.put_bits(value, width);
    return *this;
  }
  Crafted& end_header() {
    bits_.finish();
    return *this;
  }
  // Bytes after the pending bits (padded to a byte): a block's bytes and,
  // unless told otherwise, their check value.
  Crafted& payload(const std::string& bytes, bool with_check = true) {
    bits_.finish();
    for (char c : bytes) out_.put(static_cast<uint8_t>(c));
    if (with_check) {
      out_.put_u32(block_check_value(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    return *this;
  }
  Crafted& raw(const std::vector<uint8_t>& bytes) {
    bits_.finish();
    for (uint8_t b : bytes) out_.put(b);
    return *this;
  }
  std::vector<uint8_t> bytes() {
    bits_.finish();
    out_.drain();
    return data_;
  }

 private:
  std::vector<uint8_t> data_;
  ByteSink sink_{&data_};
  OutputBuffer out_{sink_};
  BitWriter bits_{out_};
};

// The archive lies at the top of a fresh directory, extraction runs in x/
// beneath it; after the run the top holds exactly those two.
class Hostile : public ::testing::Test {
 protected:
  TempDir root;

  // Extracts `archive`; returns "" when the run ended as it must, else what
  // went wrong.
  // Runs in-process unless `through_binary` (a crash then ends the test).
  std::string extract(const std::vector<uint8_t>& archive, RunResult* result = nullptr,
                      std::vector<std::string> args = {"-d"}, bool through_binary = false) {
    write_file(root / "a.qep", archive);
    remove_tree(root / "x");
    ::mkdir((root / "x").c_str(), 0777);
    RunOptions o = in_dir(root / "x");
    o.timeout_seconds = 20;
    args.push_back("../a.qep");
    RunResult r;
    if (through_binary) {
      r = run(args, o);
    } else {
      const InProcessResult p = run_in_process(args, root / "x");
      r.status = p.status;
      r.out = p.out;
      r.err = p.err;
    }
    if (result != nullptr) *result = r;
    if (r.signal != 0) return "ended by signal " + std::to_string(r.signal) + ": " + r.err;
    if (r.status != 0 && r.status != 1) return "status " + std::to_string(r.status);
    if (r.status == 1 && r.err.empty()) return "status 1 without a message";
    const auto top = entries(root.path());
    if (top != std::vector<std::string>{"a.qep", "x"}) {
      std::string all;
      for (const auto& n : top) all += n + " ";
      return "written outside x: " + all;
    }
    return "";
  }
};

TEST_F(Hostile, EveryBitFlipOfASmallArchive) {
  // Names one flip away from leaving x/: ".n/p" becomes "../p", and
  // ".tmp/qep-test-..../o" becomes the absolute name of a file in root.
  TempDir src;
  const std::string up = ".n/p";
  const std::string abs = "." + root.path().substr(1) + "/o";
  ::mkdir((src / ".n").c_str(), 0777);
  ASSERT_EQ(std::system(("mkdir -p '" + src / abs.substr(0, abs.size() - 2) + "'").c_str()), 0);
  write_file(src / abs, std::string("flip each bit of this, then of that"));
  write_file(src / up, random_bytes(16, 5, 16));
  RunResult c = run({"a", abs, up}, in_dir(src.path()));
  ASSERT_EQ(c.status, 0) << c.err;
  const auto good = read_file(src / "a.qep");
  ASSERT_LT(good.size(), 160u);
  ASSERT_EQ(extract(good), "");
  EXPECT_EQ(read_file(root / ("x/" + up)), read_file(src / up));

  int successes = 0;
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    auto bad = good;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    RunResult r;
    // One flip through the real program, the rest in-process.
    ASSERT_EQ(extract(bad, &r, {"-d"}, bit == 77), "") << "bit " << bit;
    successes += r.status == 0;
  }
  // Flips of the times and of a name's letters still extract.
  EXPECT_GT(successes, 0);
}

struct Case {
  const char* what;
  std::vector<uint8_t> archive;
  int status;
  std::string err;
};

const std::string kCorrupt = "qep: QEP file ../a.qep is corrupt\n";
const std::string kNoTable = "qep: Not enough memory for file structure\n";

TEST_F(Hostile, CraftedHeadersAndTables) {
  const uint32_t k16 = 1u << 24;
  const std::vector<Case> cases = {
      {"a valid archive of two files, to show the builder right",
       Crafted(2).entry("a", 5).entry("b", 3).end_table()
           .field(1, 1).field(0, 1).field(1, 1)              // two pieces: a, same
           .field(1, 1).field(1, 1).field(1, 1)              // b, whole, same
           .field(8, 4).end_header().payload("helloabc").bytes(),
       0, ""},
      {"block size field above 16 MiB",
       Crafted(8193).entry("a", 1).end_table().field(1, 1).field(1, 1).field(1, 1)
           .end_header().payload("x").bytes(),
       1, kCorrupt},
      {"largest block size field", Crafted(16383).entry("a", 1).end_table().bytes(), 1, kCorrupt},
      {"16 MiB block with ten bytes of its payload",
       Crafted(8192).entry("a", k16).end_table().field(1, 1).field(1, 1).field(k16, 25)
           .end_header().payload("0123456789", false).bytes(),
       1, kCorrupt},
      {"table ends inside a name", Crafted(1).raw({'a', 'b'}).bytes(), 1, kNoTable},
      {"table ends inside an entry's numbers", Crafted(1).raw({'a', 0, 5, 0}).bytes(), 1, kNoTable},
      {"table without its closing byte", Crafted(1).entry("a", 5).bytes(), 1, kNoTable},
      {"more pieces than files",
       Crafted(2).entry("a", 1).entry("b", 1).entry("c", 1).end_table()
           .field(3, 2).field(0, 2).field(1, 1).raw(std::vector<uint8_t>(8, 0)).bytes(),
       1, kCorrupt},
      {"file index beyond the table",
       Crafted(2).entry("a", 1).entry("b", 1).entry("c", 1).end_table()
           .field(0, 2).field(3, 2).field(1, 1).field(1, 1).raw(std::vector<uint8_t>(8, 0)).bytes(),
       1, kCorrupt},
      {"piece longer than its file's rest",
       Crafted(2).entry("a", 5).end_table().field(0, 1).field(7, 3).field(1, 1).field(7, 3)
           .end_header().payload("1234567").bytes(),
       1, kCorrupt},
      {"whole files beyond the block size",
       Crafted(2).entry("a", 3000).entry("b", 3000).end_table()
           .field(1, 1).field(0, 1).field(1, 1).field(1, 1).field(1, 1).field(1, 1)
           .raw(std::vector<uint8_t>(8, 0)).bytes(),
       1, kCorrupt},
      {"a file far larger than a block, in-buffer length to follow",
       Crafted(2).entry("a", 0xF0000000u).entry("b", 1).end_table()
           .field(1, 1).field(0, 1).field(0, 1).field(0xFFFF, 16).field(0xFFFF, 16)
           .raw(std::vector<uint8_t>(8, 0)).bytes(),
       1, kCorrupt},
      {"in-buffer length beyond the block",
       Crafted(2).entry("a", 4000).end_table().field(1, 1).field(0, 1).field(5000, 13)
           .field(5000, 13).end_header().raw(std::vector<uint8_t>(5004, 'z')).bytes(),
       1, kCorrupt},
      {"piece written out beyond the decoded bytes",
       Crafted(2).entry("a", 100).end_table().field(1, 1).field(0, 1).field(50, 7)
           .field(50, 6).end_header().payload(std::string(50, 'z')).bytes(),
       1, kCorrupt},
      {"sub-block lengths past the block",
       Crafted(2).entry("a", 100).end_table().field(1, 1).field(1, 1).field(60, 7).field(50, 6)
           .end_header().payload(std::string(100, 'z')).bytes(),
       1, kCorrupt},
      {"sub-block of length 0",
       Crafted(2).entry("a", 100).end_table().field(1, 1).field(1, 1).field(0, 7)
           .end_header().payload(std::string(100, 'z')).bytes(),
       1, kCorrupt},
      {"cut inside an in-buffer length, before the next end test: the archive's end",
       Crafted(2).entry("a", 4000).entry("b", 1).end_table()
           .field(1, 1).field(0, 1).field(0, 1).field(0x1F, 5).bytes(),
       1, "qep: a is incomplete\nqep: b is incomplete\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r;
    ASSERT_EQ(extract(c.archive, &r), "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  ASSERT_EQ(extract(cases[0].archive), "");
  EXPECT_EQ(slurp(root / "x/a"), "hello");
  EXPECT_EQ(slurp(root / "x/b"), "abc");
}

// Encoders make one sub-block a block; the table may declare many, down to
// a byte each. Above a few, a block in flight keeps nothing per sub-block
// for its restore (the decoder restores each as it reads it), which must
// restore the same bytes with any thread count, and fail the same way.
TEST_F(Hostile, BlocksOfManySubBlocks) {
  constexpr uint32_t kBlock = 4096;
  std::vector<std::string> files;
  for (uint32_t f = 0; f < 3; ++f) {
    const auto bytes = random_bytes(kBlock, 20 + f, 4 + 60 * f);
    files.emplace_back(bytes.begin(), bytes.end());
  }
  std::vector<uint32_t> words(2 * kBlock + 1024 + 65538);
  SortArea area;
  area.work = words.data();
  area.work_bytes = (2 * kBlock + 1024) * sizeof(uint32_t);
  area.buckets = words.data() + 2 * kBlock + 1024;
  for (uint32_t count : {1u, 64u, 65u, 300u}) {
    SCOPED_TRACE(count);
    Crafted a(kBlock / 2048, true);
    for (uint32_t f = 0; f < 3; ++f) a.entry("f" + std::to_string(f), kBlock);
    a.end_table();
    for (uint32_t f = 0; f < 3; ++f) {
      a.field(0, 2).field(f, 2).field(1, 1).field(1, 1);  // one whole piece of file f
      const uint32_t length = kBlock / count;
      std::vector<uint32_t> lengths(count, length);
      lengths.back() = kBlock - length * (count - 1);
      uint32_t position = 0;
      for (uint32_t l : lengths) {
        a.field(l, static_cast<uint32_t>(std::bit_width(kBlock - position)));
        position += l;
      }
      a.end_header();
      position = 0;
      for (uint32_t l : lengths) {
        std::vector<uint8_t> column(files[f].begin() + position, files[f].begin() + position + l);
        const SortResult sorted = block_sort(column.data(), l, true, true, area);
        a.field(0, 1).field(sorted.primary_index, static_cast<uint32_t>(std::bit_width(l))).raw(column);
        position += l;
      }
      const uint32_t check = block_check_value(reinterpret_cast<const uint8_t*>(files[f].data()), kBlock);
      a.raw({static_cast<uint8_t>(check), static_cast<uint8_t>(check >> 8), static_cast<uint8_t>(check >> 16),
             static_cast<uint8_t>(check >> 24)});
    }
    const std::vector<uint8_t> sound = a.bytes();
    std::vector<uint8_t> damaged = sound;
    damaged[damaged.size() - 4 - kBlock / 2] ^= 0x21;  // in the last block's columns
    for (const char* threads : {"-t1", "-t3"}) {
      SCOPED_TRACE(threads);
      RunResult r;
      ASSERT_EQ(extract(sound, &r, {"-d", threads}), "");
      EXPECT_EQ(r.status, 0) << r.err;
      for (uint32_t f = 0; f < 3; ++f) EXPECT_EQ(slurp(root / ("x/f" + std::to_string(f))), files[f]) << f;
      ASSERT_EQ(extract(damaged, &r, {"-d", threads}), "");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, kCorrupt);
      EXPECT_EQ(slurp(root / "x/f1"), files[1]);
      EXPECT_FALSE(exists(root / "x/f2"));
    }
  }
}

// Stored names reach the terminal with their control bytes escaped, in the
// messages and the report alike; a backslash stays as it is there.
TEST_F(Hostile, NamesWithControlBytesAreEscapedInMessages) {
  const std::vector<uint8_t> archive = Crafted(1)
                                           .entry("\x1b[2Jred", 2)
                                           .entry("fake\nqep: fine", 2)
                                           .entry("dos\\name", 2)
                                           .end_table()
                                           .field(2, 2).field(0, 2).field(1, 1)
                                           .field(1, 2).field(1, 1)
                                           .field(2, 2).field(1, 1).field(1, 1)
                                           .field(6, 3).end_header().payload("aabbcc")
                                           .bytes();
  RunResult r;
  ASSERT_EQ(extract(archive, &r, {"-d", "-v"}), "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 bytes: \\x1b[2Jred\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 bytes: fake\\nqep: fine\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 bytes: dos\\name\n"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(root / "x/fake\nqep: fine"), "bb");
  // Extracting again meets every name.
  write_file(root / "a.qep", archive);
  const InProcessResult again = run_in_process({"-d", "../a.qep"}, root / "x");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err,
            "qep: output file \\x1b[2Jred exists\nqep: output file fake\\nqep: fine exists\n"
            "qep: output file dos\\name exists\n");
}

TEST_F(Hostile, HugeNameAndHugeTable) {
  const std::string name(1 << 20, 'n');
  RunResult r;
  ASSERT_EQ(extract(Crafted(1).entry(name, 1).end_table().field(1, 1).field(1, 1).field(1, 1)
                        .end_header().payload("q").bytes(),
                    &r),
            "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, ": Error opening " + name);

  // 100000 empty files, of which one block names only the last.
  Crafted many(1);
  for (int i = 0; i < 100000; ++i) many.entry(std::string(1, 'f').append(std::to_string(i)), 0);
  many.end_table().field(0, 17).field(99999, 17).field(1, 1).field(1, 1).end_header().payload("");
  ASSERT_EQ(extract(many.bytes(), &r), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(exists(root / "x/f99999"));
  EXPECT_FALSE(exists(root / "x/f0"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 99999);
  EXPECT_EQ(r.err.substr(0, 22), "qep: f0 is incomplete\n");
}

// Coded sub-blocks whose streams are random: the counts they decode to and the
// column the distances rebuild need not agree. With the primary index in range,
// such a column is the only reason to refuse one.
TEST(HostileStreams, CountsThatDoNotMatchTheColumnAreRefused) {
  CreateOptions s;
  s.block_size = 4096;
  const uint32_t n = 300;
  int refused = 0;
  for (uint32_t seed = 0; seed < 200; ++seed) {
    std::vector<uint8_t> bytes = random_bytes(600, seed);
    // Stored flag 0 and a primary index below n, in 1 + 9 bits.
    const uint32_t p = seed % n;
    bytes[0] = static_cast<uint8_t>(p << 1);
    bytes[1] = static_cast<uint8_t>(p >> 7);
    Reader r(s, bytes);
    const SubBlockResult result = r.sub_block(n, seed & 1);
    ASSERT_NE(result, SubBlockResult::input_ended) << seed;
    refused += result == SubBlockResult::corrupt;
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace qep::test
