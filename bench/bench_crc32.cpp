// Throughput of the block check value over a 16 MiB buffer (median of 9 runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "format/archive.h"

int main() {
  std::vector<uint8_t> data(16u << 20);
  // The fixed seed gives the same buffer in each program run.
  std::mt19937 rng(1);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  std::vector<double> rates;
  uint32_t sink = 0;
  for (int run = 0; run < 9; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    // Folding the results into sink, printed at the end, keeps the compiler from dropping the
    // calls.
    sink ^= qep::block_check_value(data.data(), data.size());
    std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    rates.push_back(static_cast<double>(data.size()) / dt.count() / 1e9);
  }
  std::sort(rates.begin(), rates.end());
  // Index 4 is the middle of the nine sorted rates.
  std::printf("block_check_value: %.2f GB/s (median of 9, 16 MiB) [%08x]\n", rates[4], sink);
  return 0;
}
