#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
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

TEST(X86Filter, OneCallRewrittenAndRestored) {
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


// What the check must find, the long way: restore a copy, filter it again and
// compare the choice and the bytes with what was decoded.
bool refilters_to(const FileInfo& stored, const Bytes& decoded, uint32_t p0, uint32_t file_size) {
  Bytes b = decoded;
  const auto n = static_cast<uint32_t>(b.size());
  unfilter_calls(stored, b.data(), n, p0);
  FileInfo again;
  filter_calls(again, b.data(), n, p0, file_size);
  if (again.filter_mode != stored.filter_mode) return false;
  if (again.filter_mode != 0 && again.call_marker != stored.call_marker) return false;
  if ((again.filter_mode == 1 || again.filter_mode == 2) && again.jump_marker != stored.jump_marker) {
    return false;
  }
  return b == decoded;
}

// Runs the check on a copy; it must restore exactly what unfilter_calls does.
bool checked(const FileInfo& stored, const Bytes& decoded, uint32_t p0, uint32_t file_size) {
  Bytes fast = decoded;
  Bytes plain = decoded;
  const auto n = static_cast<uint32_t>(decoded.size());
  const bool ok = unfilter_calls_checked(stored, fast.data(), n, p0, file_size);
  unfilter_calls(stored, plain.data(), n, p0);
  EXPECT_TRUE(fast == plain);
  return ok;
}

// The fields as the block header carries them: modes 2 and 3 store one marker.
FileInfo as_read_back(FileInfo info) {
  if (info.filter_mode == 0) info.call_marker = info.jump_marker = 7;
  if (info.filter_mode == 2 || info.filter_mode == 3) info.jump_marker = info.call_marker;
  return info;
}

// Pieces of every mode: the x86 file cut at many offsets and lengths, and one
// hand-made piece per mode.
struct WrittenPiece {
  Bytes original, decoded;
  uint32_t p0, file_size;
  FileInfo info;
};

std::vector<WrittenPiece> written_pieces() {
  std::vector<WrittenPiece> out;
  const auto add = [&](Bytes original, uint32_t p0, uint32_t file_size) {
    WrittenPiece w{original, original, p0, file_size, {}};
    filter_calls(w.info, w.decoded.data(), static_cast<uint32_t>(w.decoded.size()), p0, file_size);
    w.info = as_read_back(w.info);
    out.push_back(std::move(w));
  };
  const Bytes file = read_file(QEP_CORPUS "/exe/libstdc++-6.dll");
  if (file.size() >= (1u << 20)) {
    const auto size = static_cast<uint32_t>(file.size());
    std::mt19937 rng(2024);
    for (int i = 0; i < 60; ++i) {
      const uint32_t n = i < 10 ? 1 + rng() % 4096 : 2048 + rng() % (i < 50 ? 65536 : 1u << 19);
      const uint32_t p0 = i % 7 == 0 ? size - n : rng() % (size - n);
      add(Bytes(file.begin() + p0, file.begin() + p0 + n), p0, size);
    }
    add(Bytes(file.begin(), file.begin() + (1u << 20)), 0, size);
  }
  // Calls of one function, jumps to another and followers that steer the markers.
  const std::vector<int> none;
  const std::vector<int> most = values(1, 255, 200);
  for (const auto& [jumps, call_followers, jump_followers] :
       {std::tuple{0, none, none}, std::tuple{17, none, none}, std::tuple{17, most, std::vector{200}},
        std::tuple{17, most, values(1, 255, 100)}, std::tuple{17, most, values(1, 255)},
        std::tuple{17, values(1, 255), none}}) {
    Piece p(8192, 0x3000);
    uint32_t j = p.followers(64, kCall, call_followers);
    j = p.followers(j, kJump, jump_followers);
    j = p.repeat(j, kCall, 0x8000, 17);
    p.repeat(j, kJump, 0x1000, jumps);
    add(p.bytes, p.p0, 0x10000);
  }
  return out;
}

TEST(X86FilterCheck, EveryWrittenPiecePasses) {
  int modes[4] = {};
  for (const WrittenPiece& w : written_pieces()) {
    SCOPED_TRACE(std::to_string(w.p0) + " +" + std::to_string(w.original.size()));
    ++modes[w.info.filter_mode];
    Bytes b = w.decoded;
    EXPECT_TRUE(unfilter_calls_checked(w.info, b.data(), static_cast<uint32_t>(b.size()), w.p0,
                                       w.file_size));
    EXPECT_TRUE(b == w.original);
  }
  for (int mode = 0; mode < 4; ++mode) EXPECT_GT(modes[mode], 0) << "mode " << mode;
}

// Every single-bit flip of a stored marker is caught, and so is mode 3 read
// as 1 or 2. Mode 1 or 2 read as 0 or 3 is caught unless the damaged fields
// make a correct piece of other bytes, which no check can tell: the decoded
// bytes as they are (mode 0), or with the jumps still rewritten (mode 3), are
// ones the filter would store that way. (In the block header a flip from mode
// 1 also changes how many marker bits follow, so what follows is read out of
// step.)
TEST(X86FilterCheck, FlippedFieldsAreCaught) {
  int flips = 0;
  int mode_flips = 0;
  int mode_flips_caught = 0;
  for (const WrittenPiece& w : written_pieces()) {
    if (w.info.filter_mode == 0) continue;
    struct Field {
      uint8_t FileInfo::*member;
      int bits;
    };
    std::vector<Field> fields = {{&FileInfo::filter_mode, 2}, {&FileInfo::call_marker, 8}};
    if (w.info.filter_mode == 1) fields.push_back({&FileInfo::jump_marker, 8});
    for (const Field& f : fields) {
      for (int bit = 0; bit < f.bits; ++bit) {
        FileInfo damaged = w.info;
        damaged.*f.member ^= static_cast<uint8_t>(1 << bit);
        damaged = as_read_back(damaged);
        SCOPED_TRACE(std::to_string(w.p0) + " mode " + std::to_string(w.info.filter_mode) +
                     " bit " + std::to_string(bit) + " of field " +
                     std::to_string(&f - fields.data()));
        const bool passed = checked(damaged, w.decoded, w.p0, w.file_size);
        EXPECT_EQ(passed, refilters_to(damaged, w.decoded, w.p0, w.file_size));
        ++flips;
        if (f.member != &FileInfo::filter_mode) {
          EXPECT_FALSE(passed);
          continue;
        }
        ++mode_flips;
        if (!passed) {
          ++mode_flips_caught;
        } else {
          const int from = w.info.filter_mode;
          const int to = damaged.filter_mode;
          EXPECT_TRUE(from != 3 && (to == 0 || to == 3)) << from << " -> " << to;
        }
      }
    }
  }
  EXPECT_GT(flips, 300);
  std::printf("%d flips, %d of the mode's, of which %d caught\n", flips, mode_flips, mode_flips_caught);
}

// An opcode left alone whose operand a restore right after it changes: the
// filter sees the operand as restored. Here E8 E8 01 AA 03 F9 at 1000: the
// second E8 comes back with operand 0x10, which makes the first one's operand
// E8 10 00 00, convertible, so the filter would have rewritten the first.
TEST(X86FilterCheck, OperandsAreJudgedAsRestored) {
  Piece p(4096, 0);
  p.repeat(200, kCall, 100, 9);
  FileInfo info;
  Bytes decoded = filter_round_trip(p.bytes, 0, 0x100000, info);
  ASSERT_EQ(info.filter_mode, 3);
  ASSERT_EQ(info.call_marker, 1);
  const uint8_t inner[] = {kCall, kCall, 0x01, 0x00 ^ 0xAA, 0x03, 0xF9};  // target 0x3F9 = 1001 + 0x10
  std::copy(std::begin(inner), std::end(inner), decoded.begin() + 1000);
  EXPECT_FALSE(refilters_to(info, decoded, 0, 0x100000));
  EXPECT_FALSE(checked(info, decoded, 0, 0x100000));
  decoded[1000] = 0x90;  // without the first opcode the piece is a correct one
  EXPECT_TRUE(refilters_to(info, decoded, 0, 0x100000));
  EXPECT_TRUE(checked(info, decoded, 0, 0x100000));
}

// Against the long way on damaged pieces: random fields and random changes to
// the decoded bytes of real and random pieces.
TEST(X86FilterCheck, AgreesWithRefiltering) {
  std::mt19937 rng(99);
  int rejected = 0;
  int accepted = 0;
  const std::vector<WrittenPiece> pieces = written_pieces();
  for (const WrittenPiece& w : pieces) {
    for (int t = 0; t < 4; ++t) {
      Bytes decoded = w.decoded;
      FileInfo info = w.info;
      if (t == 1 || t == 3) {
        for (int k = 0; k < 3; ++k) decoded[rng() % decoded.size()] ^= static_cast<uint8_t>(1 << rng() % 8);
      }
      if (t >= 2) {
        info.filter_mode = static_cast<uint8_t>(rng() % 4);
        info.call_marker = static_cast<uint8_t>(rng());
        info.jump_marker = static_cast<uint8_t>(rng());
        info = as_read_back(info);
      }
      const bool expected = refilters_to(info, decoded, w.p0, w.file_size);
      EXPECT_EQ(checked(info, decoded, w.p0, w.file_size), expected) << w.p0 << " " << t;
      ++(expected ? accepted : rejected);
    }
  }
  // Dense opcodes with operands near their targets and markers among them.
  for (int iter = 0; iter < 400; ++iter) {
    const uint32_t n = iter % 10 == 0 ? 5 + rng() % 3000 : 2048 + rng() % 6000;
    const uint32_t file_size = n + rng() % 5000;
    const uint32_t p0 = rng() % (file_size - n + 1);
    FileInfo info;
    info.filter_mode = static_cast<uint8_t>(1 + rng() % 3);
    info.call_marker = static_cast<uint8_t>(1 + rng() % 3);
    info.jump_marker = static_cast<uint8_t>(1 + rng() % 3);
    info = as_read_back(info);
    Bytes b(n);
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t kind = rng() % 8;
      b[j] = kind < 3 ? static_cast<uint8_t>(0xE8 + rng() % 2) : kind < 5 ? static_cast<uint8_t>(rng() % 4)
                                                                          : static_cast<uint8_t>(rng());
    }
    const bool expected = refilters_to(info, b, p0, file_size);
    EXPECT_EQ(checked(info, b, p0, file_size), expected) << iter;
    ++(expected ? accepted : rejected);
  }
  EXPECT_GT(rejected, 100);
  EXPECT_GT(accepted, 50);
  std::printf("%d accepted, %d rejected\n", accepted, rejected);
}

}  // namespace
}  // namespace qep
