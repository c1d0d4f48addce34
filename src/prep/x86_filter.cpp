#include "prep/x86_filter.h"

#include <bit>
#include <cstring>


namespace qep {
namespace {

constexpr uint8_t kCall = 0xE8;
constexpr uint8_t kCallXor = 0xAA;
constexpr uint8_t kJumpXor = 0x99;
constexpr uint32_t kMinPiece = 2048;
constexpr int64_t kTargetLimit = int64_t{1} << 24;  // rewritten targets must fit three bytes
constexpr uint32_t kHashSize = 4096;
constexpr uint32_t kMinCountedHits = 4;  // hash entries below this are noise

struct FilterTables {
  uint32_t call_targets[kHashSize];
  uint32_t jump_targets[kHashSize];
  uint32_t call_followers[256];
  uint32_t jump_followers[256];
};

uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t target_hash(uint32_t d) {
  return ((d & 0xFF) << 4) ^ ((d >> 6) & 0x3FC) ^ ((d >> 16) & 0xFF);
}

// The first position in [j, end) holding 0xE8 or 0xE9, or end (also when j > end).
uint32_t next_call_or_jump(const uint8_t* piece, uint32_t j, uint32_t end) {
  if (j >= end) return end;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    for (; end - j >= 8; j += 8) {
      uint64_t w;
      std::memcpy(&w, piece + j, 8);
      // Bytes equal to 0xE8 or 0xE9 become zero; the lowest flagged byte is exact.
      const uint64_t x = (w ^ (kOnes * kCall)) & (kOnes * 0xFE);
      const uint64_t zero = (x - kOnes) & ~x & (kOnes * 0x80);
      if (zero != 0) return j + static_cast<uint32_t>(std::countr_zero(zero) >> 3);
    }
  }
  for (; j < end; ++j) {
    if ((piece[j] & 0xFE) == kCall) return j;
  }
  return end;
}

uint32_t next_call(const uint8_t* piece, uint32_t j, uint32_t end) {
  if (j >= end) return end;
  const void* hit = std::memchr(piece + j, kCall, end - j);
  return hit == nullptr ? end : static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - piece);
}

// The absolute target of the operand at piece[j + 1 .. j + 4], when it may be rewritten;
// -1 otherwise. `raw` is the operand's unsigned value, already known to be nonzero.
int64_t convertible_target(uint32_t raw, int64_t pos, int64_t target_end) {
  const uint32_t top = raw >> 24;
  if (top != 0x00 && top != 0xFF) return -1;
  const int64_t d = pos + static_cast<int32_t>(raw);
  return d > 0 && d < target_end ? d : -1;
}

// Smallest value 1..255 counted in neither table (pass the same table twice for one), or 0.
uint8_t free_marker(const uint32_t* a, const uint32_t* b) {
  for (unsigned v = 1; v < 256; ++v) {
    if (a[v] == 0 && b[v] == 0) return static_cast<uint8_t>(v);
  }
  return 0;
}

uint32_t frequent_hits(const uint32_t* targets) {
  uint32_t sum = 0;
  for (uint32_t h = 0; h < kHashSize; ++h) {
    if (targets[h] >= kMinCountedHits) sum += targets[h];
  }
  return sum;
}

}  // namespace

namespace {

struct FilterChoice {
  uint8_t mode = 0;
  uint8_t call_marker = 0;
  uint8_t jump_marker = 0;  // only in modes 1 and 2
};

// The mode and markers filter_calls picks for the piece as it stands.
FilterChoice choose_filter(const uint8_t* piece, uint32_t n, uint32_t p0, uint32_t file_size) {
  if (n < kMinPiece) return {};
  const uint32_t end = n - 4;  // positions j with j + 4 < n
  const int64_t target_end = file_size < kTargetLimit ? int64_t{file_size} : kTargetLimit;
  const int64_t base = p0;

  FilterTables t{};
  for (uint32_t j = next_call_or_jump(piece, 0, end); j < end;
       j = next_call_or_jump(piece, j + 1, end)) {
    const uint32_t raw = load_u32(piece + j + 1);
    if (raw == 0) continue;
    const bool call = piece[j] == kCall;
    const int64_t d = convertible_target(raw, base + j, target_end);
    if (d >= 0) {
      ++(call ? t.call_targets : t.jump_targets)[target_hash(static_cast<uint32_t>(d))];
    } else {
      ++(call ? t.call_followers : t.jump_followers)[piece[j + 1]];
    }
  }

  const uint32_t threshold = n / 512;
  if (frequent_hits(t.call_targets) <= threshold) return {};
  FilterChoice c;
  if (frequent_hits(t.jump_targets) <= threshold) {
    c.call_marker = free_marker(t.call_followers, t.call_followers);
    if (c.call_marker != 0) c.mode = 3;
  } else if ((c.call_marker = free_marker(t.call_followers, t.jump_followers)) != 0) {
    c.jump_marker = c.call_marker;
    c.mode = 2;
  } else {
    c.call_marker = free_marker(t.call_followers, t.call_followers);
    if (c.call_marker != 0) {
      c.jump_marker = free_marker(t.jump_followers, t.jump_followers);
      c.mode = c.jump_marker != 0 ? 1 : 3;
    }
  }
  if (c.mode == 0) return {};
  return c;
}

}  // namespace

void filter_calls(FileInfo& info, uint8_t* piece, uint32_t n, uint32_t p0, uint32_t file_size) {
  const FilterChoice c = choose_filter(piece, n, p0, file_size);
  if (c.mode == 0) return;
  info.filter_mode = c.mode;
  info.call_marker = c.call_marker;
  if (c.mode != 3) info.jump_marker = c.jump_marker;

  const uint32_t end = n - 4;
  const int64_t target_end = file_size < kTargetLimit ? int64_t{file_size} : kTargetLimit;
  const int64_t base = p0;
  const bool jumps = c.mode != 3;
  for (uint32_t j = jumps ? next_call_or_jump(piece, 0, end) : next_call(piece, 0, end); j < end;
       j = jumps ? next_call_or_jump(piece, j, end) : next_call(piece, j, end)) {
    const uint32_t raw = load_u32(piece + j + 1);
    const int64_t d = raw == 0 ? -1 : convertible_target(raw, base + j, target_end);
    if (d < 0) {
      ++j;
      continue;
    }
    const bool call = piece[j] == kCall;
    const auto target = static_cast<uint32_t>(d);
    piece[j + 1] = call ? c.call_marker : c.jump_marker;
    piece[j + 2] = static_cast<uint8_t>((target >> 16) ^ (call ? kCallXor : kJumpXor));
    piece[j + 3] = static_cast<uint8_t>(target >> 8);
    piece[j + 4] = static_cast<uint8_t>(target);
    j += 5;
  }
}

namespace {

// Puts back the relative operand of the instruction at j, rewritten with
// marker xor `x`; returns the absolute target the rewritten form held.
uint32_t restore_operand(uint8_t* piece, uint32_t j, uint8_t x, uint32_t p0) {
  const uint32_t d = uint32_t{static_cast<uint8_t>(piece[j + 2] ^ x)} << 16 |
                     uint32_t{piece[j + 3]} << 8 | piece[j + 4];
  const uint32_t r = d - (p0 + j);  // wraps mod 2^32 like the operand itself
  piece[j + 1] = static_cast<uint8_t>(r);
  piece[j + 2] = static_cast<uint8_t>(r >> 8);
  piece[j + 3] = static_cast<uint8_t>(r >> 16);
  piece[j + 4] = static_cast<uint8_t>(r >> 24);
  return d;
}

}  // namespace

void unfilter_calls(const FileInfo& info, uint8_t* piece, uint32_t n, uint32_t p0) {
  if (info.filter_mode == 0 || n < 5) return;
  const uint32_t end = n - 4;
  const bool jumps = info.filter_mode != 3;
  for (uint32_t j = jumps ? next_call_or_jump(piece, 0, end) : next_call(piece, 0, end); j < end;
       j = jumps ? next_call_or_jump(piece, j, end) : next_call(piece, j, end)) {
    uint8_t x;
    if (piece[j] == kCall) {
      if (piece[j + 1] != info.call_marker) {
        ++j;
        continue;
      }
      x = kCallXor;
    } else if (piece[j + 1] == info.jump_marker) {
      x = kJumpXor;
    } else {
      ++j;
      continue;
    }
    restore_operand(piece, j, x, p0);
    j += 5;
  }
}

bool unfilter_calls_checked(const FileInfo& info, uint8_t* piece, uint32_t n, uint32_t p0,
                            uint32_t file_size) {
  bool same = info.filter_mode <= 3;
  if (info.filter_mode != 0 && n >= 5) {
    // unfilter_calls' walk. Where it restores an operand, the filter must find
    // that operand convertible to the same target; where it leaves an opcode
    // alone, the filter must find its final operand not convertible. The
    // walks then coincide and rewriting gives back the decoded bytes. An
    // operand left alone is final only once the walk is 4 bytes past its
    // opcode (a restore at j + 1 .. j + 3 still changes it), so up to 4 such
    // opcodes wait in `pending`.
    const uint32_t end = n - 4;
    const int64_t target_end = file_size < kTargetLimit ? int64_t{file_size} : kTargetLimit;
    const bool jumps = info.filter_mode != 3;
    uint32_t pending[4];
    unsigned first = 0;
    unsigned count = 0;
    const auto settle = [&](uint64_t next) {
      for (; count > 0 && uint64_t{pending[first]} + 4 <= next; first = (first + 1) & 3, --count) {
        const uint32_t p = pending[first];
        const uint32_t raw = load_u32(piece + p + 1);
        if (raw != 0 && convertible_target(raw, int64_t{p0} + p, target_end) >= 0) same = false;
      }
    };
    for (uint32_t j = jumps ? next_call_or_jump(piece, 0, end) : next_call(piece, 0, end); j < end;
         j = jumps ? next_call_or_jump(piece, j, end) : next_call(piece, j, end)) {
      settle(j);
      uint8_t x;
      if (piece[j] == kCall) {
        x = piece[j + 1] == info.call_marker ? kCallXor : 0;
      } else {
        x = piece[j + 1] == info.jump_marker ? kJumpXor : 0;
      }
      if (x == 0) {
        pending[(first + count++) & 3] = j;
        ++j;
        continue;
      }
      const uint32_t d = restore_operand(piece, j, x, p0);
      const uint32_t r = load_u32(piece + j + 1);
      if (r == 0 || convertible_target(r, int64_t{p0} + j, target_end) != int64_t{d}) same = false;
      j += 5;
    }
    settle(uint64_t{n});
  }
  const FilterChoice c = choose_filter(piece, n, p0, file_size);
  if (c.mode != info.filter_mode) return false;
  if (c.mode != 0 && c.call_marker != info.call_marker) return false;
  if ((c.mode == 1 || c.mode == 2) && c.jump_marker != info.jump_marker) return false;
  return same;
}

}  // namespace qep
