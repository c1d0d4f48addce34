#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/creation.h"
#include "codec/piece_prep.h"
#include "prep/x86_filter.h"

namespace qep {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCall = 0xE8;
constexpr uint8_t kJump = 0xE9;

// A piece of filler bytes (no 0xE8/0xE9) lying at `p0` in its file.
struct Piece {
  Piece(uint32_t n, uint32_t p0) : bytes(n, 0x90), p0(p0) {}

  void put(uint32_t j, uint8_t op, uint32_t operand) {
    bytes[j] = op;
    for (int k = 0; k < 4; ++k) bytes[j + 1 + k] = static_cast<uint8_t>(operand >> (8 * k));
  }
  // An instruction at j that reaches file position `target`.
  void to(uint32_t j, uint8_t op, int64_t target) {
    put(j, op, static_cast<uint32_t>(target - (int64_t{p0} + j)));
  }
  // `count` instructions at j, j + 8, ... that all reach `target`; returns the next free j.
  uint32_t repeat(uint32_t j, uint8_t op, int64_t target, int count) {
    for (int i = 0; i < count; ++i, j += 8) to(j, op, target);
    return j;
  }
  // Unconverted instructions (top operand byte 0x01) followed by each of `values`.
  uint32_t followers(uint32_t j, uint8_t op, const std::vector<int>& values) {
    for (int v : values) {
      put(j, op, 0x01000000u | static_cast<uint32_t>(v));
      j += 5;
    }
    return j;
  }
  Bytes window(uint32_t j) const { return Bytes(bytes.begin() + j, bytes.begin() + j + 5); }

  Bytes bytes;
  uint32_t p0;
};

std::vector<int> values(int first, int last, int except = -1) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) {
    if (i != except) v.push_back(i);
  }
  return v;
}

// Filters a copy, checks that unfiltering restores it, and returns the filtered bytes.
Bytes filter_round_trip(const Bytes& original, uint32_t p0, uint32_t file_size, FileInfo& info) {
  Bytes b = original;
  filter_calls(info, b.data(), static_cast<uint32_t>(b.size()), p0, file_size);
  Bytes back = b;
  unfilter_calls(info, back.data(), static_cast<uint32_t>(back.size()), p0);
  EXPECT_TRUE(back == original) << "mode " << int{info.filter_mode};
  if (info.filter_mode == 0) {
    EXPECT_TRUE(b == original);
  }
  return b;
}

TEST(X86Filter, WorkedExample) {
  uint8_t rewritten[] = {kCall, 0x05, 0xAA, 0x11, 0x00};
  FileInfo info;
  info.filter_mode = 3;
  info.call_marker = 0x05;
  unfilter_calls(info, rewritten, 5, 0x1000);
  EXPECT_EQ(Bytes(rewritten, rewritten + 5), (Bytes{kCall, 0x00, 0x01, 0x00, 0x00}));

  // The same instruction at file position 0x1000 in a piece whose unconverted
  // calls are followed by 1 to 4, so 5 is the first free marker.
  Piece p(4096, 0x800);
  p.put(0x800, kCall, 0x100);
  p.repeat(0x100, kCall, 0x1100, 8);
  p.followers(0x400, kCall, {4, 2, 1, 3});
  p.put(0x500, kCall, 0);  // a zero operand is neither converted nor counted
  FileInfo got;
  const Bytes out = filter_round_trip(p.bytes, p.p0, 0x10000, got);
  EXPECT_EQ(got.filter_mode, 3);
  EXPECT_EQ(got.call_marker, 0x05);
  EXPECT_EQ(p.window(0x800), (Bytes{kCall, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(Bytes(out.begin() + 0x800, out.begin() + 0x805), (Bytes{kCall, 0x05, 0xAA, 0x11, 0x00}));
  EXPECT_EQ(Bytes(out.begin() + 0x500, out.begin() + 0x505), p.window(0x500));
}

TEST(X86Filter, RepeatedTargetsDecide) {
  // 4096 bytes: the entries of 4 or more must add up to more than 8.
  struct Case {
    int per_target;
    int targets;
    bool filtered;
  };
  const Case cases[] = {{9, 1, true}, {8, 1, false}, {1, 9, false},
                        {3, 4, false}, {4, 3, true}, {4, 2, false}};
  for (const Case& c : cases) {
    Piece p(4096, 0);
    uint32_t j = 256;
    // Targets below 256 fall in different hash entries.
    for (int t = 0; t < c.targets; ++t) j = p.repeat(j, kCall, 16 * (t + 1), c.per_target);
    FileInfo info;
    const Bytes out = filter_round_trip(p.bytes, 0, 4096, info);
    EXPECT_EQ(info.filter_mode, c.filtered ? 3 : 0) << c.per_target << " x " << c.targets;
    EXPECT_EQ(out != p.bytes, c.filtered);
  }
}

TEST(X86Filter, OnlyPiecesOf2048BytesOrMore) {
  for (uint32_t n : {2047u, 2048u}) {
    Piece p(n, 0);
    p.repeat(100, kCall, 50, 100);  // 100 > 2048 / 512
    FileInfo info;
    filter_round_trip(p.bytes, 0, n, info);
    EXPECT_EQ(info.filter_mode, n < 2048 ? 0 : 3) << n;
  }
}

TEST(X86Filter, ModesAndMarkers) {
  // 8192 bytes: more than 16 operands to one target make a family count.
  struct Case {
    const char* what;
    int jumps;
    std::vector<int> call_followers, jump_followers;
    uint8_t mode, call_marker, jump_marker;
  };
  const Case cases[] = {
      {"calls only", 0, {}, {}, 3, 1, 7},
      {"too few jumps", 16, {1, 2}, {}, 3, 3, 7},
      {"one marker for both", 17, {1, 2}, {3}, 2, 4, 4},
      {"no common free value", 17, values(1, 255, 200), {200}, 1, 200, 1},
      {"two separate markers", 17, values(1, 255, 200), values(1, 255, 100), 1, 200, 100},
      {"no free jump marker", 17, values(1, 255, 200), values(1, 255), 3, 200, 7},
      {"no free call marker", 17, values(1, 255), {}, 0, 7, 7},
      {"last free value", 0, values(1, 254), {}, 3, 255, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Piece p(8192, 0x3000);
    uint32_t j = p.followers(64, kCall, c.call_followers);
    j = p.followers(j, kJump, c.jump_followers);
    const uint32_t first_call = j;
    j = p.repeat(j, kCall, 0x8000, 17);
    const uint32_t first_jump = j;
    p.repeat(j, kJump, 0x1000, c.jumps);
    FileInfo info;
    const Bytes out = filter_round_trip(p.bytes, p.p0, 0x10000, info);
    EXPECT_EQ(info.filter_mode, c.mode);
    EXPECT_EQ(info.call_marker, c.call_marker);
    if (c.mode == 1 || c.mode == 2) {
      EXPECT_EQ(info.jump_marker, c.jump_marker);
    }
    const Bytes call_out(out.begin() + first_call, out.begin() + first_call + 5);
    if (c.mode != 0) {
      EXPECT_EQ(call_out, (Bytes{kCall, c.call_marker, 0x00 ^ 0xAA, 0x80, 0x00}));
    } else {
      EXPECT_EQ(call_out, p.window(first_call));
    }
    if (c.jumps > 0) {
      const Bytes jump_out(out.begin() + first_jump, out.begin() + first_jump + 5);
      if (c.mode == 1 || c.mode == 2) {
        EXPECT_EQ(jump_out, (Bytes{kJump, c.jump_marker, 0x00 ^ 0x99, 0x10, 0x00}));
      } else {
        EXPECT_EQ(jump_out, p.window(first_jump));
      }
    }
  }
}

TEST(X86Filter, TargetBounds) {
  struct Case {
    uint32_t p0, file_size;
    int64_t target;
    bool rewritten;
  };
  const uint32_t big = 0x2000000;
  const Case cases[] = {
      {0, 0x10000, 0x10000, false},        // at the file size
      {0, 0x10000, 0xFFFF, true},
      {0xFFF000, big, 0x1000000, false},   // at 2^24 in a larger file
      {0xFFF000, big, 0xFFFFFF, true},
      {0, 0x10000, 0, false},              // the file's first byte
      {0, 0x10000, 1, true},
      {0x400, 0x10000, -5, false},         // before the file's start
      {0x1800000, big, 0x100, false},      // in range, but the operand's top byte is 0xFE
      {0x1800000, big, 0xF00000, true},
  };
  for (const Case& c : cases) {
    Piece p(4096, c.p0);
    // Nine calls of one function below 2^24 get the piece filtered.
    p.repeat(200, kCall, c.p0 < 0x1000000 ? c.p0 + 100 : 0xFFFF00, 9);
    p.to(2000, kCall, c.target);
    FileInfo info;
    const Bytes out = filter_round_trip(p.bytes, c.p0, c.file_size, info);
    ASSERT_EQ(info.filter_mode, 3);
    EXPECT_EQ(Bytes(out.begin() + 2000, out.begin() + 2005) != p.window(2000), c.rewritten)
        << std::hex << c.p0 << " " << c.target;
  }
}

TEST(X86Filter, LastFourBytesAreNeverTouched) {
  const uint32_t n = 4096;
  Piece p(n, 0);
  p.repeat(200, kCall, 100, 9);
  p.to(n - 5, kCall, 100);  // the last position examined
  FileInfo info;
  Bytes out = filter_round_trip(p.bytes, 0, n, info);
  EXPECT_EQ(out[n - 4], 1);  // marker

  p.bytes[n - 5] = 0x90;
  p.bytes[n - 4] = kCall;
  p.bytes[n - 3] = 0x10;
  p.bytes[n - 2] = p.bytes[n - 1] = 0;
  out = filter_round_trip(p.bytes, 0, n, info);
  EXPECT_TRUE(std::equal(out.end() - 4, out.end(), p.bytes.end() - 4));

  // A marker right after an opcode in the last four bytes is left alone.
  FileInfo marked;
  marked.filter_mode = 3;
  marked.call_marker = 5;
  for (uint32_t len : {4u, 8u}) {
    Bytes tail(len, 0x90);
    tail[len - 4] = kCall;
    tail[len - 3] = 5;
    const Bytes before = tail;
    unfilter_calls(marked, tail.data(), len, 0);
    EXPECT_EQ(tail, before) << len;
  }
}

TEST(X86Filter, RewrittenOperandsAreNeverExamined) {
  // A target whose top byte XOR 0xAA is 0xE8: the rewritten bytes read E8 01 E8 12 34,
  // and the E8 at j + 2 with operand 12 34 00 00 would be convertible.
  Piece p(4096, 0x420000);
  p.repeat(200, kCall, 0x421234, 9);
  const uint32_t j = 1000;
  p.to(j, kCall, 0x421234);
  p.bytes[j + 5] = p.bytes[j + 6] = 0;
  FileInfo info;
  Bytes out = filter_round_trip(p.bytes, p.p0, 0x500000, info);
  EXPECT_EQ(Bytes(out.begin() + j, out.begin() + j + 7),
            (Bytes{kCall, 0x01, 0xE8, 0x12, 0x34, 0x00, 0x00}));

  // An original operand that holds E8 followed by the marker: unfiltering must skip it.
  Piece q(4096, 0);
  q.repeat(200, kCall, 0x40, 9);
  q.put(j, kCall, 0x0001E810);  // bytes 10 E8 01 00; the inner E8 has operand 1 (converted)
  q.bytes[j + 5] = q.bytes[j + 6] = 0;
  out = filter_round_trip(q.bytes, 0, 0x200000, info);
  EXPECT_EQ(info.call_marker, 1);
  EXPECT_NE(Bytes(out.begin() + j, out.begin() + j + 5), q.window(j));
}

TEST(X86Filter, PreparePiece) {
  Piece p(4096, 0x400);
  p.repeat(200, kCall, 0x600, 9);
  FileInfo direct;
  const Bytes filtered = filter_round_trip(p.bytes, p.p0, 0x3000, direct);
  ASSERT_EQ(direct.filter_mode, 3);

  std::string text;
  for (int i = 0; i < 400; ++i) text += "abcd efgh ijkl mnop qrst uvwx yzab cdef ghij klmn opqr stuv\r\n";

  struct Case {
    const char* what;
    bool skip;
    int32_t state;
    TriState call_filter, analysis_xo;
    bool filtered, fixed;
  };
  const Case cases[] = {
      {"defaults", false, -0x400, TriState::automatic, TriState::automatic, true, false},
      {"analysis", false, -0x400, TriState::automatic, TriState::on, true, true},
      {"filter on", false, -0x400, TriState::on, TriState::automatic, true, false},
      {"filter off", false, -0x400, TriState::off, TriState::on, false, true},
      {"not a candidate", false, kNotFiltered, TriState::on, TriState::automatic, false, false},
      {"skip preprocessing", true, -0x400, TriState::on, TriState::on, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateOptions options;
    options.skip_preprocessing = c.skip;
    options.call_filter = c.call_filter;
    options.analysis_xo = c.analysis_xo;
    const PrepOptions prep = settle_options(options).prep;
    FileEntry file;
    file.size = 0x3000;
    file.state = c.state;
    FileInfo stale{1, 2, 3, 2, 1, 9, 9};

    FileInfo info = stale;
    Bytes b = p.bytes;
    prepare_piece(prep, b.data(), 4096, info, file, 42);
    EXPECT_EQ(info.length, 4096u);
    EXPECT_EQ(info.buffered_length, 4096u);
    EXPECT_EQ(info.file_index, 42u);
    EXPECT_EQ(info.filter_mode, c.filtered ? 3 : 0);
    EXPECT_EQ(info.call_marker, c.filtered ? 1 : 7);
    EXPECT_EQ(info.jump_marker, 7);
    EXPECT_EQ(info.fixed_lines, 0);
    EXPECT_TRUE(b == (c.filtered ? filtered : p.bytes));

    info = stale;
    Bytes t(text.begin(), text.end());
    const auto n = static_cast<uint32_t>(t.size());
    file.size = n;
    prepare_piece(prep, t.data(), n, info, file, 0);
    EXPECT_EQ(info.fixed_lines, c.fixed ? 1 : 0);
    EXPECT_EQ(info.filter_mode, 0);
  }

  // Any one of the analysis switches asks for the analysis.
  for (TriState CreateOptions::*member :
       {&CreateOptions::analysis, &CreateOptions::analysis_xl, &CreateOptions::analysis_xr,
        &CreateOptions::analysis_xc, &CreateOptions::analysis_xo, &CreateOptions::analysis_xt}) {
    CreateOptions options;
    options.*member = TriState::on;
    FileEntry file;
    FileInfo info;
    Bytes t(text.begin(), text.end());
    prepare_piece(settle_options(options).prep, t.data(), static_cast<uint32_t>(t.size()), info,
                  file, 0);
    EXPECT_EQ(info.fixed_lines, 1);
  }
}

// Pieces with many opcodes and a handful of popular targets, plus plain noise.
TEST(X86Filter, RandomPiecesRoundTrip) {
  std::mt19937 rng(12345);
  int filtered = 0;
  for (int iter = 0; iter < 300; ++iter) {
    const uint32_t n = 2048 + rng() % 30000;
    const uint32_t file_size = n + rng() % (iter % 3 == 0 ? 100 : 1u << 25);
    const uint32_t p0 = rng() % (file_size - n + 1);
    Bytes b(n);
    std::vector<uint32_t> targets(1 + rng() % 8);
    for (uint32_t& t : targets) t = rng() % (file_size < (1u << 24) ? file_size : 1u << 24);
    const unsigned density = iter % 4 == 0 ? 0 : 4 + rng() % 60;
    for (uint32_t j = 0; j < n; ++j) {
      b[j] = static_cast<uint8_t>(rng());
      if (density == 0 || rng() % density != 0 || j + 4 >= n) continue;
      b[j] = static_cast<uint8_t>(0xE8 + rng() % 2);
      const uint32_t kind = rng() % 4;
      uint32_t r = rng();
      if (kind == 0) r = targets[rng() % targets.size()] - (p0 + j);
      if (kind == 1) r = 0;
      if (kind == 2) r = (rng() % 2 ? 0xFF000000u : 0) | (r & 0xFFFFFF);
      for (int k = 0; k < 4 && j + 1 < n; ++k) b[++j] = static_cast<uint8_t>(r >> (8 * k));
    }
    FileInfo info;
    filter_round_trip(b, p0, file_size, info);
    if (info.filter_mode != 0) ++filtered;
  }
  EXPECT_GT(filtered, 100);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(X86Filter, RealBinariesRoundTrip) {
  const std::string paths[] = {QEP_CORPUS "/exe/libstdc++-6.dll", "/usr/bin/cmake",
                               "/usr/bin/ctest", "/usr/bin/gdb"};
  std::mt19937 rng(777);
  int tested = 0;
  for (const std::string& path : paths) {
    const Bytes file = read_file(path);
    if (file.size() < (1u << 20)) continue;
    ++tested;
    SCOPED_TRACE(path);
    const auto size = static_cast<uint32_t>(file.size());
    // The first MiB and the middle MiB are mostly code.
    for (uint32_t p0 : {0u, size / 2}) {
      FileInfo info;
      filter_round_trip(Bytes(file.begin() + p0, file.begin() + p0 + (1u << 20)), p0, size, info);
      EXPECT_NE(info.filter_mode, 0) << p0;
    }
    for (int i = 0; i < 12; ++i) {
      const uint32_t n = 2048 + rng() % (1u << 19);
      const uint32_t p0 = rng() % (size - n);
      FileInfo info;
      filter_round_trip(Bytes(file.begin() + p0, file.begin() + p0 + n), p0, size, info);
    }
  }
  if (tested == 0) GTEST_SKIP() << "no binary of 1 MiB or more found";
}

}  // namespace
}  // namespace qep
