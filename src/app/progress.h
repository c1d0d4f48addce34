// How far a long run is, on one line of a terminal: shown after a second,
// refreshed a few times a second, and cleared when done. Off unless the
// stream is a terminal, so logs and pipes see exactly the plain output.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qep {

class Progress {
 public:
  // `total`: the bytes the run will handle. `prefix` starts the line (the
  // name line of the file in hand in creation).
  Progress(std::FILE* stream, uint64_t total, bool enabled);

  void set_prefix(std::string prefix) { prefix_ = std::move(prefix); }
  void advance(uint64_t bytes);
  // Takes the progress off the line, leaving the prefix as it was printed.
  void clear();
  // Clears it and shows no more (a message takes the line).
  void stop() {
    clear();
    enabled_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::FILE* stream_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool enabled_;
  bool shown_ = false;
  std::string prefix_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
};

// Whether a stream is a terminal.
bool is_terminal(std::FILE* stream);

}  // namespace qep
