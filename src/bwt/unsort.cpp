// Inverse block sort over one vector of packed words: bits 24-31 the byte of
// the last column, bits 0-23 the link to the next row of the walk.
#include "bwt/unsort.h"

#include <cstring>

namespace qep {

namespace {

constexpr uint32_t kMaxLength = 1u << 24;
constexpr uint32_t kLinkMask = kMaxLength - 1;

// Expands the bytes of L in place into words (from the top, so every byte is
// read before the word over it is written) and counts them. Four tables keep
// runs of one byte from serialising on a single counter.
void spread(uint32_t* vector, uint32_t n, uint32_t* seen) {
  const uint8_t* last = reinterpret_cast<const uint8_t*>(vector);
  uint32_t h[4][256] = {};
  uint32_t r = n;
  while (r >= 8) {  // words r-4..r-1 cover bytes from 4r-16 up, all >= r-4 when r >= 8
    const uint32_t b0 = last[r - 1], b1 = last[r - 2], b2 = last[r - 3], b3 = last[r - 4];
    vector[r - 1] = b0 << 24;
    vector[r - 2] = b1 << 24;
    vector[r - 3] = b2 << 24;
    vector[r - 4] = b3 << 24;
    ++h[0][b0];
    ++h[1][b1];
    ++h[2][b2];
    ++h[3][b3];
    r -= 4;
  }
  while (r > 0) {
    --r;
    const uint32_t b = last[r];
    vector[r] = b << 24;
    ++h[0][b];
  }
  for (int c = 0; c < 256; ++c) seen[c] = h[0][c] + h[1][c] + h[2][c] + h[3][c];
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
// every byte. The cycle is cut instead at p and at pseudo-random rows (rows
// and positions correspond one to one, so the pieces between cuts are of
// similar length whatever the data); a first pass measures the pieces,
// following them from p places them in the output, and a second pass decodes
// them. Both passes keep kLanes pieces in flight so that their loads overlap.
constexpr uint32_t kLanes = 16;
constexpr uint32_t kCuts = 1024;
constexpr uint32_t kSlots = 4096;         // hash table of the cut rows
constexpr uint32_t kSplitMin = 1u << 17;  // below this the vector stays in cache
constexpr uint32_t kNoCut = UINT32_MAX;

class CutTable {
 public:
  CutTable() {
    for (uint32_t& r : row_) r = kNoCut;
  }
  // Index of the cut at `r`, or kNoCut.
  uint32_t find(uint32_t r) const {
    for (uint32_t s = slot(r);; s = (s + 1) % kSlots) {
      if (row_[s] == r) return index_[s];
      if (row_[s] == kNoCut) return kNoCut;
    }
  }
  bool insert(uint32_t r, uint32_t index) {
    uint32_t s = slot(r);
    for (; row_[s] != kNoCut; s = (s + 1) % kSlots) {
      if (row_[s] == r) return false;
    }
    row_[s] = r;
    index_[s] = static_cast<uint16_t>(index);
    return true;
  }

 private:
  static uint32_t slot(uint32_t r) { return (r * 0x9E3779B1u) >> 20; }
  uint32_t row_[kSlots];
  uint16_t index_[kSlots];
};

struct Piece {
  uint32_t row;     // the cut the piece starts at
  uint32_t length;  // steps to the next cut
  uint32_t next;    // index of that cut
  uint32_t offset;  // first output byte
};

void walk(const uint32_t* vector, uint32_t p, bool forward, uint32_t n, uint8_t* dest) {
  if (n < kSplitMin) {
    walk_single(vector, p, forward, n, dest);
    return;
  }
  CutTable table;
  Piece pieces[kCuts];
  uint32_t cuts = 0;
  table.insert(p, cuts);
  pieces[cuts++].row = p;
  uint32_t state = 0x2545F491u;
  while (cuts < kCuts) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const uint32_t r = state % n;
    if (table.insert(r, cuts)) pieces[cuts++].row = r;
  }

  // Pass 1: lengths. Every piece ends at a cut of its own cycle at the
  // latest, so this ends even on a vector that is not one cycle.
  {
    uint32_t row[kLanes], piece[kLanes], steps[kLanes];
    uint32_t active = 0, queued = 0;
    while (active < kLanes && queued < cuts) {
      piece[active] = queued;
      row[active] = pieces[queued].row;
      steps[active] = 0;
      ++active;
      ++queued;
    }
    while (active > 0) {
      for (uint32_t l = 0; l < active; ++l) {
        const uint32_t r = vector[row[l]] & kLinkMask;
        row[l] = r;
        ++steps[l];
        const uint32_t reached = table.find(r);
        if (reached != kNoCut) {
          Piece& done = pieces[piece[l]];
          done.length = steps[l];
          done.next = reached;
          if (queued < cuts) {
            piece[l] = queued;
            row[l] = pieces[queued].row;
            steps[l] = 0;
            ++queued;
          } else {
            --active;
            piece[l] = piece[active];
            row[l] = row[active];
            steps[l] = steps[active];
            --l;
          }
        }
      }
    }
  }

  // Offsets, in the order of the cycle through p (cut 0). If that cycle is
  // not all of the vector (a damaged column) the plain walk gives the bytes.
  {
    uint64_t offset = 0;
    uint32_t i = 0, visited = 0;
    do {
      pieces[i].offset = static_cast<uint32_t>(offset);
      offset += pieces[i].length;
      i = pieces[i].next;
      ++visited;
    } while (i != 0 && visited <= cuts);
    if (offset != n || i != 0 || visited != cuts) {
      walk_single(vector, p, forward, n, dest);
      return;
    }
  }

  // Pass 2: the bytes. Forward, a piece writes the rows after its cut up to
  // and including the next cut; in reverse, its cut up to the next one.
  uint32_t word[kLanes], left[kLanes];
  uint8_t* out[kLanes];
  uint32_t active = 0, queued = 0;
  auto load = [&](uint32_t l) {
    const Piece& piece = pieces[queued++];
    word[l] = vector[piece.row];
    left[l] = piece.length;
    out[l] = dest + piece.offset;
  };
  while (active < kLanes && queued < cuts) load(active++);
  while (active > 0) {
    for (uint32_t l = 0; l < active; ++l) {
      uint32_t w = word[l];
      if (forward) {
        w = vector[w & kLinkMask];
        *out[l]++ = static_cast<uint8_t>(w >> 24);
      } else {
        *out[l]++ = static_cast<uint8_t>(w >> 24);
        w = vector[w & kLinkMask];
      }
      word[l] = w;
      if (--left[l] == 0) {
        if (queued < cuts) {
          load(l);
        } else {
          --active;
          word[l] = word[active];
          left[l] = left[active];
          out[l] = out[active];
          --l;
        }
      }
    }
  }
}

}  // namespace

bool unsort(uint32_t* vector, const uint32_t counts[256], uint32_t primary_index, bool forward,
            uint32_t n, uint8_t* dest) {
  if (n == 0 || n > kMaxLength || primary_index >= n) return false;
  uint64_t total = 0;
  for (int c = 0; c < 256; ++c) total += counts[c];
  if (total != n) return false;

  // With the counts of L exact, every cum[c] stays inside bucket c, so every
  // link is below n and the walk never leaves the vector.
  uint32_t seen[256];
  spread(vector, n, seen);
  if (std::memcmp(seen, counts, sizeof seen) != 0) return false;

  uint32_t cum[256];
  {
    uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
      cum[c] = sum;
      sum += counts[c];
    }
  }

  // Links: the primary row first takes the first slot of its byte.
  const uint32_t p = primary_index;
  if (forward) {
    vector[cum[vector[p] >> 24]++] += p;
    for (uint32_t r = 0; r < p; ++r) vector[cum[vector[r] >> 24]++] += r;
    for (uint32_t r = p + 1; r < n; ++r) vector[cum[vector[r] >> 24]++] += r;
  } else {
    vector[p] += cum[vector[p] >> 24]++;
    for (uint32_t r = 0; r < p; ++r) vector[r] += cum[vector[r] >> 24]++;
    for (uint32_t r = p + 1; r < n; ++r) vector[r] += cum[vector[r] >> 24]++;
  }

  walk(vector, p, forward, n, dest);
  return true;
}

}  // namespace qep
