// One archived file, as listed in the archive's file table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qep {

// Marks a file that is not filtered (creation) or not being written (extraction).
inline constexpr int32_t kNotFiltered = 2147483647;

struct FileEntry {
  std::string name;
  uint32_t size = 0;
  uint32_t remaining = 0;  // bytes not yet described by a block header
  int32_t state = kNotFiltered;  // otherwise minus the offset of the piece in hand
  uint32_t time1 = 0;      // status-change time, seconds since 1970
  uint32_t time2 = 0;      // modification time
};

using FileTable = std::vector<FileEntry>;

}  // namespace qep
