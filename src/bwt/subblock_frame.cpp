#include "bwt/subblock_frame.h"

#include "bwt/unsort.h"
#include "entropy/counts.h"
#include "entropy/distance_coding.h"
#include "entropy/distance_transform.h"
#include "format/byte_counts.h"

namespace qep {

namespace {

bool counts_add_up(const uint32_t counts[256], uint32_t n) {
  uint64_t sum = 0;
  for (int b = 0; b < 256; ++b) sum += counts[b];
  return sum == n;
}

// The highest verbosity traces every sub-block as it is coded or decoded.
void trace(const Settings& s, std::FILE* diag, const char* what, const BlockInfo& info) {
  if (s.verbosity > 5 && diag != nullptr) {
    std::fprintf(diag, "\n%s %lu at %lu", what, static_cast<unsigned long>(info.length),
                 static_cast<unsigned long>(info.offset));
  }
}

}  // namespace

void encode_sub_block(SubBlockEncoder& enc, const BlockInfo& info) {
  const Settings& s = enc.settings;
  const uint32_t n = info.length;
  uint8_t* data = enc.block_buffer + info.offset;
  trace(s, enc.diag, "EncodeBlock", info);
  bool stored = false;
  bool have_counts = false;
  SortResult sorted;
  if (!s.skip_sort) {
    if (n == 0 || (n <= 15 && !s.ignore_checks)) {
      stored = true;
    } else {
      sorted = block_sort(data, n, info.forward != 0, s.ignore_checks, enc.sort_area);
      stored = sorted.refused;
      have_counts = !sorted.refused;
    }
    if (stored) {
      if (s.verbosity > 2 && enc.diag != nullptr) std::fprintf(enc.diag, "\nCan't compress block");
      enc.bits.put_bits(1, 1);
    } else {
      enc.bits.put_bits(0, 1);
      enc.bits.put_bits(sorted.primary_index, bit_length(n));
    }
    enc.bits.finish();
  }
  if (stored || s.skip_coding) {
    enc.out.write_direct(data, n);
    return;
  }
  enc.coder.start();
  if (!have_counts) count_byte_values(data, n, sorted.counts);
  encode_counts(enc.coder, sorted.counts);
  if (n > 0) {
    // A zero word, then the distance slots, in memory the sort no longer needs.
    enc.work[0] = 0;
    DistanceArray da;
    da.slots = enc.work + 257;
    distance_transform(data, n, da);
    encode_distances(enc.coder, enc.models, data, da, sorted.counts, n);
  }
  enc.coder.flush();
}

SubBlockResult decode_sub_block(SubBlockDecoder& dec, const BlockInfo& info) {
  const Settings& s = dec.settings;
  const uint32_t n = info.length;
  uint8_t* data = dec.block_buffer + info.offset;
  trace(s, dec.diag, "DecodeBlock", info);
  bool stored = false;
  uint32_t primary = 0;
  if (!s.skip_sort) {
    stored = dec.bits.get_bits(1) != 0;
    if (!stored) primary = dec.bits.get_bits(bit_length(n));
  }
  if (dec.in.at_end()) return SubBlockResult::input_ended;
  dec.bits.reset();

  uint32_t counts[256];
  uint8_t* last_column = reinterpret_cast<uint8_t*>(dec.vector);
  if (!stored && !s.skip_coding) {
    dec.coder.start();
    decode_counts(dec.coder, n, counts);
    if (!counts_add_up(counts, n)) return SubBlockResult::corrupt;
    if (n > 0) decode_distances(dec.coder, dec.models, counts, n, s.skip_sort ? data : last_column);
  }
  if (s.skip_sort || stored) {
    if ((stored || s.skip_coding) && dec.in.read(data, n) != n) return SubBlockResult::input_ended;
    return SubBlockResult::ok;
  }
  if (s.skip_coding) {
    if (dec.in.read(last_column, n) != n) return SubBlockResult::input_ended;
    count_byte_values(last_column, n, counts);
  }
  if (primary >= n) return SubBlockResult::corrupt;
  if (!unsort(dec.vector, counts, primary, info.forward != 0, n, data)) {
    return SubBlockResult::corrupt;
  }
  return SubBlockResult::ok;
}

}  // namespace qep
