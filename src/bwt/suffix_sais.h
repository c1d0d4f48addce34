// Linear-time suffix sorting by induced copying (SA-IS): the worst-case path
// of the block sort, taken when long repeats make comparison sorting slow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qep {

// Words of scratch that suffix_sort_sais needs for n bytes.
inline size_t sais_scratch_words(uint32_t n) { return n / 2 + 512; }

// Writes the suffix array of text[0..n) (1 <= n <= 2^30) into sa[0..n): the
// start positions of all suffixes in increasing order, a suffix that is a
// proper prefix of another sorting first. `scratch` holds at least
// sais_scratch_words(n) words and may not overlap `text` or `sa`; `text` is
// only read. Returns false, having done nothing, when the scratch is short.
bool suffix_sort_sais(const uint8_t* text, uint32_t n, uint32_t* sa, uint32_t* scratch,
                      size_t scratch_words);

// The same sort, leaving only the last column: out[r] is the byte before the
// suffix of row r (the last byte of text for the row of suffix 0, which goes
// to *primary). Cheaper than the suffix array and a pass over it.
bool last_column_sais(const uint8_t* text, uint32_t n, uint32_t* out, uint32_t* scratch,
                      size_t scratch_words, uint32_t* primary);

}  // namespace qep
