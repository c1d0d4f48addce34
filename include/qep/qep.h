// qep: a block-sorting archiver as a library.
//
// An archive is "QEP", a 3-byte header, a table of files (name, size, two
// 32-bit time stamps) and blocks of the files' contents, each sorted, coded
// and closed by a CRC-32. Creating one takes a list of entries and reads
// their bytes through a FileReader; reading one back hands out blocks of
// restored file pieces. Memory sources and sinks make both work without files.
//
// Contract, both directions:
// - Nothing is printed and the process is never ended: every failure comes
//   back as a Result (see qep/result.h). Only the diagnostics the options ask
//   for (verbosity above 2 or 5) are written, to the stream given there.
// - The archive written depends only on the entries, their bytes and the
//   options, never on the number of threads.
// - Decoding never writes outside the memory it reserved and never reads
//   beyond the archive's end, whatever the archive holds; damage is
//   reported as `corrupt` or `input_ended`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qep/io.h"
#include "qep/limits.h"
#include "qep/result.h"

namespace qep {

// A three-valued switch. A member left `automatic` follows its family's master.
enum class TriState : uint8_t { automatic = 0, on = 1, off = 2 };

struct CreateOptions {
  uint32_t block_size = kDefaultBlockSize;  // as settled by settle_block_size
  bool shrink_on_low_memory = false;    // lower the block size until memory can be had
  bool reverse_order = false;           // sort on the reversed bytes
  bool ignore_checks = false;           // sort even blocks that look random
  TriState analysis = TriState::automatic;  // content analysis, master
  TriState analysis_xl = TriState::automatic;
  TriState analysis_xr = TriState::automatic;
  TriState analysis_xc = TriState::automatic;
  TriState analysis_xo = TriState::automatic;
  TriState analysis_xt = TriState::automatic;
  TriState subblock_table = TriState::on;
  TriState call_filter = TriState::automatic;  // on: every file; off: none
  bool skip_preprocessing = false;
  bool skip_sort = false;
  bool skip_coding = false;
  uint32_t verbosity = 0;          // traces above 2 and 5
  std::FILE* diagnostics = nullptr;
  // Threads sorting blocks beside the calling thread and one coding thread;
  // 1 (or 0) is the serial run: one area, no thread started. The archive
  // never depends on it.
  uint32_t threads = 1;
};

// The block size of a creation: `requested` lowered to the total input when
// that is smaller (and there are files), rounded up to 2048. It may exceed
// kMaxBlockSize; such a size cannot be used.
uint64_t settle_block_size(uint64_t requested, uint64_t total_size, size_t file_count);

// One file of an archive.
struct Entry {
  std::string name;            // stored as given; never empty
  uint32_t size = 0;
  uint32_t status_time = 0;    // seconds since 1970, restored as the access time
  uint32_t modification_time = 0;
};

// Where a creation reads the files' bytes. Calls come in file order, each
// file opened once, read in pieces from its start, then closed.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // At a file's first piece. false: the file is left out of the archive.
  virtual bool open(uint32_t file) = 0;
  // Exactly n bytes of the file, which must be closed too when `completes`.
  // false: the file is cut where it stands (the archive stays valid).
  virtual bool read(uint32_t file, uint8_t* dst, uint32_t n, bool completes) = 0;
  // After each block is formed: whether a file was started in it.
  virtual void block_formed(bool started_file) { (void)started_file; }
};

class MemorySink final : public Sink {
 public:
  bool write(const uint8_t* data, size_t n) override;
  std::vector<uint8_t> bytes;
};

class MemorySource final : public Source {
 public:
  MemorySource(const uint8_t* data, size_t n) : data_(data), size_(n) {}
  size_t read(uint8_t* data, size_t n) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Writes one archive.
class Creator {
 public:
  // `entries` in archive order, their sizes as they will be read.
  Creator(const CreateOptions& options, std::vector<Entry> entries);
  ~Creator();
  Creator(const Creator&) = delete;
  Creator& operator=(const Creator&) = delete;

  // Reserves the working memory once (10 x block size + 257 KiB; 8 x with
  // analysis off), for each block in flight: threads + 1 of them above one
  // thread. When that much cannot be had the threads are lowered first, then
  // (under shrink_on_low_memory) the block size. `out_of_memory` names what
  // could not be had even for one thread.
  Result reserve_memory();
  uint32_t block_size() const;   // lowered by reserve_memory under shrink
  uint32_t threads() const;      // lowered by reserve_memory when memory is short
  uint64_t memory_used() const;  // the whole plan, every block in flight
  // What reserve_memory would take for `threads` at `block_size` (the piece
  // tables, a few bytes per file, come on top): lets a caller lower the
  // threads to stay within a memory budget before reserving.
  static uint64_t memory_for(uint32_t block_size, bool analysis_off, uint32_t threads);

  // Writes the whole archive to `out`, reading the files through `files`.
  // A file that cannot be opened or read is left out or cut, and the archive
  // stays valid for the rest (see files_failed). `write_failed` when `out`
  // failed (errno in the result); `internal` on a bug. At most once.
  // Above one thread the calls on `files` still come from the calling
  // thread, in order, and read ahead of the coding by up to threads + 1
  // blocks; the calls on `out` come from the coding thread, one at a time,
  // in order. Every thread has ended when write returns.
  Result write(Sink& out, FileReader& files);
  bool files_failed() const;     // some file was left out or cut

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The settings an archive carries in its header.
struct ArchiveInfo {
  uint32_t block_size = 0;
  bool skip_preprocessing = false;
  bool analysis = false;
  bool sub_block_table = false;
  bool skip_sort = false;
  bool reverse_order = false;
  bool skip_coding = false;
  bool call_filter = false;
  bool line_flags = false;
  std::vector<Entry> entries;
  uint64_t total_size = 0;
};

// A restored piece of one file: `length` bytes at `offset` in the file.
struct Piece {
  uint32_t file = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;  // valid until the next read_block (or the Reader's end)
  bool filter_damaged = false;    // the filter fields cannot come from a writer
};

// One block as read back.
struct Block {
  std::vector<Piece> pieces;  // in archive order
  bool check_matches = true;  // the CRC-32 agrees with the restored bytes
  bool input_ended = false;   // the archive ended inside the block: salvage only
};

// Reads one archive back, block by block.
class Reader {
 public:
  explicit Reader(Source& in, uint32_t verbosity = 0, std::FILE* diagnostics = nullptr);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Magic and header. `not_an_archive`, `input_ended` (no header),
  // `corrupt` (a block size beyond 16 MiB).
  Result read_header();
  // Threads restoring blocks (inverse sort, check value, unfilter) while
  // the next ones are decoded on a thread of the Reader's own; 1 (the
  // default, or 0) is the serial run. Before reserve_memory; the blocks
  // handed out do not depend on it.
  void set_threads(uint32_t threads);
  uint32_t threads() const;  // lowered by reserve_memory when memory is short
  // 5 x block size for each block in flight (threads + 2 of them above one
  // thread; the threads are lowered when that much cannot be had);
  // `out_of_memory` names what could not be had for one.
  Result reserve_memory();
  uint64_t memory_used() const;  // the whole plan
  // What reserve_memory would take for `threads` at `block_size`.
  static uint64_t memory_for(uint32_t block_size, uint32_t threads);
  // The file table, after the header (the memory may be reserved before or
  // after it). `input_ended` when the archive ends inside it (the entries
  // read whole stay in info()), `out_of_memory`.
  Result read_file_table();
  const ArchiveInfo& info() const;

  // The next block. `input_ended` at the archive's regular end; `corrupt`
  // when a header or sub-block cannot come from an encoder. A block whose
  // payload was cut is returned with input_ended set; a check mismatch with
  // check_matches clear: the caller decides what to make of both. The
  // bytes of a cut block that the archive no longer holds are unspecified.
  // Above one thread, from the first call on the Source is read by the
  // Reader's decoding thread (one call at a time) until the archive's end,
  // a failure or the Reader's destruction, and a failure is returned again
  // by every later call.
  Result read_block(Block& block);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Convenience: one file held in memory.
struct MemoryFile {
  Entry entry;                 // entry.size is taken from bytes
  std::vector<uint8_t> bytes;
};

// Creates an archive of `files` in memory.
Result create_archive(const CreateOptions& options, const std::vector<MemoryFile>& files,
                      std::vector<uint8_t>& archive);

// Reads an archive from memory into `files`: every entry, each with the bytes
// restored. Fails unless the whole archive is sound (every check value
// matches, every file complete).
Result extract_archive(const uint8_t* archive, size_t n, std::vector<MemoryFile>& files);

}  // namespace qep
