#include "format/archive.h"

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "format/crc32.h"

namespace qep {

namespace {

inline TriState carried(uint32_t bit) { return bit != 0 ? TriState::on : TriState::automatic; }

// Reads a little-endian u32 a byte at a time from the archive.
inline uint32_t get_u32(ByteSource& in) {
  uint32_t v = in.get();
  v |= static_cast<uint32_t>(in.get()) << 8;
  v |= static_cast<uint32_t>(in.get()) << 16;
  v |= static_cast<uint32_t>(in.get()) << 24;
  return v;
}

}  // namespace

void write_archive_header(BitWriter& bits, const Settings& s) {
  // The size field is 14 bits of 2048-byte units; anything else would spill
  // into the flags that follow.
  if (s.block_size % kBlockGranule != 0 || s.block_size > kMaxBlockSize)
    throw std::invalid_argument("block size not representable in the archive header");
  const bool with_prep = !s.skip_preprocessing;
  bits.put_bits(s.block_size / kBlockGranule, 14);
  bits.put_bits(s.skip_preprocessing ? 1 : 0, 1);
  if (with_prep) {
    bits.put_bits(s.analysis == TriState::on ? 1 : 0, 1);
    bits.put_bits(s.subblock_table == TriState::on ? 1 : 0, 1);
  }
  bits.put_bits(s.skip_sort ? 1 : 0, 1);
  if (!s.skip_sort) bits.put_bits(s.reverse_order ? 1 : 0, 1);
  bits.put_bits(s.skip_coding ? 1 : 0, 1);
  if (with_prep) {
    bits.put_bits(s.call_filter != TriState::off ? 1 : 0, 1);
    bits.put_bits(s.analysis_xl != TriState::off ? 1 : 0, 1);
  }
  bits.finish();
}

void read_archive_header(BitReader& bits, Settings& s) {
  s.block_size = bits.get_bits(14) * kBlockGranule;
  s.skip_preprocessing = bits.get_bits(1) != 0;
  const bool with_prep = !s.skip_preprocessing;
  if (with_prep) {
    s.analysis = carried(bits.get_bits(1));
    s.subblock_table = carried(bits.get_bits(1));
  }
  s.skip_sort = bits.get_bits(1) != 0;
  if (!s.skip_sort) s.reverse_order = bits.get_bits(1) != 0;
  s.skip_coding = bits.get_bits(1) != 0;
  if (with_prep) {
    s.call_filter = carried(bits.get_bits(1));
    s.analysis_xl = carried(bits.get_bits(1));
  }
  bits.reset();
}

void write_file_table(OutputBuffer& out, const FileTable& files) {
  for (const FileEntry& e : files) {
    // An empty name would read back as the end of the table.
    if (e.name.empty()) throw std::invalid_argument("empty name in the file table");
    for (char ch : e.name) out.put(static_cast<uint8_t>(ch));
    out.put(0);
    out.put_u32(e.size);
    out.put_u32(e.time1);
    out.put_u32(e.time2);
  }
  out.put(0);
}

bool read_file_table(ByteSource& in, FileTable& files, uint64_t& total_size, std::FILE* listing) {
  files.clear();
  total_size = 0;
  try {
    std::string name;
    for (;;) {
      uint8_t byte = in.get();
      if (in.at_end()) return false;
      if (byte == 0) return true;
      name.clear();
      // Past the end every byte reads as 255, so only that value needs the check.
      do {
        name.push_back(static_cast<char>(byte));
        byte = in.get();
        if (byte == 255 && in.at_end()) return false;
      } while (byte != 0);
      FileEntry& e = files.emplace_back();
      e.name = std::move(name);
      e.size = get_u32(in);
      e.time1 = get_u32(in);
      e.time2 = get_u32(in);
      if (in.at_end()) return false;
      e.remaining = e.size;
      e.state = kNotFiltered;
      total_size += e.size;
      if (listing != nullptr)
        std::fprintf(listing, "\n%6u bytes: %s", static_cast<unsigned>(e.size), e.name.c_str());
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
}

uint32_t block_check_value(const uint8_t* data, size_t n) {
  if (n == 0) return 1;
  return ~crc32_update(0xFFFFFFFFu, data, n);
}

}  // namespace qep
