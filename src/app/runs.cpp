#include "app/runs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "app/memory_plan.h"
#include "app/platform.h"
#include "bwt/subblock_frame.h"
#include "entropy/models.h"
#include "entropy/range_coder.h"
#include "format/archive.h"
#include "format/bitstream.h"
#include "format/block_header.h"
#include "format/block_records.h"
#include "format/error.h"
#include "prep/x86_filter.h"

namespace qep {

void RunFiles::close_input() {
  if (input != nullptr) std::fclose(input);
  input = nullptr;
  input_name.clear();
}

bool RunFiles::close_output() {
  bool ok = true;
  if (output != nullptr) ok = std::fclose(output) == 0;
  output = nullptr;
  output_name.clear();
  return ok;
}

void RunFiles::fatal_stop() {
  close_input();
  if (output != nullptr) {
    std::string name = output_name;
    close_output();
    delete_file(name);
  }
}

namespace {

FatalError write_error(const std::string& archive, int error_number) {
  return FatalError("error writing " + archive + ": " + error_text(error_number) + "\n");
}

FatalError corrupt_archive(const std::string& archive) {
  return FatalError("QEP file " + archive + " is corrupt\n");
}

enum class OpenResult { opened, exists, failed };

// Opens a run's output for writing. Without -y (`keep_existing`) a name that
// exists, or appears before the exclusive create, is never replaced. On
// `failed` errno tells why.
OpenResult open_output(const std::string& name, bool keep_existing, std::FILE*& f) {
  f = nullptr;
  if (keep_existing && can_open_for_reading(name)) return OpenResult::exists;
  errno = 0;
  f = open_for_writing(name, keep_existing);
  if (f != nullptr) return OpenResult::opened;
  return errno == EEXIST ? OpenResult::exists : OpenResult::failed;
}

void report_exists(const CommandLine& cl, const std::string& name, std::FILE* err) {
  std::fprintf(err, "%s: output file %s exists\n", cl.program_name.c_str(), name.c_str());
}

// Step 20's test on a file's first piece: looks like an x86 executable.
bool is_filter_candidate(const Settings& s, const uint8_t* piece, uint32_t n) {
  if (s.call_filter == TriState::on) return true;
  if (s.call_filter == TriState::off || n < 512) return false;
  return (piece[0] == 'M' && piece[1] == 'Z') || (piece[0] == 'Z' && piece[1] == 'M') ||
         (piece[1] == 'E' && piece[2] == 'L' && piece[3] == 'F');
}

// Replacing the archive truncates it before its turn as an input would come;
// such an input (the archive itself, or a link to it) is skipped.
void skip_inputs_that_are_the_archive(CommandLine& cl, std::FILE* err) {
  struct stat archive;
  // A link at the archive's name is removed, not written through.
  if (::lstat(cl.archive_name.c_str(), &archive) != 0 || !S_ISREG(archive.st_mode)) return;
  std::erase_if(cl.files, [&](const FileEntry& f) {
    struct stat st;
    if (::stat(f.name.c_str(), &st) != 0 || st.st_dev != archive.st_dev ||
        st.st_ino != archive.st_ino) {
      return false;
    }
    std::fprintf(err, "%s: skipping %s\n", cl.program_name.c_str(), f.name.c_str());
    cl.total_size -= f.size;
    cl.file_refused = true;
    return true;
  });
}

}  // namespace

int run_creation(CommandLine& cl, RunFiles& rf, const RunStreams& io) {
  Settings& s = cl.settings;
  Models models;
  if (s.overwrite_level != 0) skip_inputs_that_are_the_archive(cl, io.err);
  if (s.call_filter == TriState::automatic && s.subblock_table != TriState::on) {
    s.call_filter = TriState::off;
  }
  if (s.analysis_xl == TriState::automatic && s.analysis != TriState::on) {
    s.analysis_xl = TriState::off;
  }
  FileTable& files = cl.files;
  const uint32_t file_count = static_cast<uint32_t>(files.size());
  if (file_count == 0) {
    std::fputs(long_usage(cl.program_name).c_str(), io.err);
    return 1;
  }
  uint64_t total_size = cl.total_size;
  if (s.verbosity > 0) {
    std::fprintf(io.err, "Files size %llu, block size %u bytes\n",
                 static_cast<unsigned long long>(total_size), s.block_size);
  }
  BlockState block;
  PackingMemory mem = reserve_packing_memory(s, file_count, total_size, block, io.out);
  std::fflush(io.out);
  const uint32_t block_size = s.block_size;

  std::FILE* archive = nullptr;
  switch (open_output(cl.archive_name, s.overwrite_level == 0, archive)) {
    case OpenResult::opened:
      break;
    case OpenResult::exists:
      report_exists(cl, cl.archive_name, io.err);
      return 1;
    case OpenResult::failed:
      throw write_error(cl.archive_name, errno);
  }
  rf.output = archive;
  rf.output_name = cl.archive_name;

  ByteSink sink(archive);
  OutputBuffer out(sink);
  BitWriter bits(out);
  RangeEncoder coder(out);
  out.put(static_cast<uint8_t>(kMagic[0]));
  if (std::ferror(archive) != 0) throw write_error(cl.archive_name, errno ? errno : EIO);
  out.put(static_cast<uint8_t>(kMagic[1]));
  out.put(static_cast<uint8_t>(kMagic[2]));
  write_archive_header(bits, s);
  write_file_table(out, files);

  const BlockLayout layout = creation_layout(s, file_count);
  SubBlockEncoder encoder{s, out, bits, coder, models, mem.sort, mem.work, block.block_buffer,
                          io.err};
  bool file_failed = cl.file_refused;
  uint32_t next = 0;   // next file to read
  uint32_t taken = 0;  // bytes of it stored in earlier blocks
  uint64_t stored = 0;

  try {
    while (true) {
      block.block_length = 0;
      block.piece_count = 0;
      bool started_file = false;
      while (next < file_count) {
        if (block.block_length >= block_size && block.block_length != 0) break;
        FileEntry& f = files[next];
        if (taken == 0) {
          if (block.block_length > 0 && uint64_t{block.block_length} + f.size > block_size) {
            if (f.size <= block_size / 2) break;
            if (total_size - stored <= block_size) break;
          }
          started_file = true;
          f.state = 0;
        } else if (f.state != kNotFiltered) {
          f.state = static_cast<int32_t>(0u - taken);
        }
        if (s.verbosity > 5) {
          std::fprintf(io.err, "\nReadFile %u (%s) %u bytes, done %u, bsz %u", next,
                       f.name.c_str(), f.size, taken, block.block_length);
        }
        const bool first_piece = taken == 0;
        if (first_piece) {
          std::fprintf(io.err, "\r\n     %s", f.name.c_str());
          rf.input = std::fopen(f.name.c_str(), "rb");
          if (rf.input == nullptr) {
            std::fputs(": Open error", io.err);
            total_size -= f.size;
            file_failed = true;
            ++next;
            continue;
          }
          rf.input_name = f.name;
        }
        uint8_t* piece = block.block_buffer + block.block_length;
        const uint32_t rest = f.size - taken;
        const uint32_t space = block_size - block.block_length;
        const bool completes = rest <= space;
        uint32_t n = completes ? rest : space;
        bool ok = std::fread(piece, 1, n, rf.input) == n && std::ferror(rf.input) == 0;
        bool close_failed = false;
        if (ok && completes) {
          close_failed = std::fclose(rf.input) != 0;
          rf.input = nullptr;
          rf.input_name.clear();
          ok = !close_failed;
        }
        if (!ok) {
          std::fputs(close_failed ? ": Error closing... \r\n" : ": Read error", io.err);
          total_size -= n;
          rf.close_input();
          file_failed = true;
          ++next;
          taken = 0;
          continue;
        }
        if (first_piece && !is_filter_candidate(s, piece, n)) f.state = kNotFiltered;
        stored += n;
        if (block.piece_count == block.file_info.size()) grow_file_info(block, file_count);
        FileInfo& info = block.file_info[block.piece_count];
        prepare_piece(s, piece, n, info, f, next);
        block.block_length += n;
        ++block.piece_count;
        if (completes) {
          ++next;
          taken = 0;
        } else {
          taken += n;
        }
      }
      if (!started_file) std::fputs("\n", io.err);
      if (block.piece_count > 0) {
        const uint32_t check = block_check_value(block.block_buffer, block.block_length);
        write_block_header(block, files, layout, bits, encoder);
        out.put_u32(check);
      }
      if (next >= file_count) break;
    }
    out.drain();
  } catch (const ArchiveWriteError& e) {
    throw write_error(cl.archive_name, e.error_number);
  }
  // The stream's last bytes are pushed out here, so that a failure to write
  // them ends the run like any other write failure (the archive deleted).
  errno = 0;
  const bool flushed = std::fflush(archive) == 0;
  const int flush_error = errno != 0 ? errno : EIO;
  if (sink.failed() || !flushed) {
    throw write_error(cl.archive_name, sink.error_number() ? sink.error_number() : flush_error);
  }
  if (!rf.close_output()) {
    std::fputs("\nError closing archive...", io.err);
    return 1;
  }
  return (s.error_seen || file_failed) ? 1 : 0;
}

namespace {

enum class OutputState : uint8_t { waiting, writing, none, complete };

struct Extraction {
  CommandLine& cl;
  RunFiles& rf;
  const RunStreams& io;
  std::vector<OutputState> output;
  std::vector<uint8_t> seen;
  std::vector<uint64_t> handled;  // bytes of each file in blocks read whole and checked
  std::vector<std::string> stored_name;
  uint32_t current = 0;  // file being written, when rf.output is open
  bool failed = false;
  struct stat archive = {};  // the archive being read, never to be replaced

  bool is_the_archive(const std::string& name) const {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && st.st_dev == archive.st_dev &&
           st.st_ino == archive.st_ino;
  }

  // Opens the output of file `index` at its first piece.
  void start_file(uint32_t index) {
    FileEntry& e = cl.files[index];
    Settings& s = cl.settings;
    if (rf.output != nullptr) rf.close_output();  // an unfinished file stays as it is
    if (s.overwrite_level >= 2) e.name[0] = '1';
    output[index] = OutputState::none;
    if (is_unsafe_name(e.name)) {
      std::fprintf(io.err, "%s: skipping unsafe name %s\n", cl.program_name.c_str(),
                   e.name.c_str());
      failed = true;
      return;
    }
    if (s.overwrite_level != 0 && is_the_archive(e.name)) {
      // Replacing it would cut off the blocks still to be read.
      std::fprintf(io.err, "%s: skipping %s\n", cl.program_name.c_str(), e.name.c_str());
      failed = true;
      return;
    }
    make_parent_directories(e.name);
    std::FILE* f = nullptr;
    switch (open_output(e.name, s.overwrite_level == 0, f)) {
      case OpenResult::opened:
        break;
      case OpenResult::exists:
        report_exists(cl, e.name, io.err);
        return;
      case OpenResult::failed:
        std::fprintf(io.err, ": Error opening %s", e.name.c_str());
        failed = true;
        return;
    }
    rf.output = f;
    rf.output_name = e.name;
    current = index;
    e.state = 0;
    output[index] = OutputState::writing;
  }

  void write_piece(const FileInfo& piece, uint8_t* bytes) {
    FileEntry& e = cl.files[piece.file_index];
    if (output[piece.file_index] != OutputState::writing || rf.output == nullptr ||
        current != piece.file_index) {
      return;
    }
    if (!cl.settings.skip_preprocessing) {
      unfilter_calls(piece, bytes, piece.length, 0u - static_cast<uint32_t>(e.state));
    }
    e.state = static_cast<int32_t>(static_cast<uint32_t>(e.state) - piece.length);
    bool ok = std::fwrite(bytes, 1, piece.length, rf.output) == piece.length &&
              std::ferror(rf.output) == 0;
    if (ok && e.remaining == 0) {
      ok = rf.close_output();
      if (ok) {
        output[piece.file_index] = OutputState::complete;
        set_file_times(e.name, e.time1, e.time2);
        return;
      }
    }
    if (!ok) {
      std::fprintf(io.err, ": Error writing %s", e.name.c_str());
      rf.close_output();
      output[piece.file_index] = OutputState::none;
      failed = true;
    }
  }
};

}  // namespace

int run_extraction(CommandLine& cl, RunFiles& rf, const RunStreams& io) {
  Settings& s = cl.settings;
  if (!cl.have_archive_name) {
    std::fputs(long_usage(cl.program_name).c_str(), io.err);
    return 1;
  }
  Models models;
  std::FILE* archive = std::fopen(cl.archive_name.c_str(), "rb");
  if (archive == nullptr) {
    throw FatalError("error reading " + cl.archive_name + ": " + error_text(errno) + "\n");
  }
  rf.input = archive;
  rf.input_name = cl.archive_name;
  ByteSource in(archive);
  for (char c : kMagic) {
    if (in.get() != static_cast<uint8_t>(c) || in.at_end()) {
      throw FatalError(cl.archive_name + " is not a QEP file.\n");
    }
  }
  BitReader bits(in);
  read_archive_header(bits, s);
  if (s.block_size > kMaxBlockSize) throw corrupt_archive(cl.archive_name);

  BlockState block;
  UnpackingMemory mem = reserve_unpacking_memory(s, block, io.out);
  FileTable& files = cl.files;
  files.clear();
  uint64_t total_size = 0;
  bool table_ok = false;
  try {
    table_ok = read_file_table(in, files, total_size, s.verbosity > 0 ? io.out : nullptr);
  } catch (const std::bad_alloc&) {
    table_ok = false;
  }
  if (!table_ok) throw FatalError("Not enough memory for file structure\n");
  const uint32_t file_count = static_cast<uint32_t>(files.size());
  if (s.verbosity > 0) {
    std::fprintf(io.out, "\nFiles - %u, size %llu, block size %u bytes", file_count,
                 static_cast<unsigned long long>(total_size), s.block_size);
  }
  std::fflush(io.out);
  if (file_count == 0) return s.error_seen ? 1 : 0;

  Extraction x{cl, rf, io, {}, {}, {}, {}, 0, false, {}};
  if (::fstat(::fileno(archive), &x.archive) != 0) x.archive = {};
  x.output.assign(file_count, OutputState::waiting);
  x.seen.assign(file_count, 0);
  x.handled.assign(file_count, 0);
  x.stored_name.reserve(file_count);
  for (const FileEntry& e : files) x.stored_name.push_back(e.name);

  const BlockLayout layout = extraction_layout(s, file_count);
  RangeDecoder coder(in);
  SubBlockDecoder decoder{s, in, bits, coder, models, mem.vector.get(), block.block_buffer, io.err};
  while (true) {
    BlockReadResult r = read_block_header(block, files, layout, bits, decoder);
    if (r == BlockReadResult::no_block) break;
    if (r == BlockReadResult::corrupt) throw corrupt_archive(cl.archive_name);
    uint32_t stored_check = in.get();
    stored_check |= uint32_t{in.get()} << 8;
    stored_check |= uint32_t{in.get()} << 16;
    stored_check |= uint32_t{in.get()} << 24;
    if (block_check_value(block.block_buffer, block.block_length) != stored_check &&
        !s.ignore_checks) {
      throw corrupt_archive(cl.archive_name);
    }
    uint32_t position = 0;
    for (uint32_t k = 0; k < block.piece_count; ++k) {
      const FileInfo& piece = block.file_info[k];
      const FileEntry& e = files[piece.file_index];
      const bool continues = k == 0 && uint64_t{piece.length} + e.remaining != e.size;
      if (!continues && !x.seen[piece.file_index]) x.start_file(piece.file_index);
      x.seen[piece.file_index] = 1;
      x.handled[piece.file_index] += piece.length;
      x.write_piece(piece, block.block_buffer + position);
      position += piece.length;
      total_size -= piece.length;
    }
  }
  if (rf.output != nullptr) rf.close_output();
  for (uint32_t i = 0; i < file_count; ++i) {
    // A header cut short has lowered `remaining` for pieces never written.
    if (!x.seen[i] || x.handled[i] != files[i].size) {
      std::fprintf(io.err, "%s: %s is incomplete\n", cl.program_name.c_str(),
                   x.stored_name[i].c_str());
      x.failed = true;
    }
  }
  return (s.error_seen || x.failed) ? 1 : 0;
}

int run_program(int argc, const char* const* argv, const RunStreams& io) {
  CommandLine cl;
  try {
    cl = parse_command_line(argc, argv, io.err);
  } catch (const UsageError& e) {
    std::fputs(e.what(), io.err);
    return 1;
  }
  RunFiles files;
  try {
    const int status =
        cl.settings.create ? run_creation(cl, files, io) : run_extraction(cl, files, io);
    // A run that ends normally may still hold the archive it read.
    files.close_input();
    files.close_output();
    return status;
  } catch (const FatalError& e) {
    std::fflush(io.out);
    std::fprintf(io.err, "%s: %s", cl.program_name.c_str(), e.what());
    files.fatal_stop();
  } catch (const std::bad_alloc&) {
    std::fflush(io.out);
    std::fprintf(io.err, "%s: Not enough memory for %s\n", cl.program_name.c_str(), "block");
    files.fatal_stop();
  } catch (const std::exception& e) {
    std::fflush(io.out);
    std::fprintf(io.err, "%s: internal error, please report: %s\n", cl.program_name.c_str(),
                 e.what());
    files.fatal_stop();
  }
  return 1;
}

}  // namespace qep
