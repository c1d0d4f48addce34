#include "app/command_line.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <string_view>
#include <utility>

#include "app/platform.h"

namespace qep {

namespace {

// Digits of a size stop growing it here, so the product with a unit stays
// far inside 64 bits and an absurd size still reads as too large.
constexpr uint64_t kSizeDigitsCap = uint64_t{1} << 40;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Thread counts stop growing here; more would only cost memory.
constexpr uint32_t kThreadsCap = 4096;

// Seconds since 1970 as the 32-bit fields of the file table hold them.
uint32_t clamp_time(time_t t, bool& clamped) {
  if (t < 0 || static_cast<uint64_t>(t) > 0xFFFFFFFFu) {
    clamped = true;
    return t < 0 ? 0 : 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(t);
}

class Parser {
 public:
  Parser(int argc, const char* const* argv, std::FILE* err) : argc_(argc), argv_(argv), err_(err) {}

  CommandLine run() {
    start();
    // Options that change how names read (--recursive, --stdout, ...) count
    // wherever they stand: a first pass finds them, without touching a name.
    Parser first(argc_, argv_, nullptr);
    first.dry_ = true;
    first.start();
    try {
      first.read_arguments();
    } catch (const UsageError&) {
      // The second pass meets the same error at the same place.
    }
    recursive_ = first.recursive_;
    null_separated_ = first.null_separated_;
    cl_.settings.quiet = first.cl_.settings.quiet;
    cl_.settings.archive_to_stdout = first.cl_.settings.archive_to_stdout;
    cl_.settings.archive_from_stdin = first.cl_.settings.archive_from_stdin;
    // --stdout names no archive only where it takes one: -d anywhere makes
    // the first name the archive again.
    archive_unnamed_ = first.cl_.settings.archive_from_stdin ||
                       (first.cl_.settings.archive_to_stdout && first.cl_.settings.create);
    try {
      read_arguments();
      if (cl_.request == Request::archive) finish();
    } catch (const std::bad_alloc&) {
      // A tree or a list of names too large to hold.
      throw UsageError(cl_.program_name + ": Not enough memory for the list of files\n");
    }
    return std::move(cl_);
  }

 private:
  void start() {
    const char* arg0 = (argc_ > 0 && argv_[0] != nullptr) ? argv_[0] : "";
    const char* slash = std::strrchr(arg0, '/');
    cl_.program_name = slash != nullptr ? slash + 1 : arg0;
    const std::string& p = cl_.program_name;
    if (p.size() >= 2 && fold(p[0]) == 'u' && fold(p[1]) == 'n') {
      cl_.settings.extract_only = true;
      cl_.settings.create = false;
    }
  }

  void read_arguments() {
    for (index_ = 1; index_ < argc_ && cl_.request == Request::archive; ++index_) {
      const char* arg = argv_[index_];
      if (switches_ && arg[0] == '-') {
        if (arg[1] == '\0')
          switches_ = false;
        else if (arg[1] != '-' || !read_long_option(arg + 2))
          read_letters(arg + 1);
      } else {
        take_name(arg);
      }
    }
  }

  // `name` follows "--". Returns false when it is none of the long options:
  // it then reads as letters, as it always has.
  bool read_long_option(const char* name) {
    Settings& s = cl_.settings;
    const std::string_view arg(name);
    const size_t equals = arg.find('=');
    const std::string_view key = arg.substr(0, equals);
    const bool creation = !s.extract_only;
    // An option with a value takes it after '=' or as the next argument.
    auto value = [&]() -> std::string {
      if (equals != std::string_view::npos) return std::string(arg.substr(equals + 1));
      if (index_ + 1 >= argc_) {
        throw UsageError(cl_.program_name + ": --" + std::string(key) + " needs a value\n" + usage());
      }
      return argv_[++index_];
    };
    if (equals == std::string_view::npos) {
      if (key == "help") {
        cl_.request = Request::help;
      } else if (key == "version") {
        cl_.request = Request::version;
      } else if (key == "list") {
        s.list_only = true;
        s.create = false;
      } else if (key == "test") {
        s.test_only = true;
        s.create = false;
      } else if (key == "quiet") {
        s.quiet = true;
      } else if (key == "stdin") {
        s.archive_from_stdin = true;
      } else if (key == "stdout") {
        s.archive_to_stdout = true;
      } else if (creation && key == "recursive") {
        recursive_ = true;
      } else if (creation && key == "null") {
        null_separated_ = true;
      } else if (key != "threads" && !(creation && key == "files-from")) {
        return false;
      }
      if (key != "threads" && key != "files-from") return true;
    }
    if (key == "threads") {
      const std::string n = value();
      const char* end = n.empty() ? n.c_str() : read_threads(n.c_str());
      if (n.empty() || *end != '\0') {
        throw UsageError(cl_.program_name + ": --threads needs a number\n" + usage());
      }
      return true;
    }
    if (creation && key == "files-from") {
      std::string list = value();
      if (list.empty()) {
        throw UsageError(cl_.program_name + ": --files-from needs a value\n" + usage());
      }
      files_from_.push_back(std::move(list));
      return true;
    }
    return false;
  }

  // N after -t; 0 means as many as there are processors.
  const char* read_threads(const char* p) {
    uint32_t n = 0;
    for (; is_digit(*p); ++p) n = std::min<uint32_t>(n * 10 + static_cast<uint32_t>(*p - '0'), kThreadsCap);
    cl_.settings.threads = n;
    return p;
  }

  std::string usage() const {
    return cl_.settings.extract_only ? short_usage(cl_.program_name) : long_usage(cl_.program_name);
  }

  [[noreturn]] void unknown_switch(char typed) const {
    throw UsageError(cl_.program_name + ": Unknown switch -" + std::string(1, typed) + "\n" + usage());
  }

  static void bump(uint8_t& v, uint8_t limit) {
    if (v < limit) ++v;
  }

  // The letters of one switch argument (or what follows a size taken from the
  // next argument). Two-letter switches consume their second letter here.
  void read_letters(const char* p) {
    Settings& s = cl_.settings;
    while (*p != '\0') {
      const char typed = *p++;
      const char c = fold(typed);
      if (s.extract_only) {
        switch (c) {
          case '-': switches_ = false; break;
          case 't':
            if (is_digit(*p)) p = read_threads(p);
            break;
          case 'v': bump(s.verbosity, 7); break;
          case 'y': bump(s.overwrite_level, 3); break;
          case 'h': cl_.request = Request::help; return;
          case 'l': s.list_only = true; break;
          default:
            if (typed != 'q') unknown_switch(typed);
            s.quiet = true;  // lower case only: -Q stays unknown
        }
        continue;
      }
      switch (c) {
        case '-': switches_ = false; break;
        case 'd': s.create = false; break;
        case 'v': bump(s.verbosity, 7); break;
        case 'y': bump(s.overwrite_level, 3); break;
        case 'r': s.reverse_order = true; break;
        case 'i': s.ignore_checks = true; break;
        case 't':
          if (is_digit(*p)) p = read_threads(p);
          break;
        case 's': break;
        case 'h': cl_.request = Request::help; return;
        case 'l':
          s.list_only = true;
          s.create = false;
          break;
        case 'm':
          if (fold(*p) == 'u') {
            s.shrink_on_low_memory = true;
            ++p;
          } else if (*p != '\0') {
            p = read_size(p);
          } else if (index_ + 1 < argc_ && is_digit(argv_[index_ + 1][0])) {
            p = read_size(argv_[++index_]);
          } else {
            block_size_ = kDefaultBlockSize;
          }
          break;
        case 'o':
          switch (fold(*p)) {
            case 'p': s.skip_preprocessing = true; ++p; break;
            case 's': s.skip_sort = true; ++p; break;
            case 'd': s.skip_coding = true; ++p; break;
            default: break;  // the next character is a switch letter of its own
          }
          break;
        case 'x': {
          TriState* member = nullptr;
          switch (fold(*p)) {
            case '-': s.analysis = TriState::off; ++p; break;
            case 'l': member = &s.analysis_xl; break;
            case 'r': member = &s.analysis_xr; break;
            case 'c': member = &s.analysis_xc; break;
            case 'o': member = &s.analysis_xo; break;
            case 't': member = &s.analysis_xt; break;
            default: break;
          }
          if (member != nullptr) p = set_member(p + 1, *member);
          if (s.analysis == TriState::automatic) s.analysis = TriState::on;
          break;
        }
        case 'b': {
          TriState ignored = TriState::automatic;
          TriState* member = nullptr;
          switch (fold(*p)) {
            case '-': s.subblock_table = TriState::off; ++p; break;
            case 'c': member = &s.call_filter; break;
            case 'b': member = &s.subblock_split; break;
            case 'r':
            case 'l':
            case 't':
            case 'd': member = &ignored; break;
            default: break;
          }
          if (member != nullptr) p = set_member(p + 1, *member);
          if (s.subblock_table == TriState::automatic) s.subblock_table = TriState::on;
          break;
        }
        default:
          if (typed != 'q') unknown_switch(typed);
          s.quiet = true;  // lower case only: -Q stays unknown
      }
    }
  }

  // After the second letter of a family member: on, or off with a trailing '-'.
  static const char* set_member(const char* p, TriState& member) {
    if (*p == '-') {
      member = TriState::off;
      return p + 1;
    }
    member = TriState::on;
    return p;
  }

  // N[.F][k|m][u]; returns where the switch letters go on.
  const char* read_size(const char* p) {
    uint64_t whole = 0;
    for (; is_digit(*p); ++p) whole = std::min(whole * 10 + static_cast<uint64_t>(*p - '0'), kSizeDigitsCap);
    const char* fraction = p;
    const char* fraction_end = p;
    if (*p == '.' || *p == ',') {
      fraction = ++p;
      while (is_digit(*p)) ++p;
      fraction_end = p;
    }
    uint64_t unit = 0;
    if (*p == 'k') {
      unit = 1024;
      ++p;
    } else if (*p == 'm') {
      unit = 1048576;
      ++p;
    }
    uint64_t value = whole * (unit != 0 ? unit : 1);
    // Each fraction digit weighs a tenth of the previous one, truncated; with
    // no unit the weights are all 0.
    uint64_t weight = unit;
    for (const char* f = fraction; f < fraction_end && weight != 0; ++f) {
      weight /= 10;
      value += static_cast<uint64_t>(*f - '0') * weight;
    }
    block_size_ = value != 0 ? value : kDefaultBlockSize;
    if (fold(*p) == 'u') {
      cl_.settings.shrink_on_low_memory = true;
      ++p;
    }
    return p;
  }

  void take_name(const char* arg) {
    if (dry_) return;
    const Settings& s = cl_.settings;
    // With --stdin, or --stdout for creation, the archive has no name: every
    // name is a file.
    if (!cl_.have_archive_name && !archive_unnamed_) {
      cl_.archive_name = arg;
      if (std::strchr(arg, '.') == nullptr) cl_.archive_name += ".qep";
      cl_.have_archive_name = true;
      return;
    }
    if (!s.create) throw UsageError(cl_.program_name + ": Too many files\n" + usage());
    take_file(arg);
  }

  void skip(const std::string& name, bool unreadable) {
    if (unreadable) cl_.input_unreadable = true;
    if (err_ != nullptr) {
      std::fprintf(err_, "%s: skipping %s\n", cl_.program_name.c_str(), printable(name).c_str());
    }
  }

  void notice(const std::string& text) {
    cl_.member_notices += cl_.program_name + ": " + text + "\n";
  }

  void note(const std::string& text) {
    if (err_ != nullptr && !cl_.settings.quiet) {
      std::fprintf(err_, "%s: %s\n", cl_.program_name.c_str(), text.c_str());
    }
  }

  // A name to pack, from the command line or a --files-from list. Its status
  // is followed through links; one that cannot be read fails the run.
  void take_file(const std::string& name) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return skip(name, true);
    if (S_ISDIR(st.st_mode) && recursive_) return walk(name);
    if (!S_ISREG(st.st_mode)) return skip(name, false);
    take_regular(name, st);
  }

  // Every regular file below `dir`, in name order within each directory.
  // Links inside the tree are not followed.
  void walk(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return skip(dir, true);
    std::vector<std::string> names;
    bool read_failed = false;
    try {
      errno = 0;
      while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          names.emplace_back(e->d_name);
        }
      }
      read_failed = errno != 0;
    } catch (...) {
      ::closedir(d);
      throw;
    }
    ::closedir(d);
    if (read_failed) return skip(dir, true);
    std::sort(names.begin(), names.end());
    const std::string prefix = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
    for (const std::string& n : names) {
      const std::string path = prefix + n;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        skip(path, true);
      } else if (S_ISDIR(st.st_mode)) {
        walk(path);
      } else if (S_ISREG(st.st_mode)) {
        take_regular(path, st);
      } else {
        skip(path, false);  // links, devices, FIFOs, sockets
      }
    }
  }

  // The stored name: without leading '/' and '../' components, nor anything
  // up to a '..' component further on (as in "sub/../a", which extraction
  // would refuse), so that it restores inside the current directory.
  std::string member_name(const std::string& given) {
    size_t start = 0;
    for (;;) {
      if (given[start] == '/') {
        while (given[start] == '/') ++start;
        if (!stripped_root_) notice("removing leading '/' from member names");
        stripped_root_ = true;
      } else if (given.compare(start, 3, "../") == 0) {
        start += 3;
        if (!stripped_parent_) notice("removing leading '../' from member names");
        stripped_parent_ = true;
      } else {
        break;
      }
    }
    size_t cut = start;
    for (size_t at = start; at < given.size();) {
      size_t end = given.find('/', at);
      if (end == std::string::npos) end = given.size();
      if (end - at == 2 && given.compare(at, 2, "..") == 0) {
        cut = end;
        while (cut < given.size() && given[cut] == '/') ++cut;
      }
      at = end + 1;
    }
    if (cut > start && cut < given.size()) {
      const std::string prefix = given.substr(start, cut - start);
      if (stripped_prefixes_.insert(prefix).second) {
        notice("removing leading '" + prefix + "' from member names");
      }
      start = cut;
    }
    return start < given.size() ? given.substr(start) : given;
  }

  void take_regular(const std::string& name, const struct stat& st) {
    if (static_cast<uint64_t>(st.st_size) > kLargestFileSize) {
      // A regular file that the 32-bit size fields cannot describe fails the run.
      cl_.file_refused = true;
      return skip(name, false);
    }
    try {
      FileEntry e;
      e.name = name;
      e.size = static_cast<uint32_t>(st.st_size);
      e.remaining = e.size;
      e.state = kNotFiltered;
      bool clamped = false;
      e.time1 = clamp_time(st.st_ctime, clamped);
      e.time2 = clamp_time(st.st_mtime, clamped);
      if (clamped) note(name + ": time stamp outside 1970-2106, stored clamped to that range");
      cl_.member_names.push_back(member_name(name));
      cl_.files.push_back(std::move(e));
    } catch (const std::bad_alloc&) {
      throw UsageError(cl_.program_name + ": Couldn't allocate memory for file name " + name + "\n");
    }
    cl_.total_size += static_cast<uint64_t>(st.st_size);
  }

  // --files-from: names one per line, or NUL-separated with --null.
  void take_listed_names(const std::string& list) {
    const bool from_stdin = list == "-";
    std::FILE* f = from_stdin ? stdin : std::fopen(list.c_str(), "rb");
    if (f == nullptr) {
      throw UsageError(cl_.program_name + ": cannot read names from " + list + ": " +
                       std::strerror(errno) + "\n");
    }
    const char separator = null_separated_ ? '\0' : '\n';
    std::string name;
    bool failed = false;
    for (int c; (c = std::fgetc(f)) != EOF;) {
      if (static_cast<char>(c) != separator) {
        name.push_back(static_cast<char>(c));
        continue;
      }
      if (!name.empty()) take_file(name);
      name.clear();
    }
    failed = std::ferror(f) != 0;
    const int error_number = errno;
    if (!from_stdin) std::fclose(f);
    if (!name.empty()) take_file(name);
    if (failed) {
      throw UsageError(cl_.program_name + ": cannot read names from " + list + ": " +
                       std::strerror(error_number) + "\n");
    }
  }

  void finish() {
    Settings& s = cl_.settings;
    if (s.create && s.archive_from_stdin) {
      throw UsageError(cl_.program_name + ": --stdin reads an archive: give -d, -l or --test\n" +
                       usage());
    }
    if (!s.create && s.archive_to_stdout) {
      // Extracting, it takes the files' bytes; a list or a test writes none.
      if (s.list_only || s.test_only) {
        throw UsageError(cl_.program_name +
                         ": --stdout writes an archive or, with -d, its files: not with -l or --test\n" +
                         usage());
      }
      s.archive_to_stdout = false;
      s.files_to_stdout = true;
    }
    if (s.create) {
      for (const std::string& list : files_from_) take_listed_names(list);
    }
    if (!s.create) {
      // `-d ../backup` finds ../backup.qep when ../backup does not exist.
      struct stat st;
      if (cl_.have_archive_name && ::lstat(cl_.archive_name.c_str(), &st) != 0 && errno == ENOENT &&
          ::stat((cl_.archive_name + ".qep").c_str(), &st) == 0) {
        cl_.archive_name += ".qep";
      }
      // Names read before a '-d' are not files of this run.
      cl_.files.clear();
      cl_.member_names.clear();
      cl_.member_notices.clear();
      cl_.input_unreadable = false;
      cl_.total_size = 0;
      cl_.file_refused = false;
      s.block_size = static_cast<uint32_t>(std::min<uint64_t>(block_size_, 0xFFFFFFFFu));
      return;
    }
    cl_.file_count = static_cast<uint32_t>(cl_.files.size());
    cl_.file_index_bits = cl_.file_count > 1 ? static_cast<uint32_t>(std::bit_width(cl_.file_count - 1)) : 0;
    const uint64_t size = settle_block_size(block_size_, cl_.total_size, cl_.file_count);
    if (size > kMaxBlockSize)
      throw UsageError(cl_.program_name + ": to large blocksize\n" + long_usage(cl_.program_name));
    s.block_size = static_cast<uint32_t>(size);
  }

  int argc_;
  const char* const* argv_;
  std::FILE* err_;
  int index_ = 0;
  bool switches_ = true;
  bool dry_ = false;             // the first pass: options only
  bool archive_unnamed_ = false; // read from stdin or written to stdout
  bool recursive_ = false;       // --recursive
  bool null_separated_ = false;  // --null
  bool stripped_root_ = false;   // a notice per run
  bool stripped_parent_ = false;
  std::set<std::string> stripped_prefixes_;  // ending in '..': a notice each
  std::vector<std::string> files_from_;
  uint64_t block_size_ = kDefaultBlockSize;
  CommandLine cl_;
};

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv, std::FILE* err) {
  return Parser(argc, argv, err).run();
}

FileTable member_table(const CommandLine& cl) {
  FileTable table = cl.files;
  for (size_t i = 0; i < table.size() && i < cl.member_names.size(); ++i) {
    table[i].name = cl.member_names[i];
  }
  return table;
}

std::string long_usage(const std::string& program_name) {
  return "Usage: " + program_name + " [switches] archive[.qep] file...\n" +
         " -d:  decompress\n"
         " -y:  overwrite existing files\n"
         " -r:  reverse sorting order\n"
         " -v:  verbose\n"
         " -mu: reduce block on unsufficient memory\n"
         " -mN: N - max compression block size rounded to 2k\n"
         "      (default -m2m or -m2048k, maximum -m16m )\n"
         " Compression   uses 8 x block_size + 256k\n"
         " Decompression uses 5 x block_size\n"
         " Default block size: " + std::to_string(kDefaultBlockSize) + " bytes\n" +
         " For example, " + program_name + " -m2muvvvr arcname file1 file2 file3\n"
         "\n";
}

std::string short_usage(const std::string& program_name) {
  return "Usage: " + program_name + " [switches] archive[.qep]\n" +
         " -y: overwrite existing files\n"
         " -v: verbose\n"
         " Decompression uses 5 x block_size\n";
}

}  // namespace qep
