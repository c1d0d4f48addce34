// The queue rebuild against a plain version of it, on arbitrary counts and
// arbitrary distances (most of them damaged input). Shared by the fuzz target
// and the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "entropy/distance_transform.h"
#include "entropy/pending_queue.h"

namespace qep::check {

struct PlainEntry {
  uint32_t pos;
  uint32_t value;
};

// The rebuild one position at a time on a list in queue order, every walk an
// entry at a time, each run position on its own. The source sees the list
// copied into a queue.
template <class Source>
void plain_rebuild(const uint32_t counts[256], uint32_t n, uint8_t* out, Source& source) {
  if (n == 0) return;
  const uint32_t beyond = n + 1;
  std::vector<uint32_t> left(counts, counts + 256);
  std::vector<PlainEntry> q;
  // p moves past every entry from index i on at or below it.
  auto walk = [&q](uint32_t i, uint32_t p) {
    const uint32_t size = static_cast<uint32_t>(q.size());
    while (i < size && q[i].pos <= p) {
      ++p;
      ++i;
    }
    q.insert(q.begin() + static_cast<std::ptrdiff_t>(i), PlainEntry{p, 0});
    return i;
  };

  for (uint32_t s = 0; s < 256; ++s) {
    if (left[s] == 0) {
      q.push_back({beyond, s});
      continue;
    }
    --left[s];
    bool zero_taken = false;
    if (s == 255) {
      for (const PlainEntry& e : q) zero_taken |= e.pos == 0;
    }
    if (s == 255 && !zero_taken) {
      q.insert(q.begin(), PlainEntry{0, 255});
      continue;
    }
    q[walk(0, source.first_x(s))].value = s;
  }

  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t a = q[0].value;
    out[j] = static_cast<uint8_t>(a);
    if (j + 1 == n) break;
    if (q[1].pos > j + 1) {
      --left[a];  // position j + 1 is free: a again
      continue;
    }
    if (left[a] == 0) {
      q.erase(q.begin());
      q.push_back({beyond, a});
      continue;
    }
    --left[a];
    detail::PendingQueue view;  // q holds all 256 values here
    const PlainEntry* e = q.data();
    for (uint32_t i = 0; i < 256; ++i) {
      view.pos[i] = e[i].pos;
      view.value[i] = static_cast<uint8_t>(e[i].value);
    }
    view.pos[256] = detail::kSentinelPos;
    view.value[256] = 0;
    const uint32_t x = source.position_x(j, view);
    q.erase(q.begin());
    q[walk(0, j + 1 + x)].value = a;
  }
}

// Distances read from a byte string: each is a bit length (mostly short) and
// that many bits, and some depend on what the queue shows, as the decoder's
// models make them. Past the end of the string a generator seeded from it goes
// on. Every question and the queue's head at it go into the log.
class ByteDistances {
 public:
  ByteDistances(const uint8_t* data, size_t size) : data_(data), size_(size) {
    for (size_t i = 0; i < size; ++i) state_ = (state_ ^ data[i]) * 0x100000001B3ull;
  }

  uint32_t first_x(uint32_t s) {
    log_.push_back(0x80000000u | s);
    return next_x(0);
  }

  uint32_t position_x(uint32_t j, const detail::PendingQueue& q) {
    const uint32_t flags = detail::queue_flags(q, j);
    log_.insert(log_.end(), {j, flags, q.value[0], q.value[1], q.value[2], q.pos[1], q.pos[2],
                             q.pos[3]});
    return next_x(flags == 0 ? 0 : q.value[1] & 3);
  }

  const std::vector<uint32_t>& log() const { return log_; }

 private:
  uint32_t byte() {
    if (at_ < size_) return data_[at_++];
    state_ ^= state_ >> 29;
    state_ *= 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(state_ >> 56);
  }

  uint32_t next_x(uint32_t extra) {
    const uint32_t b = byte();
    // Bit lengths 0..7 three times in four, else 0..25.
    uint32_t c = (b < 192 ? b & 7 : b % 26) + extra;
    if (c > 25) c = 25;
    if (c == 0) return 0;
    uint32_t bits = byte() | byte() << 8 | byte() << 16 | byte() << 24;
    return (1u << (c - 1)) | (bits & ((1u << (c - 1)) - 1));
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  uint64_t state_ = 0xCBF29CE484222325ull;
  std::vector<uint32_t> log_;
};

// Distances that a real sequence's transform gives, until the input says to
// change one: a sequence that goes wrong part way, as a damaged sub-block
// does.
class TransformDistances {
 public:
  TransformDistances(const DistanceArray& da, const uint8_t* damage, size_t size)
      : da_(da), damage_(damage), size_(size) {}

  uint32_t first_x(uint32_t s) {
    log_.push_back(0x80000000u | s);
    return disturb(da_.first[s]);
  }

  uint32_t position_x(uint32_t j, const detail::PendingQueue& q) {
    log_.insert(log_.end(), {j, detail::queue_flags(q, j), q.value[0], q.value[1], q.value[2],
                             q.pos[1], q.pos[2], q.pos[3]});
    return disturb(da_.slots[j] & kDistanceValueMask);
  }

  const std::vector<uint32_t>& log() const { return log_; }

 private:
  // Each of the first 16 damage byte pairs (call number mod 256, added value)
  // changes one x in every 256.
  uint32_t disturb(uint32_t v) {
    uint32_t x = v == 0 ? 0 : v - 1;
    for (size_t i = 0; i + 1 < size_ && i < 32; i += 2) {
      if (damage_[i] == (calls_ & 0xFF)) x = (x + damage_[i + 1] * 0x10101u) & ((1u << 25) - 1);
    }
    ++calls_;
    return x;
  }

  const DistanceArray& da_;
  const uint8_t* damage_;
  size_t size_;
  uint32_t calls_ = 0;
  std::vector<uint32_t> log_;
};

// Runs both rebuilds on the case the bytes describe; returns "" when they
// agree in every output byte and in every question asked, else what differs.
// data[0..1]: n - 1 (low 11 bits); data[2]: the mode.
// Mode bits 0-1: the counts. 0: a generated sequence's; 1: those with one
// count changed by data[3] - 128; 2: read from the input, most of them 0;
// 3: some near 2^32.
// Mode bit 2: the distances are the generated sequence's own transform, with
// damage from the rest of the input; else read from the rest of the input.
// Bits 3-7: the generated sequence's alphabet and runs.
inline std::string compare_rebuilds(const uint8_t* data, size_t size) {
  if (size < 4) return "";
  const uint32_t n = 1 + ((data[0] | uint32_t{data[1]} << 8) & 0x7FF);
  const uint8_t mode = data[2];
  const uint8_t* rest = data + 4;
  const size_t rest_size = size - 4;

  // The sequence: values from an alphabet of 1..256, in runs when asked.
  std::vector<uint8_t> seq(n);
  {
    uint64_t st = 0x9E3779B97F4A7C15ull ^ (uint64_t{data[3]} << 8 | mode);
    auto rnd = [&st] {
      st ^= st << 13;
      st ^= st >> 7;
      st ^= st << 17;
      return static_cast<uint32_t>(st >> 32);
    };
    const uint32_t alphabet = 1 + ((mode >> 3) & 3) * 85 + (data[3] & 0x3F);
    const bool runs = (mode & 0x80) != 0;
    for (uint32_t j = 0; j < n;) {
      const uint8_t b = static_cast<uint8_t>(255 - rnd() % alphabet * ((mode & 0x20) ? 1 : 3));
      uint32_t run = runs ? 1 + rnd() % 9 : 1;
      while (run-- > 0 && j < n) seq[j++] = b;
    }
  }
  uint32_t counts[256] = {};
  for (uint8_t b : seq) ++counts[b];
  switch (mode & 3) {
    case 1:
      counts[seq[0]] += static_cast<uint32_t>(data[3]) - 128u;
      break;
    case 2:
      for (uint32_t s = 0; s < 256; ++s) {
        const uint8_t b = s < rest_size ? rest[s] : 0;
        counts[s] = b < 160 ? 0 : b - 159u;
      }
      break;
    case 3:
      for (uint32_t s = 0; s < 256; s += 1 + data[3] % 64) counts[s] = 0xFFFFFFFFu - s;
      break;
    default:
      break;
  }

  // The rebuild with each walk this processor runs, against the plain one.
  std::vector<bool> walks = {false};
#if defined(QEP_WIDE_VECTORS)
  if (wide_vectors_available()) walks.push_back(true);
#endif
  std::vector<uint8_t> plain(n, 0x5A);
  std::vector<uint32_t> plain_log;
  std::vector<uint32_t> slots(n);
  DistanceArray da;
  da.slots = slots.data();
  if ((mode & 4) != 0) distance_transform(seq.data(), n, da);
  {
    ByteDistances b(rest, rest_size);
    TransformDistances t(da, rest, rest_size);
    if ((mode & 4) != 0) {
      plain_rebuild(counts, n, plain.data(), t);
      plain_log = t.log();
    } else {
      plain_rebuild(counts, n, plain.data(), b);
      plain_log = b.log();
    }
  }
  for (const bool wide : walks) {
    const std::string walk = wide ? "wide walk: " : "";
    std::vector<uint8_t> fast(n, 0xA5);
    std::vector<uint32_t> fast_log;
    ByteDistances b(rest, rest_size);
    TransformDistances t(da, rest, rest_size);
    auto rebuild = [&](auto& source) {
      if (wide) {
        detail::rebuild_sequence<true>(counts, n, fast.data(), source);
      } else {
        detail::rebuild_sequence<false>(counts, n, fast.data(), source);
      }
      fast_log = source.log();
    };
    if ((mode & 4) != 0) {
      rebuild(t);
    } else {
      rebuild(b);
    }
    for (uint32_t j = 0; j < n; ++j) {
      if (fast[j] != plain[j]) return walk + "output differs first at position " + std::to_string(j);
    }
    for (size_t k = 0; k < fast_log.size() && k < plain_log.size(); ++k) {
      if (fast_log[k] != plain_log[k]) return walk + "questions differ first at entry " + std::to_string(k);
    }
    if (fast_log.size() != plain_log.size()) return walk + "different numbers of questions";
  }
  return "";
}

}  // namespace qep::check
