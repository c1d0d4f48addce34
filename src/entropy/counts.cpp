#include "entropy/counts.h"

namespace qep {

namespace {

// Two-way split decision: {zero_weight, total - zero_weight}. Fresh for every
// sub-block; grows by 2 per decision and never needs rescaling (255 at most).
struct SplitFlagModel {
  uint32_t zero_weight = 8;
  uint32_t total = 16;
};

}  // namespace

// The byte values form a binary tree visited level by level, lowest values
// first within a level. For each node with a non-zero count m, the count L of
// its lower half is sent: a flag says whether L lies in the middle of 0..m or
// in one of the two tails of width q, then the offset within it.
void encode_counts(RangeEncoder& enc, const uint32_t counts[256]) {
  uint32_t cum[257];
  cum[0] = 0;
  for (int i = 0; i < 256; ++i) cum[i + 1] = cum[i] + counts[i];

  SplitFlagModel flag;
  for (uint32_t a = 256; a >= 2; a >>= 1) {
    for (uint32_t c = 0; c < 256; c += a) {
      const uint32_t m = cum[c + a] - cum[c];
      if (m == 0) continue;
      const uint32_t lower = cum[c + a / 2] - cum[c];
      const uint32_t q = (m + 2) / 4;
      if (q == 0) {
        enc.encode_value(lower, 2);
        continue;
      }
      const uint32_t table[2] = {flag.zero_weight, flag.total - flag.zero_weight};
      if (lower >= q && lower <= m - q) {
        enc.encode_symbol(0, table, flag.total);
        enc.encode_value(lower - q, m - 2 * q + 1);
        flag.zero_weight += 2;
      } else {
        enc.encode_symbol(1, table, flag.total);
        enc.encode_value(lower < q ? lower : lower - (m - 2 * q + 1), 2 * q);
      }
      flag.total += 2;
    }
  }
}

void decode_counts(RangeDecoder& dec, uint32_t n, uint32_t counts[256]) {
  uint32_t cum[257];
  cum[0] = 0;
  cum[256] = n;

  SplitFlagModel flag;
  for (uint32_t a = 256; a >= 2; a >>= 1) {
    for (uint32_t c = 0; c < 256; c += a) {
      const uint32_t m = cum[c + a] - cum[c];
      uint64_t lower = 0;
      if (m != 0) {
        const uint32_t q = (m + 2) / 4;
        if (q == 0) {
          lower = dec.decode_value(2);
        } else {
          const uint32_t table[2] = {flag.zero_weight, flag.total - flag.zero_weight};
          if (dec.decode_symbol(table, 2, flag.total) == 0) {
            lower = uint64_t{dec.decode_value(m - 2 * q + 1)} + q;
            flag.zero_weight += 2;
          } else {
            const uint64_t v = dec.decode_value(2 * q);
            lower = v < q ? v : v + m - 2 * q + 1;
          }
          flag.total += 2;
        }
        // Only damaged input goes past the node; keeping every half inside its
        // node keeps the counts summing to n.
        if (lower > m) lower = m;
      }
      cum[c + a / 2] = cum[c] + static_cast<uint32_t>(lower);
    }
  }
  for (int i = 0; i < 256; ++i) counts[i] = cum[i + 1] - cum[i];
}

}  // namespace qep
