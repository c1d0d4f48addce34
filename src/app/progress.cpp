#include "app/progress.h"

#include <unistd.h>

namespace qep {

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

Progress::Progress(std::FILE* stream, uint64_t total, bool enabled)
    : stream_(stream), total_(total), enabled_(enabled && is_terminal(stream)) {}

void Progress::advance(uint64_t bytes) {
  done_ += bytes;
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(250)) {
    return;
  }
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const unsigned percent = total_ == 0 ? 100 : static_cast<unsigned>(done_ * 100 / total_);
  std::fprintf(stream_, "\r%s  %3u%%  %.1f MB/s\x1b[K", prefix_.c_str(),
               percent > 100 ? 100 : percent, static_cast<double>(done_) / 1e6 / seconds);
  std::fflush(stream_);
  shown_ = true;
}

void Progress::clear() {
  if (!shown_) return;
  std::fprintf(stream_, "\r%s\x1b[K", prefix_.c_str());
  std::fflush(stream_);
  shown_ = false;
}

}  // namespace qep
