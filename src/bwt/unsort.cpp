// Inverse block sort over one vector of packed words: bits 24-31 the byte of
// the last column, bits 0-23 the link to the next row of the walk.
#include "bwt/unsort.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qep {

namespace {

constexpr uint32_t kMaxLength = 1u << 24;
constexpr uint32_t kLinkMask = kMaxLength - 1;

// The rows are linked in kParts parts of about equal length, each through
// its own next slots (see link_rows).
constexpr uint32_t kParts = 8;

// Where part q begins (part kParts ends at n).
inline uint32_t part_start(uint32_t n, uint32_t q) {
  return static_cast<uint32_t>(uint64_t{n} * q / kParts);
}

// Expands the bytes of L in place into words (from the top, so every byte is
// read before the word over it is written) and counts them by part into
// `parts`. Four tables a part keep runs of one byte from serialising on a
// single counter.
void spread(uint32_t* vector, uint32_t n, uint32_t (&parts)[kParts][256]) {
  const uint8_t* last = reinterpret_cast<const uint8_t*>(vector);
  uint32_t t[4][256];
  for (uint32_t q = kParts; q-- > 0;) {
    std::memset(t, 0, sizeof t);
    const uint32_t end = part_start(n, q);
    uint32_t r = part_start(n, q + 1);
    while (r >= end + 4 && r >= 8) {  // words r-4..r-1 cover bytes from 4r-16 up, all >= r-4 when r >= 8
      const uint32_t b0 = last[r - 1], b1 = last[r - 2], b2 = last[r - 3], b3 = last[r - 4];
      vector[r - 1] = b0 << 24;
      vector[r - 2] = b1 << 24;
      vector[r - 3] = b2 << 24;
      vector[r - 4] = b3 << 24;
      ++t[0][b0];
      ++t[1][b1];
      ++t[2][b2];
      ++t[3][b3];
      r -= 4;
    }
    while (r > end) {
      --r;
      const uint32_t b = last[r];
      vector[r] = b << 24;
      ++t[0][b];
    }
    for (int c = 0; c < 256; ++c) parts[q][c] = t[0][c] + t[1][c] + t[2][c] + t[3][c];
  }
}

// Links, the primary row first taking the first slot of its byte, then the
// rows in order. Each part of the rows goes through next slots of its own
// (starting where the previous part's end), and the parts step side by side,
// so that runs of one byte, frequent in L, make several short chains of
// counter updates, not one.
template <bool Forward>
void link_rows(uint32_t* vector, uint32_t n, uint32_t p, const uint32_t cum[256],
               const uint32_t (&parts)[kParts][256]) {
  uint32_t next[kParts][256];
  const uint32_t own = vector[p] >> 24;
  uint32_t start[kParts + 1];
  for (uint32_t q = 0; q <= kParts; ++q) start[q] = part_start(n, q);
  for (int c = 0; c < 256; ++c) {
    uint32_t slot = cum[c] + (c == static_cast<int>(own) ? 1 : 0);
    for (uint32_t q = 0; q < kParts; ++q) {
      next[q][c] = slot;
      // p, counted in its part, took its slot first.
      slot += parts[q][c] - (c == static_cast<int>(own) && p >= start[q] && p < start[q + 1] ? 1 : 0);
    }
  }
  auto link = [&](uint32_t* slots, uint32_t r) {
    if (Forward) {
      vector[slots[vector[r] >> 24]++] += r;
    } else {
      vector[r] += slots[vector[r] >> 24]++;
    }
  };
  if (Forward) {
    vector[cum[own]] += p;
  } else {
    vector[p] += cum[own];
  }
  // The parts differ in length by at most one row.
  const uint32_t shortest = start[1] - start[0];
  for (uint32_t i = 0; i < shortest; ++i) {
    for (uint32_t q = 0; q < kParts; ++q) {
      const uint32_t r = start[q] + i;
      if (r != p) link(next[q], r);
    }
  }
  for (uint32_t q = 0; q < kParts; ++q) {
    for (uint32_t r = start[q] + shortest; r < start[q + 1]; ++r) {
      if (r != p) link(next[q], r);
    }
  }
}

// The plain walk, one dependent load per byte.
void walk_single(const uint32_t* vector, uint32_t p, bool forward, uint32_t n, uint8_t* dest) {
  uint32_t w = vector[p];
  if (forward) {
    for (uint32_t j = 0; j < n; ++j) {
      w = vector[w & kLinkMask];
      dest[j] = static_cast<uint8_t>(w >> 24);
    }
  } else {
    for (uint32_t j = 0; j < n; ++j) {
      dest[j] = static_cast<uint8_t>(w >> 24);
      w = vector[w & kLinkMask];
    }
  }
}

// Large vectors do not fit in cache and the plain walk waits on memory at
// every byte. The cycle is cut instead at about kSlots / 2 to kSlots rows,
// those whose distance from p, times an odd multiplier near the golden ratio
// of the next power of two, falls below kSlots: a cut and its index are
// recognised by a multiplication alone, and the cuts, though quasi-random,
// follow no period of the data, so the pieces between them stay of similar
// length also on repetitive data (rows and positions correspond one to one).
// kLanes pieces are walked at once so that their loads overlap.
//
// While there are pieces to start, the lanes step in rounds: every lane takes
// one step a round, its state in registers, and the round's bytes go side by
// side into a block of kRounds rounds, so that a step is a load, a store and
// a cut test and many loads are in flight. Every sixteen rounds are turned
// in place, lane by lane, and a lane's bytes leave the block when it is full
// or the lane meets a cut. Once no piece is left to start, the lanes go on
// one by one, each gathering its bytes in a buffer of its own.
// Either way the bytes reach the destination a chunk at a time, in the order
// they are finished; once all lengths are known the chunks are put in the
// order of the cycle through p, through the vector, which the walk no longer
// needs.
constexpr uint32_t kLanes = 32;
constexpr uint32_t kRounds = 4096;        // rounds in a block, bytes a lane gathers
constexpr uint32_t kSplitMin = 1u << 17;  // below this the vector stays in cache
constexpr uint32_t kSlots = 2048;         // indices of cuts
// Every full block and every full gather buffer gives at most one chunk per
// kRounds bytes; every piece's end and the change from rounds to lanes at
// most one more per piece and lane.
constexpr uint32_t kMaxChunks = 2 * (kMaxLength / kRounds) + 2 * kSlots + 2 * kLanes;
constexpr uint32_t kNone = UINT32_MAX;

struct Piece {
  uint32_t next;    // index of the cut it ends at
  uint32_t length;  // bytes
  uint32_t first;   // its first chunk
  uint32_t last;    // its last chunk
};

struct Chunk {
  uint32_t offset;  // where in the destination it was handed on
  uint32_t length;
  uint32_t next;    // the piece's next chunk
};

// Everything of the split walk but the vector and the destination: a fixed
// size whatever the sub-block.
struct WalkScratch {
  union {
    uint8_t block[kRounds][kLanes];   // the rounds
    uint8_t gather[kLanes][kRounds];  // then each lane's own bytes
  };
  Piece pieces[kSlots];
  uint32_t cut_rows[kSlots];   // of the cuts in index order
  uint16_t cut_index[kSlots];  // indices of the cuts that exist
  uint32_t cut_words[kSlots];  // the words of the cut rows, by index
  Chunk chunks[kMaxChunks];
};

// How a round sees that a step met a cut row. Up to 2^23 rows a link leaves
// bit 23 free, and the cut rows' words are marked there. Above, the cut
// rows' words take the link of all ones, which no row has below 2^24 rows
// (their own words are kept aside): a step that loads it met a cut, unless
// the row it met is none, the one row linked to the last at 2^24 rows.
enum class CutTest { kMarked, kTrapped };
constexpr uint32_t kMarkedMax = 1u << 23;
constexpr uint32_t kCutMark = 1u << 23;
constexpr uint32_t kTrap = kLinkMask;

// The byte of each lane's word, side by side into `out`.
inline void lane_bytes(const uint32_t* word, uint8_t* out) {
#if defined(__SSE2__)
  static_assert(kLanes % 16 == 0);
  for (uint32_t l = 0; l < kLanes; l += 16) {
    const __m128i* w = reinterpret_cast<const __m128i*>(word + l);
    const __m128i a = _mm_srli_epi32(_mm_loadu_si128(w), 24);
    const __m128i b = _mm_srli_epi32(_mm_loadu_si128(w + 1), 24);
    const __m128i c = _mm_srli_epi32(_mm_loadu_si128(w + 2), 24);
    const __m128i d = _mm_srli_epi32(_mm_loadu_si128(w + 3), 24);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + l),
                     _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
  }
#else
  for (uint32_t l = 0; l < kLanes; ++l) out[l] = static_cast<uint8_t>(word[l] >> 24);
#endif
}

// Sixteen rounds of a block from round `first` (a tile: 16 x kLanes bytes,
// round by round) turned in place into kLanes rows of sixteen bytes, lane by
// lane, so that a lane's bytes of whole tiles go on sixteen at a time.
constexpr uint32_t kTileRounds = 16;
static_assert(kRounds % kTileRounds == 0);

void turn_tile(uint8_t (&block)[kRounds][kLanes], uint32_t first) {
  uint8_t* const tile = reinterpret_cast<uint8_t*>(&block) + size_t{kLanes} * first;
#if defined(__SSE2__)
  static_assert(kLanes == 32);
  // Interleaving bytes, then pairs, fours and eights of them turns sixteen
  // rows of rounds into sixteen rows of lanes, for each half of the lanes.
  __m128i out[2][16];
  for (int g = 0; g < 2; ++g) {
    __m128i r[16], a[16], b[16], c[16];
    for (int i = 0; i < 16; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile + kLanes * i + 16 * g));
    for (int i = 0; i < 16; i += 2) {  // lanes 0-7, 8-15 of rounds i, i + 1
      a[i] = _mm_unpacklo_epi8(r[i], r[i + 1]);
      a[i + 1] = _mm_unpackhi_epi8(r[i], r[i + 1]);
    }
    for (int q = 0; q < 16; q += 4) {  // lanes 0-3, 4-7, 8-11, 12-15 of rounds q..q+3
      b[q] = _mm_unpacklo_epi16(a[q], a[q + 2]);
      b[q + 1] = _mm_unpackhi_epi16(a[q], a[q + 2]);
      b[q + 2] = _mm_unpacklo_epi16(a[q + 1], a[q + 3]);
      b[q + 3] = _mm_unpackhi_epi16(a[q + 1], a[q + 3]);
    }
    for (int h = 0; h < 2; ++h) {  // lanes 2m, 2m + 1 of rounds 8h..8h+7
      for (int k = 0; k < 4; ++k) {
        c[8 * h + 2 * k] = _mm_unpacklo_epi32(b[8 * h + k], b[8 * h + 4 + k]);
        c[8 * h + 2 * k + 1] = _mm_unpackhi_epi32(b[8 * h + k], b[8 * h + 4 + k]);
      }
    }
    for (int m = 0; m < 8; ++m) {
      out[g][2 * m] = _mm_unpacklo_epi64(c[m], c[8 + m]);
      out[g][2 * m + 1] = _mm_unpackhi_epi64(c[m], c[8 + m]);
    }
  }
  for (int g = 0; g < 2; ++g) {
    for (int j = 0; j < 16; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(tile + 16 * (16 * g + j)), out[g][j]);
  }
#else
  uint8_t lanes[kLanes * kTileRounds];
  for (uint32_t t = 0; t < kTileRounds; ++t) {
    for (uint32_t l = 0; l < kLanes; ++l) lanes[kTileRounds * l + t] = tile[kLanes * t + l];
  }
  std::memcpy(tile, lanes, sizeof lanes);
#endif
}

// Lane l's bytes of rounds [from, to) of the block into `out`: sixteen at a
// time from the tiles below round `turned`, which are turned, one by one above.
[[gnu::noinline]] void copy_lane(const uint8_t (&block)[kRounds][kLanes], uint32_t l, uint32_t from, uint32_t to,
                                 uint32_t turned, uint8_t* out) {
  const uint8_t* const bytes = reinterpret_cast<const uint8_t*>(&block);
  uint32_t t = from;
  for (const uint32_t whole = std::min(to, turned); t < whole;) {
    const uint32_t at = t % kTileRounds;
    const uint8_t* const in = bytes + size_t{kLanes} * (t - at) + kTileRounds * l + at;
#if defined(__SSE2__)
    if (at == 0 && t + kTileRounds <= whole) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
      out += kTileRounds;
      t += kTileRounds;
      continue;
    }
#endif
    const uint32_t take = std::min(kTileRounds - at, whole - t);
    for (uint32_t k = 0; k < take; ++k) out[k] = in[k];
    out += take;
    t += take;
  }
  for (; t < to; ++t) *out++ = block[t][l];
}

// The lanes whose word shows a cut, one bit each (trapped, possibly one
// more: see CutTest). Kept out of the round, so that the round need not hold
// its words for it.
template <CutTest Test>
[[gnu::noinline]] uint32_t lanes_at_cuts(const uint32_t* word) {
  uint32_t hits = 0;
  for (uint32_t l = 0; l < kLanes; ++l) {
    const bool cut = Test == CutTest::kMarked ? (word[l] & kCutMark) != 0 : (word[l] & kLinkMask) == kTrap;
    hits |= static_cast<uint32_t>(cut) << l;
  }
  return hits;
}

// One round: every lane steps once, its byte into `out`. Returns the lanes
// that may have met a cut, one bit each. A step is a load, the store of the
// word loaded and an or of what shows a cut; the bytes are taken from the
// words a round at a time, and the lanes are found only when the round saw a
// cut. So few operations a step let a whole round of loads be in flight.
template <bool Forward, CutTest Test, size_t... L>
inline uint32_t round_of_steps(const uint32_t* vector, uint32_t* word, uint8_t* out, std::index_sequence<L...>) {
  if (!Forward) lane_bytes(word, out);
  uint32_t seen = 0;
  (
      [&] {
        const uint32_t next = vector[word[L] & (Test == CutTest::kMarked ? kCutMark - 1 : kLinkMask)];
        // Trapped, a link of all ones carries into bit 24.
        seen |= Test == CutTest::kMarked ? next : (next & kLinkMask) + 1;
        word[L] = next;
      }(),
      ...);
  if (Forward) lane_bytes(word, out);
  if ((seen & (Test == CutTest::kMarked ? kCutMark : kMaxLength)) == 0) return 0;
  return lanes_at_cuts<Test>(word);
}

template <CutTest Test>
inline uint32_t round_of_steps(bool forward, const uint32_t* vector, uint32_t* word, uint8_t* out) {
  return forward ? round_of_steps<true, Test>(vector, word, out, std::make_index_sequence<kLanes>())
                 : round_of_steps<false, Test>(vector, word, out, std::make_index_sequence<kLanes>());
}

void walk(uint32_t* vector, uint32_t p, bool forward, uint32_t n, uint8_t* dest) {
  if (n < kSplitMin) {
    walk_single(vector, p, forward, n, dest);
    return;
  }
  uint32_t bits = 1;
  while ((1u << bits) < n) ++bits;
  const uint32_t space = (1u << bits) - 1;
  const uint32_t multiplier = static_cast<uint32_t>(0.6180339887498949 * (1u << bits)) | 1;
  uint32_t inverse = multiplier;  // modulo 2^32, so modulo 2^bits too
  for (int i = 0; i < 5; ++i) inverse *= 2 - multiplier * inverse;
  // Index of the cut at row r, or kSlots and above when r is none.
  auto cut_at = [&](uint32_t r) { return ((r - p) * multiplier) & space; };

  // Without its scratch the walk still works, one byte at a time.
  std::unique_ptr<WalkScratch> scratch(new (std::nothrow) WalkScratch);
  if (!scratch) {
    walk_single(vector, p, forward, n, dest);
    return;
  }
  Piece* pieces = scratch->pieces;
  Chunk* chunks = scratch->chunks;
  uint32_t cuts = 0;
  for (uint32_t i = 0; i < kSlots; ++i) {
    const uint32_t r = (p + i * inverse) & space;
    scratch->cut_rows[i] = r;
    if (r < n) {
      scratch->cut_index[cuts++] = static_cast<uint16_t>(i);
      scratch->cut_words[i] = vector[r];
    }
  }
  uint32_t chunk_count = 0;
  uint32_t handed = 0;  // bytes handed on to the destination

  // Every step visits a row no other step visits (the links are a
  // permutation), so at most n bytes are handed on whatever the column.
  // Records the `count` bytes just put at dest + handed as the next chunk of
  // piece `owner_index`.
  auto add_chunk = [&](uint32_t owner_index, uint32_t count) {
    Chunk& c = chunks[chunk_count];
    c.offset = handed;
    c.length = count;
    c.next = kNone;
    handed += count;
    Piece& owner = pieces[owner_index];
    if (owner.last == kNone) {
      owner.first = chunk_count;
    } else {
      chunks[owner.last].next = chunk_count;
    }
    owner.last = chunk_count;
    ++chunk_count;
  };
  uint32_t word[kLanes], piece[kLanes], fill[kLanes], length[kLanes];
  uint32_t active = 0, queued = 0;
  auto start = [&](uint32_t l) {
    const uint32_t i = scratch->cut_index[queued++];
    pieces[i].first = pieces[i].last = kNone;
    piece[l] = i;
    word[l] = scratch->cut_words[i];
    fill[l] = 0;
    length[l] = 0;
  };

  // Lane l leaves the walk; the last active lane takes its place.
  auto retire = [&](uint32_t l) {
    --active;
    if (l == active) return;
    word[l] = word[active];
    piece[l] = piece[active];
    fill[l] = fill[active];
    length[l] = length[active];
    std::memcpy(scratch->gather[l], scratch->gather[active], fill[l]);
  };

  // Rounds, while every lane has a piece. In reverse a lane's word after a
  // step is the one of the row it met, so the row is kept from before.
  while (active < kLanes && queued < cuts) start(active++);
  if (active == kLanes) {
    uint32_t begun[kLanes] = {};  // round at which each lane's piece entered the block
    uint32_t before[kLanes];
    // Hands lane l's bytes of rounds [begun[l], end) on to its piece; the
    // rounds below `turned` are in turned tiles.
    auto hand_on_column = [&](uint32_t l, uint32_t end, uint32_t turned) {
      if (end == begun[l]) return;
      const uint32_t count = end - begun[l];
      copy_lane(scratch->block, l, begun[l], end, turned, dest + handed);
      add_chunk(piece[l], count);
      length[l] += count;
      begun[l] = end;
    };
    const CutTest test = n <= kMarkedMax ? CutTest::kMarked : CutTest::kTrapped;
    const uint32_t link_mask = test == CutTest::kMarked ? kCutMark - 1 : kLinkMask;
    for (uint32_t k = 0; k < cuts; ++k) {
      vector[scratch->cut_rows[scratch->cut_index[k]]] |= test == CutTest::kMarked ? kCutMark : kTrap;
    }
    bool full = true;  // every lane has a piece
    while (full) {
      uint32_t t = 0;
      for (; t < kRounds && full; ++t) {
        std::memcpy(before, word, sizeof before);
        uint32_t hits = test == CutTest::kMarked
                            ? round_of_steps<CutTest::kMarked>(forward, vector, word, scratch->block[t])
                            : round_of_steps<CutTest::kTrapped>(forward, vector, word, scratch->block[t]);
        while (hits != 0) {
          const uint32_t l = static_cast<uint32_t>(__builtin_ctz(hits));
          hits &= hits - 1;
          const uint32_t met = cut_at(before[l] & link_mask);  // the row the step met
          if (met >= kSlots) continue;  // the real link of all ones
          hand_on_column(l, t + 1, t - t % kTileRounds);
          Piece& done = pieces[piece[l]];
          done.next = met;
          done.length = length[l];
          if (queued < cuts) {
            start(l);
          } else {
            piece[l] = kNone;  // no piece left: the lanes go on one by one
            full = false;
          }
        }
        if (t % kTileRounds == kTileRounds - 1) turn_tile(scratch->block, t + 1 - kTileRounds);
      }
      for (uint32_t l = 0; l < kLanes; ++l) {
        if (piece[l] != kNone) hand_on_column(l, t, t - t % kTileRounds);
        begun[l] = 0;
      }
    }
    // The cut rows get their words back. No lane holds a marked or trapped
    // word: a lane that met a cut has begun anew from a kept word or has no
    // piece and leaves below.
    for (uint32_t k = 0; k < cuts; ++k) {
      const uint32_t i = scratch->cut_index[k];
      vector[scratch->cut_rows[i]] = scratch->cut_words[i];
    }
    // Lanes without a piece leave; the others go on below with what they have
    // (their gather buffers still empty).
    for (uint32_t l = 0; l < active;) {
      if (piece[l] == kNone) {
        retire(l);
      } else {
        ++l;
      }
    }
  }

  auto hand_on = [&](uint32_t piece_index, const uint8_t* bytes, uint32_t count) {
    std::memcpy(dest + handed, bytes, count);
    add_chunk(piece_index, count);
  };
  // Ends the piece of lane l at cut `next`; false when no piece is left for it.
  auto finish = [&](uint32_t l, uint32_t next) {
    Piece& done = pieces[piece[l]];
    if (fill[l] != 0) hand_on(piece[l], scratch->gather[l], fill[l]);
    done.next = next;
    done.length = length[l] + fill[l];
    if (queued < cuts) {
      start(l);
      return true;
    }
    return false;
  };
  auto gather = [&](uint32_t l, uint8_t byte) {
    scratch->gather[l][fill[l]++] = byte;
    if (fill[l] == kRounds) {
      hand_on(piece[l], scratch->gather[l], kRounds);
      length[l] += kRounds;
      fill[l] = 0;
    }
  };

  // Forward, a piece holds the rows after its cut up to and including the
  // next cut; in reverse, its cut up to the next one.
  while (active > 0) {
    for (uint32_t l = 0; l < active; ++l) {
      uint32_t w = word[l];
      const uint32_t r = w & kLinkMask;
      if (forward) {
        w = vector[r];
        gather(l, static_cast<uint8_t>(w >> 24));
      } else {
        gather(l, static_cast<uint8_t>(w >> 24));
      }
      const uint32_t cut = cut_at(r);
      if (!forward && cut >= kSlots) w = vector[r];
      word[l] = w;
      if (cut < kSlots && !finish(l, cut)) {
        retire(l);
        --l;
      }
    }
  }

  // The cycle through p (cut 0), in pieces. If it is not all of the vector
  // (a damaged column) the plain walk gives the bytes.
  const uint32_t first = 0;
  {
    uint64_t total = 0;
    uint32_t i = first, visited = 0;
    do {
      total += pieces[i].length;
      i = pieces[i].next;
      ++visited;
    } while (i != first && visited <= cuts);
    if (total != n || i != first || visited != cuts) {
      walk_single(vector, p, forward, n, dest);
      return;
    }
  }
  uint8_t* ordered = reinterpret_cast<uint8_t*>(vector);
  uint32_t offset = 0, i = first;
  do {
    for (uint32_t c = pieces[i].first; c != kNone; c = chunks[c].next) {
      std::memcpy(ordered + offset, dest + chunks[c].offset, chunks[c].length);
      offset += chunks[c].length;
    }
    i = pieces[i].next;
  } while (i != first);
  std::memcpy(dest, ordered, n);
}

}  // namespace

bool unsort(uint32_t* vector, const uint32_t counts[256], uint32_t primary_index, bool forward,
            uint32_t n, uint8_t* dest) {
  if (n == 0 || n > kMaxLength || primary_index >= n) return false;
  uint64_t total = 0;
  for (int c = 0; c < 256; ++c) total += counts[c];
  if (total != n) return false;

  // With the counts of L exact, every next slot stays inside its bucket, so
  // every link is below n and the walk never leaves the vector.
  uint32_t parts[kParts][256];
  spread(vector, n, parts);
  for (int c = 0; c < 256; ++c) {
    uint32_t seen = 0;
    for (uint32_t q = 0; q < kParts; ++q) seen += parts[q][c];
    if (seen != counts[c]) return false;
  }

  uint32_t cum[256];
  {
    uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
      cum[c] = sum;
      sum += counts[c];
    }
  }
  const uint32_t p = primary_index;
  if (forward) {
    link_rows<true>(vector, n, p, cum, parts);
  } else {
    link_rows<false>(vector, n, p, cum, parts);
  }

  walk(vector, p, forward, n, dest);
  return true;
}

}  // namespace qep
