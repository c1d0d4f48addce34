#include "app/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qep {
namespace {

// A name beside `name` that no other process is likely to pick: the process
// id, the clock and the attempt mixed into 48 bits.
std::string temporary_beside(const std::string& name, unsigned attempt) {
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = uint64_t(::getpid()) << 32 ^ uint64_t(now.tv_nsec) ^ uint64_t(now.tv_sec) << 20 ^
               uint64_t{attempt} * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%012llx", static_cast<unsigned long long>(x >> 16));
  return dir + ".qep-" + suffix;
}

// rename() that fails with EEXIST instead of replacing a name.
int rename_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
  // Where the kernel or file system lacks it: a new link never replaces.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

}  // namespace

OutputStatus OutputFile::open(const std::string& name, bool keep_existing,
                              bool through_links_to_devices) {
  if (is_open()) {
    error_ = EBUSY;
    return OutputStatus::failed;
  }
  name_ = name;
  keep_existing_ = keep_existing;
  error_ = 0;
  if (name.empty() || name.back() == '/') {
    error_ = name.empty() ? ENOENT : EISDIR;
    return OutputStatus::failed;
  }
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      error_ = errno;
      return OutputStatus::failed;
    }
    return open_temporary() ? OutputStatus::opened : OutputStatus::failed;
  }
  if (keep_existing) return OutputStatus::exists;
  if (S_ISDIR(st.st_mode)) {
    error_ = EISDIR;
    return OutputStatus::failed;
  }
  struct stat target;
  follow_link_ = through_links_to_devices && S_ISLNK(st.st_mode) &&
                 ::stat(name.c_str(), &target) == 0 && !S_ISREG(target.st_mode) &&
                 !S_ISDIR(target.st_mode);
  const bool in_place = follow_link_ || (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode));
  if (in_place ? open_direct() : open_temporary()) return OutputStatus::opened;
  return OutputStatus::failed;
}

bool OutputFile::open_temporary() {
  int fd = -1;
  for (unsigned attempt = 0; fd < 0; ++attempt) {
    std::string candidate = temporary_beside(name_, attempt);
    // Created and registered as one step: an interrupt comes before or after both.
    InterruptHold hold;
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temporary_ = std::move(candidate);
      cleanup_.arm(temporary_.c_str());
    } else if (errno != EEXIST || attempt == 99) {
      error_ = errno;
      return false;
    }
  }
  stream_ = ::fdopen(fd, "wb");
  if (stream_ == nullptr) {
    error_ = errno;
    ::close(fd);
    remove_temporary();
    return false;
  }
  return true;
}

bool OutputFile::open_direct() {
  const int fd =
      ::open(name_.c_str(), O_WRONLY | (follow_link_ ? 0 : O_NOFOLLOW) | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error_ = errno;
    ::close(fd);
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    // Replaced by a file since it was looked at: never write one in place.
    ::close(fd);
    return open_temporary();
  }
  stream_ = ::fdopen(fd, "wb");
  if (stream_ == nullptr) {
    error_ = errno;
    ::close(fd);
    return false;
  }
  return true;
}

bool OutputFile::write(const void* bytes, size_t n) {
  if (stream_ == nullptr) {
    error_ = EBADF;
    return false;
  }
  errno = 0;
  if (std::fwrite(bytes, 1, n, stream_) == n) return true;
  error_ = errno != 0 ? errno : EIO;
  return false;
}

bool OutputFile::finish_stream() {
  errno = 0;
  bool ok = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
  if (!ok && error_ == 0) error_ = errno != 0 ? errno : EIO;
  errno = 0;
  if (std::fclose(stream_) != 0 && ok) {
    ok = false;
    error_ = errno != 0 ? errno : EIO;
  }
  stream_ = nullptr;
  return ok;
}

bool OutputFile::commit(const std::optional<FileTimes>& times) {
  if (stream_ == nullptr) {
    error_ = EBADF;
    return false;
  }
  const bool direct = temporary_.empty();
  if (!finish_stream()) {
    remove_temporary();
    return false;
  }
  if (direct) return true;
  if (times) {
    struct timespec t[2] = {{static_cast<time_t>(times->access), 0},
                            {static_cast<time_t>(times->modification), 0}};
    ::utimensat(AT_FDCWD, temporary_.c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
  return move_into_place(!keep_existing_);
}

bool OutputFile::salvage() {
  if (stream_ == nullptr) {
    error_ = EBADF;
    return false;
  }
  const bool direct = temporary_.empty();
  finish_stream();
  if (direct) return true;
  return move_into_place(false);
}

void OutputFile::abandon() {
  if (stream_ == nullptr) return;
  std::fclose(stream_);
  stream_ = nullptr;
  remove_temporary();
}

bool OutputFile::is_terminal() const { return is_direct() && ::isatty(::fileno(stream_)) == 1; }

bool OutputFile::move_into_place(bool replace) {
  InterruptHold hold;
  const int result = replace ? ::rename(temporary_.c_str(), name_.c_str())
                             : rename_no_replace(temporary_.c_str(), name_.c_str());
  if (result == 0) {
    cleanup_.disarm();
    temporary_.clear();
    return true;
  }
  error_ = errno;
  remove_temporary();
  return false;
}

void OutputFile::remove_temporary() {
  if (temporary_.empty()) return;
  InterruptHold hold;
  ::unlink(temporary_.c_str());
  cleanup_.disarm();
  temporary_.clear();
}

}  // namespace qep
