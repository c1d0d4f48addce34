// Threads never change what is written or read: archives made with 1, 2, 3
// and 8 threads are byte-identical under the switch sets that shape blocks,
// reading back with N threads gives the blocks one thread gives (sound,
// damaged and cut archives alike), and every failure comes back as the same
// Result without a hang.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/memory_plan.h"
#include "codec/pipeline.h"
#include "qep/qep.h"
#include "test_util.h"

namespace qep::test {
namespace {

constexpr uint32_t kThreadCounts[] = {2, 3, 8};

struct Input {
  std::vector<Entry> entries;
  std::vector<std::vector<uint8_t>> bytes;
  void add(const std::string& name, std::vector<uint8_t> data) {
    Entry e;
    e.name = name;
    e.size = static_cast<uint32_t>(data.size());
    e.modification_time = 1000 + static_cast<uint32_t>(entries.size());
    entries.push_back(e);
    bytes.push_back(std::move(data));
  }
  uint64_t total() const {
    uint64_t t = 0;
    for (const auto& b : bytes) t += b.size();
    return t;
  }
};

std::vector<uint8_t> corpus_file(const std::string& name) {
  std::vector<uint8_t> data = read_file(std::string(QEP_CORPUS) + "/" + name);
  if (data.empty()) ADD_FAILURE() << "corpus file missing: " << name;
  return data;
}

// The whole corpus: text, a spreadsheet, a fax image, an x86 DLL.
Input corpus_input() {
  Input in;
  for (const char* name : {"alice29.txt", "asyoulik.txt", "cp.html", "fields.c", "grammar.lsp",
                           "kennedy.xls", "lcet10.txt", "plrabn12.txt", "ptt5", "sum", "xargs.1"}) {
    in.add(name, corpus_file(std::string("canterbury/") + name));
  }
  in.add("libstdc++-6.dll", corpus_file("exe/libstdc++-6.dll"));
  return in;
}

// Smaller and varied: empty and one-byte files, a random one, files that
// straddle blocks, runs, a piece of the DLL (an executable for the filter).
Input mixed_input() {
  Input in;
  const std::vector<uint8_t> dll = corpus_file("exe/libstdc++-6.dll");
  const std::vector<uint8_t> alice = corpus_file("canterbury/alice29.txt");
  in.add("empty", {});
  in.add("alice", alice);
  in.add("one", {'x'});
  in.add("random", random_bytes(20000, 7));
  in.add("dll", std::vector<uint8_t>(dll.begin(), dll.begin() + std::min<size_t>(dll.size(), 300000)));
  in.add("runs", std::vector<uint8_t>(50000, 'a'));
  for (int i = 0; i < 40; ++i) {
    in.add(std::to_string(i) + ".small", random_bytes(100 + 97 * i, 100 + i, 4 + i % 20));
  }
  in.add("fields", corpus_file("canterbury/fields.c"));
  return in;
}

// About 130 KB in 30 files: small enough to damage at many places.
Input small_input() {
  Input in;
  const std::vector<uint8_t> dll = corpus_file("exe/libstdc++-6.dll");
  const std::vector<uint8_t> alice = corpus_file("canterbury/alice29.txt");
  in.add("alice", std::vector<uint8_t>(alice.begin(), alice.begin() + 50000));
  in.add("random", random_bytes(9000, 8));
  in.add("dll", std::vector<uint8_t>(dll.begin(), dll.begin() + 40000));
  for (int i = 0; i < 27; ++i) in.add(std::to_string(i) + ".s", random_bytes(50 + 41 * i, i, 3 + i % 7));
  return in;
}

// A FileReader over memory that logs its calls (each must come from the
// creating thread) and can fail an open or a read.
class LoggingFiles final : public FileReader {
 public:
  explicit LoggingFiles(const Input& in) : in_(in), owner_(std::this_thread::get_id()) {}
  int fail_open = -1;  // index of a file that cannot be opened
  int fail_read = -1;  // the read call (counting from 0) that fails

  bool open(uint32_t file) override {
    note("open " + std::to_string(file));
    done_ = 0;
    return static_cast<int>(file) != fail_open;
  }
  bool read(uint32_t file, uint8_t* dst, uint32_t n, bool completes) override {
    note("read " + std::to_string(file) + " " + std::to_string(n) + (completes ? " c" : ""));
    if (reads_++ == fail_read) return false;
    if (n > 0) std::memcpy(dst, in_.bytes[file].data() + done_, n);
    done_ += n;
    return true;
  }
  void block_formed(bool started_file) override { note(started_file ? "block s" : "block"); }
  const std::vector<std::string>& log() const { return log_; }
  bool foreign_thread() const { return foreign_; }

 private:
  void note(std::string s) {
    if (std::this_thread::get_id() != owner_) foreign_ = true;
    log_.push_back(std::move(s));
  }
  const Input& in_;
  std::thread::id owner_;
  std::vector<std::string> log_;
  size_t done_ = 0;
  int reads_ = 0;
  bool foreign_ = false;
};

// A memory sink that fails from a given byte on (errno ENOSPC) and notes
// calls that overlap (they may come from more than one thread, one at a time).
class FailingSink final : public Sink {
 public:
  size_t fail_at = SIZE_MAX;
  std::vector<uint8_t> bytes;
  size_t calls = 0;
  bool overlapped = false;
  bool write(const uint8_t* data, size_t n) override {
    if (busy_.exchange(true)) overlapped = true;
    ++calls;
    bool ok = bytes.size() + n <= fail_at;
    if (ok) {
      bytes.insert(bytes.end(), data, data + n);
    }
    busy_.store(false);
    if (!ok) errno = ENOSPC;
    return ok;
  }

 private:
  std::atomic<bool> busy_{false};
};

struct Made {
  Result result;
  std::vector<uint8_t> archive;
  std::vector<std::string> log;
  bool files_failed = false;
  size_t sink_calls = 0;
};

Made make(const CreateOptions& base, const Input& in, uint32_t threads, int fail_open = -1,
          int fail_read = -1, size_t sink_fails_at = SIZE_MAX) {
  CreateOptions o = base;
  o.block_size = static_cast<uint32_t>(settle_block_size(o.block_size, in.total(), in.entries.size()));
  o.threads = threads;
  Creator creator(o, in.entries);
  LoggingFiles files(in);
  files.fail_open = fail_open;
  files.fail_read = fail_read;
  FailingSink sink;
  sink.fail_at = sink_fails_at;
  Made m;
  m.result = creator.reserve_memory();
  EXPECT_TRUE(m.result.ok());
  EXPECT_EQ(creator.threads(), threads);
  m.result = creator.write(sink, files);
  m.archive = std::move(sink.bytes);
  m.log = files.log();
  m.files_failed = creator.files_failed();
  m.sink_calls = sink.calls;
  EXPECT_FALSE(files.foreign_thread()) << "FileReader called from another thread";
  EXPECT_FALSE(sink.overlapped) << "Sink calls overlapped";
  return m;
}

void expect_same_result(const Result& a, const Result& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.error_number, b.error_number);
  EXPECT_STREQ(a.what, b.what);
  EXPECT_EQ(a.file, b.file);
}

// Everything a Reader hands out, in order: results, block flags, pieces and
// their bytes. The bytes of a cut block that the archive no longer holds are
// unspecified (left from earlier use of the buffer), and so is what the
// filter check makes of them: of a cut block only the layout counts.
struct ReadBack {
  std::vector<std::string> events;
  Result last;
};

ReadBack read_back(const std::vector<uint8_t>& archive, uint32_t threads, size_t max_blocks = 100000) {
  ReadBack rb;
  MemorySource source(archive.data(), archive.size());
  Reader reader(source);
  reader.set_threads(threads);
  const auto note_result = [&](const char* stage, const Result& r) {
    std::ostringstream s;
    s << stage << " " << static_cast<int>(r.status) << " " << r.what;
    rb.events.push_back(s.str());
    rb.last = r;
  };
  Result r = reader.read_header();
  note_result("header", r);
  if (!r.ok()) return rb;
  // Three threads reserve their memory after the table (as a listing may).
  Result memory, table;
  if (threads == 3) {
    table = reader.read_file_table();
    memory = reader.reserve_memory();
  } else {
    memory = reader.reserve_memory();
    table = reader.read_file_table();
  }
  EXPECT_EQ(reader.threads(), threads);
  note_result("memory", memory);
  note_result("table", table);
  if (!memory.ok() || !table.ok()) return rb;
  Block block;
  for (size_t k = 0; k < max_blocks; ++k) {
    r = reader.read_block(block);
    note_result("block", r);
    if (!r.ok()) break;
    std::ostringstream s;
    s << "flags " << block.check_matches << block.input_ended;
    for (const Piece& p : block.pieces) {
      s << " | " << p.file << " " << p.offset << " " << p.length;
      if (!block.input_ended) {
        s << " " << p.filter_damaged;
        uint64_t h = 0xcbf29ce484222325ull;
        for (uint32_t i = 0; i < p.length; ++i) h = (h ^ p.data[i]) * 0x100000001b3ull;
        s << " " << std::hex << h << std::dec;
      }
    }
    rb.events.push_back(s.str());
  }
  return rb;
}

struct SwitchSet {
  const char* name;
  uint32_t block_size;
  void (*apply)(CreateOptions&);
};

const SwitchSet kSwitchSets[] = {
    {"2k blocks", 2048, [](CreateOptions&) {}},
    {"4k blocks", 4096, [](CreateOptions&) {}},
    {"64k blocks", 65536, [](CreateOptions&) {}},
    {"64k reverse", 65536, [](CreateOptions& o) { o.reverse_order = true; }},
    {"64k analysis", 65536, [](CreateOptions& o) { o.analysis = TriState::on; }},
    {"64k analysis off", 65536, [](CreateOptions& o) { o.analysis = TriState::off; }},
    {"64k filter every file", 65536, [](CreateOptions& o) { o.call_filter = TriState::on; }},
    {"64k no filter", 65536, [](CreateOptions& o) { o.call_filter = TriState::off; }},
    {"64k no sub-block table", 65536, [](CreateOptions& o) { o.subblock_table = TriState::off; }},
    {"16k skip sort", 16384, [](CreateOptions& o) { o.skip_sort = true; }},
    {"16k skip coding", 16384, [](CreateOptions& o) { o.skip_coding = true; }},
    {"16k skip both", 16384, [](CreateOptions& o) { o.skip_sort = o.skip_coding = true; }},
    {"8k ignore checks", 8192, [](CreateOptions& o) { o.ignore_checks = true; }},
    {"8k no preprocessing", 8192, [](CreateOptions& o) { o.skip_preprocessing = true; }},
    {"one block", 4u << 20, [](CreateOptions&) {}},
};

// The same archive, the same FileReader calls, and the same blocks read back.
void expect_threads_agree(const CreateOptions& o, const Input& in, int fail_open = -1,
                          int fail_read = -1) {
  const Made one = make(o, in, 1, fail_open, fail_read);
  ASSERT_TRUE(one.result.ok());
  ASSERT_GT(one.archive.size(), 3u);
  const ReadBack back = read_back(one.archive, 1);
  ASSERT_EQ(back.last.status, Status::input_ended);
  for (uint32_t t : kThreadCounts) {
    SCOPED_TRACE("threads " + std::to_string(t));
    const Made many = make(o, in, t, fail_open, fail_read);
    expect_same_result(many.result, one.result);
    EXPECT_TRUE(many.archive == one.archive);
    EXPECT_EQ(many.log, one.log);
    EXPECT_EQ(many.files_failed, one.files_failed);
    EXPECT_EQ(many.sink_calls, one.sink_calls);  // the same buffering, too
    EXPECT_EQ(read_back(one.archive, t).events, back.events);
  }
}

TEST(Threads, ArchivesAndBlocksAgreeUnderEverySwitchSet) {
  const Input in = mixed_input();
  for (const SwitchSet& set : kSwitchSets) {
    SCOPED_TRACE(set.name);
    CreateOptions o;
    o.block_size = set.block_size;
    set.apply(o);
    expect_threads_agree(o, in);
  }
}

TEST(Threads, EmptyInputsAgree) {
  Input none;
  Input empty_files;
  empty_files.add("a", {});
  empty_files.add("b", {});
  for (const Input* in : {&none, &empty_files}) expect_threads_agree(CreateOptions{}, *in);
}

TEST(Threads, CorpusArchivesAgree) {
  const Input in = corpus_input();
  for (uint32_t block_size : {65536u, 1u << 20}) {
    SCOPED_TRACE(block_size);
    CreateOptions o;
    o.block_size = block_size;
    expect_threads_agree(o, in);
  }
}

// Many files in small blocks: pieces of one file across blocks, blocks of
// many pieces, blocks that hold no piece once a file is left out.
TEST(Threads, FailingFilesAgree) {
  Input in;
  for (int i = 0; i < 60; ++i) in.add(std::to_string(i) + ".f", random_bytes(3000 + 211 * i, i, 3));
  CreateOptions o;
  o.block_size = 4096;
  for (int fail_open : {-1, 0, 7, 59}) {
    for (int fail_read : {-1, 0, 5, 40, 120}) {
      SCOPED_TRACE("open " + std::to_string(fail_open) + " read " + std::to_string(fail_read));
      expect_threads_agree(o, in, fail_open, fail_read);
      if (fail_open >= 0 || fail_read >= 0) {
        EXPECT_TRUE(make(o, in, 3, fail_open, fail_read).files_failed);
      }
    }
  }
}

// A sink that fails anywhere: the same Result (and errno) for every count,
// and the same bytes accepted before the failure.
TEST(Threads, SinkFailuresAgree) {
  const Input in = mixed_input();
  CreateOptions o;
  o.block_size = 8192;
  const Made whole = make(o, in, 1);
  ASSERT_TRUE(whole.result.ok());
  for (size_t at : {size_t{0}, size_t{2}, size_t{100}, whole.archive.size() / 3,
                    whole.archive.size() - 1}) {
    SCOPED_TRACE(at);
    const Made one = make(o, in, 1, -1, -1, at);
    ASSERT_EQ(one.result.status, Status::write_failed);
    EXPECT_EQ(one.result.error_number, ENOSPC);
    for (uint32_t t : kThreadCounts) {
      const Made many = make(o, in, t, -1, -1, at);
      expect_same_result(many.result, one.result);
      EXPECT_TRUE(many.archive == one.archive);
    }
  }
}

// Blocks coded ahead reach the Sink in the same pieces as in a serial run:
// stored blocks (written straight from the block buffer), blocks of empty
// files only (a stored sub-block of no bytes), coded ones between them. A
// Sink failing inside any piece then accepts the same bytes.
TEST(Threads, SinkSeesTheSameWrites) {
  // Whole blocks only, so the empty files at the end form a block of their own.
  Input in;
  const std::vector<uint8_t> alice = corpus_file("canterbury/alice29.txt");
  in.add("empty", {});
  in.add("random", random_bytes(6144, 3));
  in.add("runs", std::vector<uint8_t>(40960, 'a'));
  in.add("text", std::vector<uint8_t>(alice.begin(), alice.begin() + 40960));
  for (int i = 0; i < 3; ++i) in.add("empty" + std::to_string(i), {});
  for (TriState table : {TriState::automatic, TriState::off}) {  // without it, a sub-block of none
    CreateOptions o;
    o.block_size = 2048;
    o.subblock_table = table;
    const Made whole = make(o, in, 1);
    ASSERT_TRUE(whole.result.ok());
    for (size_t at : {SIZE_MAX, size_t{5000}, size_t{40000}, whole.archive.size() - 3}) {
      SCOPED_TRACE(at);
      const Made one = make(o, in, 1, -1, -1, at);
      for (uint32_t t : kThreadCounts) {
        const Made many = make(o, in, t, -1, -1, at);
        expect_same_result(many.result, one.result);
        EXPECT_TRUE(many.archive == one.archive) << "table " << int(table) << ", " << t << " threads";
        EXPECT_EQ(many.sink_calls, one.sink_calls);
      }
    }
  }
}

// What a caller's FileReader, Sink or Source throws reaches the caller, as
// in a serial run, whichever thread it was thrown on; nothing hangs.
TEST(Threads, ExceptionsReachTheCaller) {
  struct Thrown {};
  struct ThrowingFiles final : FileReader {
    int reads = 0;
    bool open(uint32_t) override { return true; }
    bool read(uint32_t, uint8_t* dst, uint32_t n, bool) override {
      if (++reads == 6) throw Thrown{};
      std::memset(dst, reads, n);
      return true;
    }
  };
  struct ThrowingSink final : Sink {
    size_t calls = 0;
    bool write(const uint8_t*, size_t) override {
      if (++calls == 3) throw Thrown{};
      return true;
    }
  };
  struct ThrowingSource final : Source {
    MemorySource inner;
    size_t left;
    ThrowingSource(const std::vector<uint8_t>& a, size_t at) : inner(a.data(), a.size()), left(at) {}
    size_t read(uint8_t* data, size_t n) override {
      if (n > left) throw Thrown{};
      left -= n;
      return inner.read(data, n);
    }
  };
  const Input in = mixed_input();
  CreateOptions o;
  o.block_size = 2048;
  for (uint32_t t : {1u, 4u}) {
    SCOPED_TRACE(t);
    o.threads = t;
    {
      Creator c(o, in.entries);
      ThrowingFiles files;
      MemorySink sink;
      EXPECT_THROW((void)c.write(sink, files), Thrown);
    }
    {
      Creator c(o, in.entries);
      LoggingFiles files(in);
      ThrowingSink sink;
      EXPECT_THROW((void)c.write(sink, files), Thrown);
    }
    const std::vector<uint8_t> archive = make(o, in, 1).archive;
    // The source is read in chunks of 64 KiB: the throw comes well inside the blocks.
    ThrowingSource source(archive, 65536);
    Reader reader(source);
    reader.set_threads(t);
    ASSERT_TRUE(reader.read_header().ok());
    ASSERT_TRUE(reader.reserve_memory().ok());
    ASSERT_TRUE(reader.read_file_table().ok());
    Block block;
    size_t blocks = 0;
    EXPECT_THROW(
        {
          while (reader.read_block(block).ok()) ++blocks;
        },
        Thrown);
    EXPECT_GT(blocks, 0u);
  }
}

TEST(Threads, ConvenienceCreationAgrees) {
  std::vector<MemoryFile> files;
  // From 1: the convenience reader copies from a null pointer for an empty file.
  for (int i = 1; i < 20; ++i) {
    files.push_back(MemoryFile{Entry{std::to_string(i) + ".m", 0, 1, 2}, random_bytes(5000 * i, i, 9)});
  }
  CreateOptions o;
  o.block_size = 16384;
  std::vector<uint8_t> one, many;
  ASSERT_TRUE(create_archive(o, files, one).ok());
  o.threads = 4;
  ASSERT_TRUE(create_archive(o, files, many).ok());
  EXPECT_TRUE(one == many);
  std::vector<MemoryFile> back;
  ASSERT_TRUE(extract_archive(many.data(), many.size(), back).ok());
  ASSERT_EQ(back.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(back[i].bytes == files[i].bytes) << i;
}

// The committed damaged and sound archives read alike with 1 and N threads.
TEST(Threads, CommittedArchivesReadAlike) {
  std::ifstream cases(std::string(QEP_ARCHIVES) + "/cases.txt");
  int read = 0;
  for (std::string line; std::getline(cases, line);) {
    if (line.rfind("archive ", 0) != 0) continue;
    const std::string name = line.substr(8);
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = read_file(std::string(QEP_ARCHIVES) + "/" + name);
    ASSERT_FALSE(bytes.empty());
    const ReadBack one = read_back(bytes, 1);
    for (uint32_t t : kThreadCounts) EXPECT_EQ(read_back(bytes, t).events, one.events) << t;
    ++read;
  }
  EXPECT_GE(read, 20);
}

// Damage of every kind with blocks in flight: cuts and flipped bytes all
// through an archive of many small blocks read alike with 1 and N threads.
TEST(Threads, DamagedArchivesReadAlike) {
  const Input in = small_input();
  for (const SwitchSet& set : {kSwitchSets[1], kSwitchSets[9], kSwitchSets[10]}) {
    SCOPED_TRACE(set.name);
    CreateOptions o;
    o.block_size = set.block_size;
    set.apply(o);
    const Made sound = make(o, in, 1);
    ASSERT_TRUE(sound.result.ok());
    const std::vector<uint8_t>& a = sound.archive;
    const size_t step = a.size() / 50 + 1;
    for (size_t at = 0; at < a.size(); at += step) {
      SCOPED_TRACE(at);
      std::vector<uint8_t> cut(a.begin(), a.begin() + at);
      std::vector<uint8_t> flipped = a;
      flipped[at] ^= 0x5A;
      const ReadBack cut_one = read_back(cut, 1);
      const ReadBack flipped_one = read_back(flipped, 1, 400);
      for (uint32_t t : kThreadCounts) {
        EXPECT_EQ(read_back(cut, t).events, cut_one.events) << t;
        EXPECT_EQ(read_back(flipped, t, 400).events, flipped_one.events) << t;
      }
    }
  }
}

// The traces of the highest verbosity: the same lines with any count (the
// forming and the coding threads interleave theirs), and the same archive.
TEST(Threads, TracesAreTheSameLines) {
  const Input in = small_input();
  CreateOptions o;
  o.block_size = 4096;
  o.verbosity = 6;
  const auto traced = [&](uint32_t threads, std::vector<uint8_t>& archive) {
    std::FILE* diag = std::tmpfile();
    EXPECT_NE(diag, nullptr);
    o.diagnostics = diag;
    archive = make(o, in, threads).archive;
    // Each trace starts a line; which one is left without a line end at the
    // end of the stream depends on the order the threads wrote them.
    std::vector<std::string> lines;
    std::rewind(diag);
    std::string line;
    for (int c; (c = std::fgetc(diag)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
      } else if (!line.empty()) {
        lines.push_back(std::move(line));
        line.clear();
      }
    }
    if (!line.empty()) lines.push_back(line);
    std::fclose(diag);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  std::vector<uint8_t> one, many;
  const std::vector<std::string> serial = traced(1, one);
  EXPECT_GT(serial.size(), 50u);
  EXPECT_EQ(traced(4, many), serial);
  EXPECT_TRUE(many == one);
}

// A Reader left with blocks in flight (the caller stops early) ends its
// threads in its destructor.
TEST(Threads, ReaderDestroyedWithBlocksInFlight) {
  const Input in = mixed_input();
  CreateOptions o;
  o.block_size = 2048;
  const Made m = make(o, in, 1);
  ASSERT_TRUE(m.result.ok());
  for (int blocks = 0; blocks < 4; ++blocks) {
    MemorySource source(m.archive.data(), m.archive.size());
    Reader reader(source);
    reader.set_threads(8);
    ASSERT_TRUE(reader.read_header().ok());
    ASSERT_TRUE(reader.reserve_memory().ok());
    ASSERT_TRUE(reader.read_file_table().ok());
    Block block;
    for (int k = 0; k < blocks; ++k) ASSERT_TRUE(reader.read_block(block).ok());
  }
}

TEST(Threads, MemoryPlan) {
  // One thread is the serial plan; more reserve what memory_for says.
  for (bool analysis_off : {false, true}) {
    EXPECT_EQ(Creator::memory_for(1 << 20, analysis_off, 1),
              packing_area_bytes(1 << 20, analysis_off) +
                  ((analysis_off ? 1u << 20 : (1u << 20) + (1u << 18)) / 2048 + 1) * sizeof(BlockInfo));
    EXPECT_EQ(Creator::memory_for(1 << 20, analysis_off, 4),
              5 * (Creator::memory_for(1 << 20, analysis_off, 1) + kHeaderBytes +
                   coded_block_bytes(1 << 20)));
  }
  for (uint32_t t : {1u, 2u, 5u}) {
    CreateOptions o;
    o.block_size = 1 << 20;
    o.threads = t;
    Creator c(o, {Entry{"a", 5u << 20, 0, 0}});
    ASSERT_TRUE(c.reserve_memory().ok());
    EXPECT_EQ(c.threads(), t);
    // One file larger than a block: no piece table is reserved up front.
    EXPECT_EQ(c.memory_used(), Creator::memory_for(1 << 20, false, t));
  }
  const std::vector<uint8_t> archive = make(CreateOptions{}, mixed_input(), 1).archive;
  for (uint32_t t : {1u, 2u, 5u}) {
    MemorySource source(archive.data(), archive.size());
    Reader r(source);
    r.set_threads(t);
    ASSERT_TRUE(r.read_header().ok());
    ASSERT_TRUE(r.reserve_memory().ok());
    EXPECT_EQ(r.memory_used(), Reader::memory_for(r.info().block_size, t));
  }
  EXPECT_EQ(Reader::memory_for(1 << 20, 3), 5 * Reader::memory_for(1 << 20, 1));
}

// The address space this process has mapped, from /proc.
uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `body` in a child whose address space is limited to what is mapped
// now plus `room`; the child's exit status is body's result.
int with_room(uint64_t room, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlim_t limit = mapped_bytes() + room;
    const struct rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Short of memory, the threads are lowered first and the block size only
// when one thread does not fit either (and shrinking is allowed).
TEST(ThreadsMemory, ShortMemoryLowersThreadsFirst) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit under a sanitizer";
  constexpr uint32_t kBig = 16u << 20;
  const uint64_t area = Creator::memory_for(kBig, false, 1);
  const auto create = [&](uint64_t room, bool shrink) {
    return with_room(room, [&] {
      CreateOptions o;
      o.block_size = kBig;
      o.threads = 8;
      o.shrink_on_low_memory = shrink;
      Creator c(o, {Entry{"a", 64u << 20, 0, 0}});
      const Result r = c.reserve_memory();
      if (!r.ok()) return r.status == Status::out_of_memory ? 100 : 101;
      return static_cast<int>(c.threads()) + (c.block_size() == kBig ? 0 : 50);
    });
  };
  const int some = create(area * 9 / 2, false);  // four areas fit, not nine
  EXPECT_GT(some, 1);
  EXPECT_LT(some, 8);
  EXPECT_EQ(create(area * 3 / 2, false), 1);       // one area only: the serial run
  EXPECT_EQ(create(area / 2, false), 100);         // not even one
  EXPECT_EQ(create(area / 2, true), 1 + 50);       // one thread, a smaller block

  // The Reader lowers its threads the same way.
  CreateOptions o;
  o.block_size = kBig;
  Creator c(o, {Entry{"a", 1, 0, 0}});
  MemorySink sink;
  struct OneByte final : FileReader {
    bool open(uint32_t) override { return true; }
    bool read(uint32_t, uint8_t* dst, uint32_t n, bool) override {
      std::memset(dst, 'q', n);
      return true;
    }
  } one;
  ASSERT_TRUE(c.write(sink, one).ok());
  const uint64_t slot = Reader::memory_for(kBig, 1);
  const int readers = with_room(slot * 9 / 2, [&] {
    MemorySource source(sink.bytes.data(), sink.bytes.size());
    Reader r(source);
    r.set_threads(8);
    if (!r.read_header().ok() || !r.reserve_memory().ok()) return 100;
    return static_cast<int>(r.threads());
  });
  EXPECT_GT(readers, 1);
  EXPECT_LT(readers, 8);
}

// The pipeline itself: items come back in order, a failure cuts it after
// the failed item (an exception counts as one), and stop ends every wait.
TEST(Threads, PipelineOrderAndCut) {
  for (int fail : {-1, 0, 5, 37}) {
    for (bool by_exception : {false, true}) {
      SCOPED_TRACE(fail);
      std::vector<int> value(4, -1);
      std::vector<int> done(4, 0);
      OrderedPipeline pipe(4, 3, [&](size_t slot) {
        if (value[slot] == fail) {
          if (by_exception) throw std::runtime_error("work");
          return false;
        }
        done[slot] = value[slot] * 2;
        return true;
      });
      std::vector<int> got;
      std::thread consumer([&] {
        while (std::optional<size_t> s = pipe.next()) {
          const bool failed = value[*s] == fail;
          got.push_back(failed ? -100 : done[*s]);
          pipe.release(*s);
          if (failed) break;
        }
      });
      int produced = 0;
      for (; produced < 100; ++produced) {
        std::optional<size_t> s = pipe.acquire();
        if (!s) break;
        value[*s] = produced;
        pipe.submit(*s);
      }
      pipe.close();
      consumer.join();
      std::vector<int> want;
      for (int i = 0; i < (fail < 0 ? 100 : fail); ++i) want.push_back(2 * i);
      if (fail >= 0) want.push_back(-100);
      EXPECT_EQ(got, want);
      // Nothing is produced beyond the slots after the cut.
      if (fail >= 0) {
        EXPECT_LE(produced, fail + 4 + 1);
      }
    }
  }
  // Stopped while the producer waits for a slot and the consumer for an item.
  OrderedPipeline pipe(2, 2, [](size_t) { return true; });
  ASSERT_TRUE(pipe.acquire().has_value());
  ASSERT_TRUE(pipe.acquire().has_value());
  std::thread producer([&] { EXPECT_FALSE(pipe.acquire().has_value()); });
  std::thread consumer([&] { EXPECT_FALSE(pipe.next().has_value()); });
  pipe.stop();
  producer.join();
  consumer.join();
}

// The producer gets the slot freed last, so a pipeline never more than k
// items deep touches only k of its slots (the others' memory is never
// faulted in); with every slot in use it still gets each of them.
TEST(Threads, PipelineReusesTheSlotFreedLast) {
  constexpr size_t kSlots = 6;
  for (size_t depth : {size_t{1}, size_t{2}, kSlots}) {
    SCOPED_TRACE(depth);
    OrderedPipeline pipe(kSlots, 2, [](size_t) { return true; });
    std::set<size_t> used;
    std::deque<size_t> in_flight;
    for (int produced = 0; produced < 40; ++produced) {
      if (in_flight.size() == depth) {
        std::optional<size_t> done = pipe.next();
        ASSERT_TRUE(done.has_value());
        ASSERT_EQ(*done, in_flight.front());
        in_flight.pop_front();
        pipe.release(*done);
      }
      std::optional<size_t> s = pipe.acquire();
      ASSERT_TRUE(s.has_value());
      used.insert(*s);
      in_flight.push_back(*s);
      pipe.submit(*s);
    }
    pipe.close();
    while (std::optional<size_t> s = pipe.next()) pipe.release(*s);
    EXPECT_EQ(used.size(), depth);
  }
}

// With an ordered middle stage: it meets every item once, in the producer's
// order, between the two others; a failure or an exception in any stage
// cuts the pipeline after that item.
TEST(Threads, PipelineOrderedMiddleStage) {
  for (int stage : {0, 1, 2}) {
    for (int fail : {-1, 0, 6, 41}) {
      SCOPED_TRACE("stage " + std::to_string(stage) + " fail " + std::to_string(fail));
      constexpr size_t kSlots = 5;
      std::vector<int> value(kSlots, -1), first(kSlots, 0), middle(kSlots, 0), last(kSlots, 0);
      std::vector<int> seen;  // the middle stage's items, as it met them
      int running = 0;        // carried from item to item by the middle stage
      auto fails = [&](int which, size_t slot) {
        if (which != stage || value[slot] != fail) return false;
        if (fail % 2 == 0) throw std::runtime_error("stage");
        return true;
      };
      std::vector<int> got;
      {
        OrderedPipeline pipe(
            kSlots, 4,
            [&](size_t slot) {
              if (fails(0, slot)) return false;
              first[slot] = value[slot] + 1;
              return true;
            },
            [&](size_t slot) {
              if (fails(1, slot)) return false;
              seen.push_back(value[slot]);
              middle[slot] = running;
              running += first[slot];
              return true;
            },
            [&](size_t slot) {
              if (fails(2, slot)) return false;
              last[slot] = middle[slot] * 2;
              return true;
            });
        std::thread consumer([&] {
          while (std::optional<size_t> s = pipe.next()) {
            const bool failed = value[*s] == fail;
            got.push_back(failed ? -1 : last[*s]);
            pipe.release(*s);
            if (failed) break;
          }
        });
        for (int produced = 0; produced < 100; ++produced) {
          std::optional<size_t> s = pipe.acquire();
          if (!s) break;
          value[*s] = produced;
          pipe.submit(*s);
        }
        pipe.close();
        consumer.join();
      }  // the workers are joined: the middle stage's record is complete
      const int through = fail < 0 ? 100 : fail;
      std::vector<int> want;
      int sum = 0;
      for (int i = 0; i < through; ++i) {
        want.push_back(2 * sum);
        sum += i + 1;
      }
      if (fail >= 0) want.push_back(-1);
      EXPECT_EQ(got, want);
      // Nothing passes the middle stage out of order, or twice.
      ASSERT_GE(seen.size(), static_cast<size_t>(through));
      for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i));
    }
  }
}

}  // namespace
}  // namespace qep::test
