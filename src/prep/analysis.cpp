#include "prep/analysis.h"

#include <algorithm>
#include <cstring>

#include "format/byte_counts.h"

namespace qep {
namespace {

constexpr uint32_t kScanLimit = 65536;
constexpr uint8_t kTab = 0x09;
constexpr uint8_t kSpace = 0x20;

uint32_t range_sum(const uint32_t* table, unsigned first, unsigned last) {
  uint32_t sum = 0;
  for (unsigned v = first; v <= last; ++v) sum += table[v];
  return sum;
}

// 1: Latin letters, 2: DOS Cyrillic letters, 3: upper-quarter letters, 4: no text.
unsigned text_class(const uint32_t* counts, uint32_t n) {
  const uint64_t total = n;
  if (16 * uint64_t{counts[kSpace]} <= total) return 4;
  if (4 * uint64_t{range_sum(counts, 0x41, 0x7A)} > total) return 1;
  if (4 * (uint64_t{range_sum(counts, 0x80, 0xAF)} + range_sum(counts, 0xE0, 0xEF)) > total) return 2;
  if (4 * uint64_t{range_sum(counts, 0xC0, 0xFF)} > total) return 3;
  return 4;
}

}  // namespace

void analyse_piece(const uint8_t* piece, uint32_t n, FileInfo& info) {
  uint32_t counts[256];
  count_byte_values(piece, n, counts);

  const unsigned cls = text_class(counts, n);
  if (cls == 4) return;  // also every piece of fewer than 2 bytes

  if (counts[0x0A] < n / 64 && counts[0x0D] < n / 64) return;
  const uint8_t line_end = counts[0x0D] > counts[0x0A] ? 0x0D : 0x0A;
  const uint8_t companion = line_end == 0x0A ? 0x0D : 0x0A;

  // n >= 2 here, so limit >= 1 and every position p < limit has p + 1 < n.
  const uint32_t limit = std::min(n - 1, kScanLimit);
  uint32_t lengths[256] = {};
  uint32_t starts[256] = {};
  uint32_t line_ends = 0;
  uint32_t line_begin = 0;  // first byte of the current line
  for (uint32_t p = 0;;) {
    const void* hit = std::memchr(piece + p, line_end, limit - p);
    if (hit == nullptr) break;
    p = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - piece);
    ++line_ends;
    ++lengths[std::min<uint32_t>(p - line_begin, 255)];
    uint32_t next = p + 1;
    if (piece[next] == companion) ++next;
    // A companion in the piece's last byte leaves the next line's start outside
    // the piece: no line start is counted for that line end.
    if (next < n) ++starts[piece[next]];
    line_begin = ++p;
    if (p >= limit) break;
  }

  const uint32_t tab_starts = starts[kTab];
  uint32_t tab_pairs = 0;
  if (tab_starts > line_ends / 16) {
    for (uint32_t p = 0;;) {
      const void* hit = std::memchr(piece + p, kTab, limit - p);
      if (hit == nullptr) break;
      p = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - piece);
      const uint8_t after = piece[p + 1];
      if (after == kTab || after == kSpace) ++tab_pairs;
      if (++p >= limit) break;
    }
  }

  uint32_t letter_starts;
  switch (cls) {
    case 1: letter_starts = range_sum(starts, 0x41, 0x7A); break;
    case 2: letter_starts = range_sum(starts, 0x80, 0xAF) + range_sum(starts, 0xE0, 0xEF); break;
    default: letter_starts = range_sum(starts, 0xC0, 0xFF); break;
  }

  // Tab-indented text.
  if (tab_starts > line_ends / 16 && tab_starts > letter_starts && tab_starts > 256 &&
      tab_starts < 2 * uint64_t{tab_pairs}) {
    return;
  }

  if (starts[kSpace] > line_ends / 2) letter_starts += starts[kSpace];
  if (!(letter_starts > line_ends / 8 && letter_starts > tab_starts && letter_starts > 256)) return;

  uint64_t c1 = 0;
  uint64_t w1 = 0;
  for (unsigned len = 45; len <= 254; ++len) {
    c1 += lengths[len];
    w1 += uint64_t{len} * lengths[len];
  }
  if (c1 == 0) return;
  const uint64_t m1 = w1 / c1;  // 45 .. 254
  const uint64_t lo = m1 - 12;

  uint64_t c2 = 0;
  uint64_t w2 = 0;
  for (uint64_t len = lo; len <= 254; ++len) {
    c2 += lengths[len];
    w2 += len * lengths[len];
  }
  const uint64_t m2 = w2 / c2;  // c2 >= 1: some length >= m1 has a count

  uint64_t deviation = 0;
  for (uint64_t len = lo; len <= 254; ++len) {
    deviation += (len > m2 ? len - m2 : m2 - len) * lengths[len];
  }
  if (deviation / c2 <= 5) info.fixed_lines = 1;
}

}  // namespace qep
