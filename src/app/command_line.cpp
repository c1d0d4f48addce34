#include "app/command_line.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "format/bitstream.h"

namespace qep {

namespace {

// Digits of a size stop growing it here, so the product with a unit stays
// far inside 64 bits and an absurd size still reads as too large.
constexpr uint64_t kSizeDigitsCap = uint64_t{1} << 40;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

class Parser {
 public:
  Parser(int argc, const char* const* argv, std::FILE* err) : argc_(argc), argv_(argv), err_(err) {}

  CommandLine run() {
    start();
    for (index_ = 1; index_ < argc_; ++index_) {
      const char* arg = argv_[index_];
      if (switches_ && arg[0] == '-') {
        if (arg[1] == '\0')
          switches_ = false;
        else
          read_letters(arg + 1);
      } else {
        take_name(arg);
      }
    }
    finish();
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
          case 't': break;
          case 'v': bump(s.verbosity, 7); break;
          case 'y': bump(s.overwrite_level, 3); break;
          default: unknown_switch(typed);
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
        case 's': break;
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
        default: unknown_switch(typed);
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
    if (!cl_.have_archive_name) {
      cl_.archive_name = arg;
      if (std::strchr(arg, '.') == nullptr) cl_.archive_name += ".qep";
      cl_.have_archive_name = true;
      return;
    }
    if (!cl_.settings.create) throw UsageError(cl_.program_name + ": Too many files\n" + usage());

    struct stat st;
    const bool regular = ::stat(arg, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || static_cast<uint64_t>(st.st_size) > kLargestFileSize) {
      // A regular file that the 32-bit size fields cannot describe fails the run.
      if (regular) cl_.file_refused = true;
      if (err_ != nullptr) std::fprintf(err_, "%s: skipping %s\n", cl_.program_name.c_str(), arg);
      return;
    }
    try {
      FileEntry e;
      e.name = arg;
      e.size = static_cast<uint32_t>(st.st_size);
      e.remaining = e.size;
      e.state = kNotFiltered;
      e.time1 = static_cast<uint32_t>(st.st_ctime);
      e.time2 = static_cast<uint32_t>(st.st_mtime);
      cl_.files.push_back(std::move(e));
    } catch (const std::bad_alloc&) {
      throw UsageError(cl_.program_name + ": Couldn't allocate memory for file name " + arg + "\n");
    }
    cl_.total_size += static_cast<uint64_t>(st.st_size);
  }

  void finish() {
    Settings& s = cl_.settings;
    if (!s.create) {
      // Names read before a '-d' are not files of this run.
      cl_.files.clear();
      cl_.total_size = 0;
      cl_.file_refused = false;
      s.block_size = static_cast<uint32_t>(std::min<uint64_t>(block_size_, 0xFFFFFFFFu));
      return;
    }
    cl_.file_count = static_cast<uint32_t>(cl_.files.size());
    cl_.file_index_bits = cl_.file_count > 1 ? bit_length(cl_.file_count - 1) : 0;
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
  uint64_t block_size_ = kDefaultBlockSize;
  CommandLine cl_;
};

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv, std::FILE* err) {
  return Parser(argc, argv, err).run();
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
