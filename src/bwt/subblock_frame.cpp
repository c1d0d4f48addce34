/*
 * Takes a sub-block into the archive by sorting, distance transform and coding, and back by
 * decoding and inverse sort. PreparedSubBlock and DecodedSubBlock carry the results from step to
 * step. The buffer that was sorted must reach the next two steps unchanged, since it then holds
 * the bytes to be coded. With skip_sort neither the stored bit nor the primary index is written,
 * so a reader needs the same options as the writer.
 */
#include "bwt/subblock_frame.h"

#include "bwt/unsort.h"
#include "entropy/counts.h"
#include "entropy/distance_coding.h"
#include "format/byte_counts.h"

namespace qep {

namespace {

bool counts_add_up(const uint32_t counts[256], uint32_t n) {
  // Summed in 64 bits: counts of 2^31, 2^31 and n would wrap to n in 32 bits and pass.
  uint64_t sum = 0;
  for (int b = 0; b < 256; ++b) sum += counts[b];
  return sum == n;
}

// The highest verbosity traces every sub-block as it is coded or decoded.
void trace(const FrameOptions& o, const char* what, const BlockInfo& info) {
  if (o.verbosity > 5 && o.diag != nullptr) {
    std::fprintf(o.diag, "\n%s %lu at %lu", what, static_cast<unsigned long>(info.length),
                 static_cast<unsigned long>(info.offset));
  }
}

bool range_coded(const FrameOptions& o, const PreparedSubBlock& sub) {
  return !sub.stored && !o.skip_coding;
}

}  // namespace

Result sort_sub_block(const FrameOptions& o, uint8_t* data, const BlockInfo& info,
                      const SortArea& area, PreparedSubBlock& out) {
  const uint32_t n = info.length;
  out.stored = false;
  out.primary_index = 0;
  bool have_counts = false;
  if (!o.skip_sort) {
    // block_sort needs at least one byte, so an empty sub-block is stored even with ignore_checks;
    // one of 10 bytes is sorted only with it.
    if (n == 0 || (n <= 15 && !o.ignore_checks)) {
      out.stored = true;
    } else {
      const SortResult sorted = block_sort(data, n, info.forward != 0, o.ignore_checks, area);
      if (sorted.area_too_small) return Result::failure(Status::internal, kSortAreaTooSmall);
      out.stored = sorted.refused;
      if (!sorted.refused) {
        out.primary_index = sorted.primary_index;
        for (int b = 0; b < 256; ++b) out.counts[b] = sorted.counts[b];
        have_counts = true;
      }
    }
  }
  // Reached without counts when the sort was skipped; a stored sub-block needs none, as its
  // payload is raw.
  if (!have_counts && range_coded(o, out)) count_byte_values(data, n, out.counts);
  return Result::success();
}

void transform_sub_block(const FrameOptions& o, const uint8_t* data, const BlockInfo& info,
                         uint32_t* slots, PreparedSubBlock& sub) {
  sub.distances.slots = slots;
  if (range_coded(o, sub) && info.length > 0) distance_transform(data, info.length, sub.distances);
}

void write_sub_block(SubBlockWriter& w, const FrameOptions& o, const uint8_t* data,
                     const BlockInfo& info, const PreparedSubBlock& sub) {
  const uint32_t n = info.length;
  trace(o, "EncodeBlock", info);
  if (!o.skip_sort) {
    if (sub.stored) {
      if (o.verbosity > 2 && o.diag != nullptr) std::fprintf(o.diag, "\nCan't compress block");
      w.bits.put_bits(1, 1);
    } else {
      w.bits.put_bits(0, 1);
      // The width follows from n, not from the index, so that the reader can work it out from
      // info.length alone.
      w.bits.put_bits(sub.primary_index, bit_length(n));
    }
    w.bits.finish();
  }
  if (!range_coded(o, sub)) {
    w.out.write_direct(data, n);
    return;
  }
  w.coder.start();
  encode_counts(w.coder, sub.counts);
  if (n > 0) encode_distances(w.coder, w.models, data, sub.distances, sub.counts, n);
  w.coder.flush();
}

Result read_sub_block(SubBlockReader& r, const FrameOptions& o, const BlockInfo& info,
                      uint8_t* data, uint8_t* column, DecodedSubBlock& out) {
  const Result ended = Result::failure(Status::input_ended, "sub-block");
  const Result corrupt = Result::failure(Status::corrupt, "sub-block");
  const uint32_t n = info.length;
  trace(o, "DecodeBlock", info);
  bool stored = false;
  out.sorted = false;
  out.primary_index = 0;
  if (!o.skip_sort) {
    stored = r.bits.get_bits(1) != 0;
    if (!stored) out.primary_index = r.bits.get_bits(bit_length(n));
  }
  if (r.in.at_end()) return ended;
  r.bits.reset();

  const bool sorted = !o.skip_sort && !stored;
  if (!stored && !o.skip_coding) {
    r.coder.start();
    decode_counts(r.coder, n, out.counts);
    // Checked before the counts steer decode_distances or the inverse sort.
    if (!counts_add_up(out.counts, n)) return corrupt;
    if (n > 0) decode_distances(r.coder, r.models, out.counts, n, sorted ? column : data);
    // The range decoder reads ahead of the stream's end only with zeros.
    if (r.in.at_end()) return ended;
  } else if (sorted) {
    if (r.in.read(column, n) != n) return ended;
    // A raw column comes without counts in the archive, yet the inverse sort needs them.
    count_byte_values(column, n, out.counts);
  } else {
    if (r.in.read(data, n) != n) return ended;
  }
  if (!sorted) return Result::success();
  // The field can hold values past the last row: 3 bits for n = 5 admit 5 to 7. An empty sub-block
  // marked as sorted fails here too, as 0 >= 0.
  if (out.primary_index >= n) return corrupt;
  out.sorted = true;
  return Result::success();
}

Result restore_sub_block(const DecodedSubBlock& sub, const BlockInfo& info, uint32_t* vector,
                         uint8_t* data) {
  // The decoding stage has already put a plain payload in `data`.
  if (!sub.sorted) return Result::success();
  if (!unsort(vector, sub.counts, sub.primary_index, info.forward != 0, info.length, data)) {
    return Result::failure(Status::corrupt, "sub-block");
  }
  return Result::success();
}

}  // namespace qep
