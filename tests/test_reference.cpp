// Archives written by the real program must equal, byte for byte, those of the
// independent Python writer in tests/reference, for the same files and switches.
// A mismatch means one of the two readings of the format is wrong.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace qep::test {
namespace {

using Bytes = std::vector<uint8_t>;

std::string reference_script() {
  std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/') + 1) + "reference/qep_reference.py";
}

std::string find_python() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/python3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Bytes slice(const Bytes& v, size_t at, size_t n) {
  return Bytes(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// `count` lines of exactly `width` characters of words, each line beginning with
// `lead(i)` and ended by `eol`.
template <typename Lead>
std::string even_lines(int count, int width, const std::string& eol, uint32_t seed, Lead lead) {
  std::mt19937 rng(seed);
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = lead(i);
    while (static_cast<int>(line.size()) < width) {
      int word = 2 + static_cast<int>(rng() % 7);
      for (int k = 0; k < word; ++k) line += static_cast<char>('a' + rng() % 26);
      line += ' ';
    }
    line.resize(static_cast<size_t>(width));
    out += line + eol;
  }
  return out;
}

std::string letter_lines(int count, int width, const std::string& eol, uint32_t seed) {
  return even_lines(count, width, eol, seed, [](int) { return std::string(); });
}

// Letters a-z moved to another code range, so the text counts as another script.
Bytes move_letters(const std::string& s, uint8_t base) {
  Bytes out;
  for (char c : s) out.push_back(c >= 'a' && c <= 'z' ? static_cast<uint8_t>(base + (c - 'a')) : static_cast<uint8_t>(c));
  return out;
}

void put_instruction(Bytes& code, size_t at, uint8_t op, uint32_t operand) {
  code[at] = op;
  for (int k = 0; k < 4; ++k) code[at + 1 + static_cast<size_t>(k)] = static_cast<uint8_t>(operand >> (8 * k));
}

// 8 KiB of "MZ" code: 200 calls to four targets; with `jumps` also 200 jumps to
// four others; unconverted calls followed by the bytes 1..128 and, with jumps,
// unconverted jumps followed by 129..255, so that calls and jumps need markers
// of their own.
Bytes synthetic_code(bool jumps) {
  Bytes code(8192, 0x90);
  code[0] = 'M';
  code[1] = 'Z';
  std::vector<std::pair<uint8_t, int>> plan;  // opcode, target number or -follower
  for (int k = 0; k < 200; ++k) plan.push_back({0xE8, k % 4});
  if (jumps)
    for (int k = 0; k < 200; ++k) plan.push_back({0xE9, 4 + k % 4});
  for (int v = 1; v <= 128; ++v) plan.push_back({0xE8, -v});
  if (jumps)
    for (int v = 129; v <= 255; ++v) plan.push_back({0xE9, -v});
  std::mt19937 rng(77);
  std::shuffle(plan.begin(), plan.end(), rng);
  size_t at = 64;
  for (auto [op, what] : plan) {
    if (what >= 0) {
      uint32_t target = 0x1800 + 0x40 * static_cast<uint32_t>(what);
      put_instruction(code, at, op, target - static_cast<uint32_t>(at));
    } else {
      put_instruction(code, at, op, static_cast<uint32_t>(-what) | 0x33221100u);
    }
    at += 8;
  }
  return code;
}

struct Piece {
  int file;
  size_t length;
  int mode;
  int lines;
};

// The pieces the reference reports with QEP_REFERENCE_TRACE.
std::vector<Piece> traced_pieces(const std::string& trace) {
  std::vector<Piece> pieces;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    Piece p{};
    int call = 0, jump = 0;
    if (std::sscanf(line.c_str(), "piece file %d length %zu mode %d call %d jump %d lines %d", &p.file,
                    &p.length, &p.mode, &call, &jump, &p.lines) == 6)
      pieces.push_back(p);
  }
  return pieces;
}

class ReferenceArchives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ::setenv("QEP_REFERENCE_TRACE", "1", 1);
    const Bytes dll = read_file(corpus("exe/libstdc++-6.dll"));
    const Bytes alice = read_file(corpus("canterbury/alice29.txt"));
    ASSERT_GT(dll.size(), 400000u);
    ASSERT_GT(alice.size(), 40000u);
    auto put = [](const std::string& name, const Bytes& data) { write_file(*dir_ / name, data); };

    put("dll40.exe", slice(dll, 0, 40000));
    put("dll12.exe", slice(dll, 0, 12288));
    put("dll20.exe", slice(dll, 0, 20000));
    put("dll64.exe", slice(dll, 0, 65536));
    Bytes nomz = slice(dll, 0, 24000);
    nomz[0] = nomz[1] = 'X';
    put("nomz.bin", nomz);
    Bytes zm = slice(dll, 0, 9000);
    zm[0] = 'Z';
    zm[1] = 'M';
    put("zm.exe", zm);
    Bytes elf = slice(dll, 0, 9000);
    elf[0] = 0x7F;
    elf[1] = 'E';
    elf[2] = 'L';
    elf[3] = 'F';
    put("elf.bin", elf);
    put("mode1.exe", synthetic_code(true));
    put("mode3.exe", synthetic_code(false));

    put("alice.txt", slice(alice, 0, 24000));
    put("pad3700.txt", slice(alice, 30000, 3700));
    for (const char* name : {"fields.c", "xargs.1", "grammar.lsp"})
      put(name, read_file(corpus(std::string("canterbury/") + name)));
    put("rand5k.bin", random_bytes(5000, 11));
    put("rand136k.bin", random_bytes(139264, 12));
    put("A300k.bin", Bytes(300000, 'A'));
    put("A1m.bin", Bytes(1 << 20, 'A'));
    Bytes runs(3000, 'a');
    runs.insert(runs.end(), 100, 'b');
    runs.insert(runs.end(), 2000, 0xFF);
    runs.insert(runs.end(), 700, 0x00);
    put("runs.bin", runs);
    put("empty1", {});
    put("empty2", {});
    put("b15.bin", text_bytes("fifteen bytes.."));
    ASSERT_EQ(::mkdir((*dir_ / "sub").c_str(), 0755), 0);
    put("sub/b16.bin", text_bytes("sixteen bytes..."));
    put("one.bin", {0xFF});
    put("a.bin", {'a'});

    Bytes uniform;
    for (int v = 0; v < 256; ++v) uniform.insert(uniform.end(), 4, static_cast<uint8_t>(v));
    put("uniform1k.bin", uniform);
    // Every byte value 1024 times and every pair of neighbours 4 times.
    Bytes pairs;
    for (int a = 0; a < 256; ++a) {
      pairs.push_back(static_cast<uint8_t>(a));
      for (int b = a + 1; b < 256; ++b) {
        pairs.push_back(static_cast<uint8_t>(a));
        pairs.push_back(static_cast<uint8_t>(b));
      }
    }
    Bytes pairs4;
    for (int k = 0; k < 4; ++k) pairs4.insert(pairs4.end(), pairs.begin(), pairs.end());
    put("pairs256k.bin", pairs4);

    put("lines.txt", text_bytes(letter_lines(400, 60, "\r\n", 1)));
    std::string ragged;
    for (int i = 0; i < 20; ++i) ragged += letter_lines(20, 45 + 4 * i, "\r\n", 20 + static_cast<uint32_t>(i));
    put("ragged.txt", text_bytes(ragged));
    put("lines63.txt", text_bytes(letter_lines(400, 63, "\r\n", 2)));
    put("lines_lfcr.txt", text_bytes(letter_lines(400, 60, "\n\r", 3) + "end"));
    put("lines_cr.txt", text_bytes(letter_lines(400, 60, "\r", 4)));
    put("cyr2.txt", move_letters(letter_lines(400, 60, "\r\n", 5), 0x80));
    put("cyr3.txt", move_letters(letter_lines(400, 60, "\r\n", 6), 0xC0));
    // 40% of the lines start with a tab, 55% with a space, 5% with a letter.
    auto indent = [](const std::string& tab) {
      return [tab](int i) { return i % 20 < 8 ? tab : i % 20 < 19 ? std::string(" ") : std::string(); };
    };
    put("tab_pairs.txt", text_bytes(even_lines(800, 60, "\r\n", 7, indent("\t\t"))));
    put("tab_single.txt", text_bytes(even_lines(800, 60, "\r\n", 8, indent("\tx"))));
    // Even lines fill the first 64 KiB; beyond it lines of 8, 8, 100 and 120
    // characters would spread the lengths. Then even lines followed by so many
    // line ends that spaces fall under 1/16 of the whole piece.
    std::string window = letter_lines(1100, 60, "\r\n", 9);
    for (int i = 0; i < 1500; ++i)
      window += letter_lines(1, std::vector<int>{8, 8, 100, 120}[static_cast<size_t>(i % 4)], "\r\n",
                             100 + static_cast<uint32_t>(i));
    put("window.txt", text_bytes(window));
    put("lf_tail.txt", text_bytes(letter_lines(1100, 60, "\r\n", 10) + std::string(140000, '\n')));
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    python_ = find_python();
    if (python_.empty()) GTEST_SKIP() << "python3 not found";
    ASSERT_EQ(::access(reference_script().c_str(), R_OK), 0) << reference_script();
  }

  // Packs `files` with both writers; returns the reference's trace.
  std::string compare(const std::vector<std::string>& switches, const std::vector<std::string>& files) {
    std::string what;
    for (const auto& s : switches) what += s + " ";
    what += "|";
    for (const auto& f : files) what += " " + f;
    SCOPED_TRACE(what);
    std::remove((*dir_ / "a.qep").c_str());
    std::remove((*dir_ / "b.qep").c_str());

    std::vector<std::string> args = switches;
    args.push_back("a.qep");
    args.insert(args.end(), files.begin(), files.end());
    RunResult real = run(args, in_dir(dir_->path()));
    EXPECT_EQ(real.status, 0) << real.err;

    RunOptions opt = in_dir(dir_->path());
    opt.binary = python_;
    opt.argv0 = "python3";
    args.insert(args.begin(), reference_script());
    args[args.size() - files.size() - 1] = "b.qep";
    RunResult ref = run(args, opt);
    EXPECT_EQ(ref.status, 0) << ref.err;

    const Bytes a = read_file(*dir_ / "a.qep");
    const Bytes b = read_file(*dir_ / "b.qep");
    EXPECT_FALSE(a.empty());
    if (a != b) {
      auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
      ADD_FAILURE() << "archives differ at offset " << (diff.first - a.begin()) << " (program "
                    << a.size() << " bytes, reference " << b.size() << " bytes)";
    }
    // Which byte starts a line after a line end and its companion at the very end
    // of a piece is left open; no case may depend on it.
    EXPECT_EQ(ref.err.find("companion at piece end"), std::string::npos);
    return ref.err;
  }

  static TempDir* dir_;
  std::string python_;
};

TempDir* ReferenceArchives::dir_ = nullptr;

TEST_F(ReferenceArchives, SwitchTableOverMixedAndTextFiles) {
  const std::vector<std::vector<std::string>> switch_sets = {
      {},           {"-r"},         {"-x"},         {"-x-"},        {"-b-"},
      {"-bc"},      {"-bc-"},       {"-op"},        {"-os"},        {"-od"},
      {"-os", "-od"}, {"-i"},       {"-m2k"},       {"-m4k"},       {"-r", "-i", "-x"},
      {"-m2k", "-x", "-r"}, {"-m4k", "-bc"}, {"-b-", "-bc"}, {"-op", "-os"}, {"-b-", "-os"},
      {"-xl"},      {"-xl-"},       {"-x", "-xl-"}, {"-m4kr"},
  };
  // Seven files (three-bit file indexes): text, code, random bytes, runs, an
  // empty file, 15 and 16 bytes, one name with a directory.
  const std::vector<std::string> mixed = {"alice.txt", "dll12.exe", "rand5k.bin", "runs.bin",
                                          "empty1",    "b15.bin",   "sub/b16.bin"};
  // "sub" is a directory: both writers skip it.
  const std::vector<std::string> text = {"fields.c", "xargs.1", "sub", "grammar.lsp", "lines.txt"};
  for (const auto& sw : switch_sets) {
    compare(sw, mixed);
    compare(sw, text);
  }
}

TEST_F(ReferenceArchives, CallFilterModesAndCandidates) {
  auto modes = [](const std::string& trace) {
    std::vector<int> m;
    for (const Piece& p : traced_pieces(trace)) m.push_back(p.mode);
    return m;
  };
  EXPECT_EQ(modes(compare({}, {"mode1.exe"})), std::vector<int>{1});
  EXPECT_EQ(modes(compare({}, {"mode3.exe"})), std::vector<int>{3});
  EXPECT_EQ(modes(compare({}, {"dll40.exe"})), std::vector<int>{2});
  EXPECT_EQ(modes(compare({}, {"zm.exe", "elf.bin"})), (std::vector<int>{2, 2}));
  EXPECT_EQ(modes(compare({"-bc-"}, {"zm.exe"})), std::vector<int>{0});
  // Not a candidate by its first bytes unless the filter is forced on.
  EXPECT_EQ(modes(compare({}, {"nomz.bin"})), std::vector<int>{0});
  EXPECT_NE(modes(compare({"-bc"}, {"nomz.bin"})), std::vector<int>{0});
  // Split code: later pieces are filtered at their offset within the file.
  compare({"-m4k"}, {"mode1.exe"});
  compare({"-m4k", "-r"}, {"dll20.exe"});
  // A code file whose first piece is under 512 bytes is no candidate: 3700 bytes
  // of text leave 396 bytes of the block for it.
  auto later = [&](const std::vector<std::string>& sw) {
    int filtered = 0;
    for (const Piece& p : traced_pieces(compare(sw, {"pad3700.txt", "dll20.exe"})))
      if (p.file == 1 && p.mode != 0) ++filtered;
    return filtered;
  };
  EXPECT_EQ(later({"-m4k"}), 0);
  EXPECT_GT(later({"-m4k", "-bc"}), 0);
}

TEST_F(ReferenceArchives, BlockForming) {
  // With 4 KiB blocks: a split; two whole fits; a small file that does not fit
  // and closes the block; a file over half a block, split again.
  const Bytes alice = read_file(*dir_ / "alice.txt");
  write_file(*dir_ / "s1500", slice(alice, 0, 1500));
  write_file(*dir_ / "s3000", slice(read_file(*dir_ / "dll12.exe"), 0, 3000));
  write_file(*dir_ / "s2100", slice(read_file(*dir_ / "rand5k.bin"), 0, 2100));
  write_file(*dir_ / "s1000", slice(read_file(*dir_ / "runs.bin"), 2500, 1000));
  write_file(*dir_ / "s1000b", slice(alice, 15000, 1000));
  write_file(*dir_ / "s9000", slice(alice, 5000, 9000));
  write_file(*dir_ / "s500", slice(read_file(*dir_ / "fields.c"), 0, 500));
  write_file(*dir_ / "s2500", slice(read_file(*dir_ / "fields.c"), 1000, 2500));
  write_file(*dir_ / "s2048", slice(read_file(*dir_ / "fields.c"), 4000, 2048));
  const std::vector<std::string> seven = {"s1500", "s3000", "s2100", "s1000", "s1000b", "s9000", "s500"};
  const std::vector<size_t> want = {1500, 2596, 404, 2100, 1000, 1000, 3096, 4096, 1808, 500};
  std::vector<size_t> got;
  for (const Piece& p : traced_pieces(compare({"-m4k"}, seven))) got.push_back(p.length);
  EXPECT_EQ(got, want);
  compare({"-m2k", "-x"}, seven);
  compare({"-m4k", "-b-", "-i"}, seven);
  // The second file is over half a block but the rest of the input fits one.
  EXPECT_EQ(traced_pieces(compare({"-m4k"}, {"s2500", "s3000"})).size(), 2u);
  // An empty file after an exactly full block gets a block of its own.
  for (const auto& sw : std::vector<std::vector<std::string>>{{"-m4k"}, {"-m4k", "-b-"}, {"-m4k", "-op"}})
    compare(sw, {"s2048", "s2048", "empty1"});
  // Only empty files: block size 0, one block of empty pieces.
  for (const auto& sw : std::vector<std::vector<std::string>>{{}, {"-b-"}, {"-b-", "-os"}, {"-op"}, {"-i", "-b-"}})
    compare(sw, {"empty1", "empty2"});
}

TEST_F(ReferenceArchives, LineAnalysis) {
  const std::vector<std::string> files = {"lines.txt", "lines_lfcr.txt", "lines_cr.txt", "cyr2.txt",
                                          "cyr3.txt",  "tab_pairs.txt",  "tab_single.txt", "lines63.txt",
                                          "ragged.txt"};
  auto flags = [](const std::string& trace) {
    std::vector<int> f;
    for (const Piece& p : traced_pieces(trace)) f.push_back(p.lines);
    return f;
  };
  EXPECT_EQ(flags(compare({"-x"}, files)), (std::vector<int>{1, 1, 1, 1, 1, 0, 1, 0, 0}));
  EXPECT_EQ(flags(compare({"-xl", "-os", "-od"}, files)), (std::vector<int>{1, 1, 1, 1, 1, 0, 1, 0, 0}));
  compare({"-x", "-xl-", "-r"}, {"lines.txt", "cyr3.txt"});
  // Lines are judged on the first 64 KiB, the text class on the whole piece.
  EXPECT_EQ(flags(compare({"-x", "-os", "-od"}, {"window.txt", "lf_tail.txt"})), (std::vector<int>{1, 0}));
  compare({"-op", "-x"}, {"lines.txt", "cyr2.txt"});
}

// Coder corners, found by counting them in the reference: counts of one byte
// value repeated 300000 times code values whose total exceeds the coder's range
// (the widest shift); 1 MiB of it carries out of such a value; the reversed
// code-and-text block carries through two held-back 0xFF bytes.
TEST_F(ReferenceArchives, CoderCorners) {
  compare({"-os"}, {"A300k.bin"});
  compare({"-os", "-r"}, {"A1m.bin"});
  compare({"-r"}, {"dll64.exe", "alice.txt"});
}

TEST_F(ReferenceArchives, StoredOrSorted) {
  auto decisions = [](const std::string& trace) {
    std::string d;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" stored") != std::string::npos) d += 'S';
      if (line.find(" sorted") != std::string::npos) d += 'B';
    }
    return d;
  };
  EXPECT_EQ(decisions(compare({}, {"uniform1k.bin"})), "S");
  EXPECT_EQ(decisions(compare({"-i"}, {"uniform1k.bin"})), "B");
  EXPECT_EQ(decisions(compare({"-od"}, {"uniform1k.bin"})), "S");
  // Past 128 KiB the pair counts decide: near-uniform random bytes are sorted,
  // bytes whose pairs are as even as their values are not.
  EXPECT_EQ(decisions(compare({}, {"rand136k.bin"})), "B");
  EXPECT_EQ(decisions(compare({}, {"pairs256k.bin"})), "S");
  EXPECT_EQ(decisions(compare({"-r"}, {"pairs256k.bin"})), "S");
  EXPECT_EQ(decisions(compare({}, {"b15.bin"})), "S");
  EXPECT_EQ(decisions(compare({"-i"}, {"b15.bin"})), "B");
  EXPECT_EQ(decisions(compare({}, {"sub/b16.bin"})), "B");
  EXPECT_EQ(decisions(compare({"-i"}, {"one.bin"})), "B");
  EXPECT_EQ(decisions(compare({"-i", "-r"}, {"a.bin"})), "B");
  compare({"-os"}, {"one.bin", "a.bin", "b15.bin"});
  compare({"-i", "-od"}, {"one.bin", "b15.bin"});
}

}  // namespace
}  // namespace qep::test
