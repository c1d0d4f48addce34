// The library's conveniences over Creator and Reader: memory sinks and
// sources, and whole archives made from and read into memory.
#include <algorithm>
#include <cstring>
#include <new>

#include "qep/qep.h"

namespace qep {

// Running out of memory becomes a false return here, so no exception leaves the sink and the bytes
// gathered before stay as they were.
bool MemorySink::write(const uint8_t* data, size_t n) {
  try {
    bytes.insert(bytes.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Clamps to what is left and reports the end through the count: over 10 bytes, three calls asking
// for 8 return 8, 2 and 0. The position never passes the size, so the subtraction cannot wrap.
size_t MemorySource::read(uint8_t* data, size_t n) {
  const size_t take = std::min(n, size_ - pos_);
  if (take > 0) std::memcpy(data, data_ + pos_, take);
  pos_ += take;
  return take;
}

namespace {

// One read position serves all files, so each file must be opened and read through before the next
// is opened.
class MemoryFiles final : public FileReader {
 public:
  explicit MemoryFiles(const std::vector<MemoryFile>& files) : files_(files) {}
  bool open(uint32_t file) override {
    done_ = 0;
    (void)file;
    return true;
  }
  bool read(uint32_t file, uint8_t* dst, uint32_t n, bool) override {
    const std::vector<uint8_t>& bytes = files_[file].bytes;
    // A request beyond the end is refused whole: nothing is copied and the position stays put.
    if (done_ + n > bytes.size()) return false;
    if (n > 0) std::memcpy(dst, bytes.data() + done_, n);
    done_ += n;
    return true;
  }

 private:
  const std::vector<MemoryFile>& files_;
  size_t done_ = 0;
};

}  // namespace

Result create_archive(const CreateOptions& options, const std::vector<MemoryFile>& files,
                      std::vector<uint8_t>& archive) {
  std::vector<Entry> entries;
  uint64_t total = 0;
  for (const MemoryFile& f : files) {
    if (f.bytes.size() > kLargestFileSize) return Result::failure(Status::internal, "file too large");
    Entry e = f.entry;
    // The real byte count replaces whatever size the caller's entry held; the check above keeps
    // the cast from losing bits.
    e.size = static_cast<uint32_t>(f.bytes.size());
    total += e.size;
    entries.push_back(std::move(e));
  }
  CreateOptions o = options;
  const uint64_t block = settle_block_size(o.block_size, total, entries.size());
  // Compared while still 64 bits wide, since narrowing first could turn a huge size into an
  // acceptable one.
  if (block > kMaxBlockSize) return Result::failure(Status::internal, "block size");
  o.block_size = static_cast<uint32_t>(block);
  Creator creator(o, std::move(entries));
  MemorySink sink;
  MemoryFiles reader(files);
  if (Result r = creator.write(sink, reader); !r.ok()) return r;
  if (creator.files_failed()) return Result::failure(Status::read_failed, "file");
  // Assigned only after full success, so a failed creation leaves the caller's vector untouched.
  archive = std::move(sink.bytes);
  return Result::success();
}

Result extract_archive(const uint8_t* archive, size_t n, std::vector<MemoryFile>& files) {
  MemorySource source(archive, n);
  Reader reader(source);
  if (Result r = reader.read_header(); !r.ok()) return r;
  // Must follow the header, which supplies the block size; blocks are refused until both this and
  // the file table are done.
  if (Result r = reader.reserve_memory(); !r.ok()) return r;
  if (Result r = reader.read_file_table(); !r.ok()) return r;
  const ArchiveInfo& info = reader.info();
  files.clear();
  // Bytes are appended as they come, so no stored size is trusted for memory.
  try {
    for (const Entry& e : info.entries) files.push_back(MemoryFile{e, {}});
  } catch (const std::bad_alloc&) {
    return Result::failure(Status::out_of_memory, "files");
  }
  Block block;
  for (;;) {
    Result r = reader.read_block(block);
    // Running out between blocks is the normal end, also reached at once with an empty table; the
    // size comparison after the loop tells a complete archive from a shortened one.
    if (r.status == Status::input_ended) break;
    if (!r.ok()) return r;
    if (!block.check_matches) return Result::failure(Status::corrupt, "check value");
    if (block.input_ended) return Result::failure(Status::input_ended, "block");
    for (const Piece& p : block.pieces) {
      if (p.filter_damaged) return Result::failure(Status::corrupt, "filter fields");
      std::vector<uint8_t>& bytes = files[p.file].bytes;
      // Pieces must join without gap or overlap: after pieces of 100 and 50 bytes, the file's next
      // offset has to be 150.
      if (p.offset != bytes.size()) return Result::failure(Status::corrupt, "piece");
      try {
        bytes.insert(bytes.end(), p.data, p.data + p.length);
      } catch (const std::bad_alloc&) {
        return Result::failure(Status::out_of_memory, "files");
      }
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].bytes.size() != files[i].entry.size) {
      Result r = Result::failure(Status::input_ended, "file");
      r.file = static_cast<uint32_t>(i);
      return r;
    }
  }
  return Result::success();
}

}  // namespace qep
