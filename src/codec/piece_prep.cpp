/*
 * Sets a piece's record to neutral values, then lets the analysis and after it the call filter
 * work on the piece as the options allow.
 */
#include "codec/piece_prep.h"

#include "prep/analysis.h"
#include "prep/x86_filter.h"

namespace qep {

bool is_filter_candidate(FilterChoice choice, const uint8_t* piece, uint32_t n) {
  if (choice == FilterChoice::every_file) return true;
  // The length test comes before the signature bytes are read, keeping those reads in range.
  if (choice == FilterChoice::no_file || n < 512) return false;
  return (piece[0] == 'M' && piece[1] == 'Z') || (piece[0] == 'Z' && piece[1] == 'M') ||
         (piece[1] == 'E' && piece[2] == 'L' && piece[3] == 'F');
}

void prepare_piece(const PrepOptions& options, uint8_t* piece, uint32_t n, FileInfo& info,
                   const FileEntry& file, uint32_t file_index) {
  info.length = n;
  info.buffered_length = n;
  info.file_index = file_index;
  info.filter_mode = 0;
  info.call_marker = 7;
  info.jump_marker = 7;
  info.fixed_lines = 0;
  if (options.skip) return;
  if (options.analyse) analyse_piece(piece, n, info);
  if (file.state != kNotFiltered && options.filter) {
    // Negated in 64 bits, so even the lowest 32-bit state cannot overflow; a state of -4096 gives
    // position 4096.
    const auto p0 = static_cast<uint32_t>(-int64_t{file.state});
    filter_calls(info, piece, n, p0, file.size);
  }
}

}  // namespace qep
