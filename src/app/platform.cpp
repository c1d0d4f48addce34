#include "app/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qep {

std::string error_text(int error_number) { return std::strerror(error_number); }

bool can_open_for_reading(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

std::FILE* open_for_writing(const std::string& name, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
  if (exclusive) {
    flags |= O_EXCL;
  } else {
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(name.c_str());
  }
  int fd = ::open(name.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

void make_parent_directories(const std::string& name) {
  for (size_t slash = name.find('/', 1); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    std::string dir = name.substr(0, slash);
    if (!dir.empty() && dir.back() != '/') ::mkdir(dir.c_str(), 0777);
  }
}

bool is_unsafe_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (end - start == 2 && name.compare(start, 2, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

void set_file_times(const std::string& name, uint32_t access_time, uint32_t modification_time) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(access_time);
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(modification_time);
  times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void delete_file(const std::string& name) { ::remove(name.c_str()); }

}  // namespace qep

namespace qep {

void advise_large_pages(void* start, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kLarge = uintptr_t{1} << 21;
  uintptr_t first = (reinterpret_cast<uintptr_t>(start) + kLarge - 1) & ~(kLarge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(kLarge - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

}  // namespace qep
