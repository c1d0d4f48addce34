// What the machine's memory gives a walk of random links, beside the inverse
// sort: the floor under its cost at large blocks, where every step is a load
// from anywhere in the vector. Usage: bench_memory [runs]   (median of `runs`,
// default 5)
//
// Over a vector of 4n bytes (n words, as the inverse sort's), ns per load:
//   chained 1 / 32 lanes  - walks through one random cycle, each load's
//                           address from the previous load of its lane
//   independent           - loads at addresses known in advance
//   grouped by window     - the same loads, ordered within each run of 2^16
//                           by which eighth of the vector they fall in
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One cycle through all n words (Sattolo's shuffle), so that no lane falls
// into a short loop that stays in cache.
std::vector<uint32_t> random_cycle(uint32_t n, std::mt19937& rng) {
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  for (uint32_t i = n - 1; i > 0; --i) std::swap(order[i], order[rng() % i]);
  std::vector<uint32_t> next(n);
  for (uint32_t i = 0; i < n; ++i) next[order[i]] = order[(i + 1) % n];
  return next;
}

template <uint32_t kLanes>
double chained(const std::vector<uint32_t>& next, uint32_t steps, uint64_t& sink) {
  uint32_t at[kLanes];
  for (uint32_t l = 0; l < kLanes; ++l) at[l] = static_cast<uint32_t>(uint64_t{l} * next.size() / kLanes);
  const auto t0 = Clock::now();
  for (uint32_t s = 0; s < steps / kLanes; ++s) {
    for (uint32_t l = 0; l < kLanes; ++l) at[l] = next[at[l]];
  }
  const double t = std::chrono::duration<double>(Clock::now() - t0).count();
  for (uint32_t l = 0; l < kLanes; ++l) sink += at[l];
  return t;
}

double gathered(const std::vector<uint32_t>& words, const std::vector<uint32_t>& at, uint64_t& sink) {
  const auto t0 = Clock::now();
  uint64_t sum = 0;
  for (uint32_t a : at) sum += words[a];
  const double t = std::chrono::duration<double>(Clock::now() - t0).count();
  sink += sum;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::mt19937 rng(1);
  std::printf("ns per load, median of %d\n", runs);
  std::printf("%-8s %10s %10s %12s %12s\n", "vector", "chained 1", "32 lanes", "independent", "by window");
  uint64_t sink = 0;
  for (uint32_t mib : {8u, 64u}) {
    const uint32_t n = mib << 18;  // words
    const std::vector<uint32_t> next = random_cycle(n, rng);
    std::vector<uint32_t> at(n);
    for (uint32_t& a : at) a = rng() % n;
    std::vector<uint32_t> grouped = at;
    const uint32_t eighth = n / 8;
    for (uint32_t b = 0; b < n; b += 1u << 16) {
      std::stable_sort(grouped.begin() + b, grouped.begin() + std::min(n, b + (1u << 16)),
                       [&](uint32_t x, uint32_t y) { return x / eighth < y / eighth; });
    }
    const uint32_t single_steps = n / 8;  // one lane is slow: fewer steps
    std::vector<double> one, lanes, independent, windows;
    for (int r = 0; r < runs; ++r) {
      one.push_back(chained<1>(next, single_steps, sink) * 1e9 / single_steps);
      lanes.push_back(chained<32>(next, n, sink) * 1e9 / n);
      independent.push_back(gathered(next, at, sink) * 1e9 / n);
      windows.push_back(gathered(next, grouped, sink) * 1e9 / n);
    }
    std::printf("%4u MiB %10.2f %10.2f %12.2f %12.2f\n", mib, median(one), median(lanes), median(independent),
                median(windows));
  }
  return sink == 42 ? 2 : 0;  // keeps the loads
}
