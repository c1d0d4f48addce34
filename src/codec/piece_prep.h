// Piece preparation: which files go through the x86 filter, and the analysis
// and filter run on every piece as it enters a block.
#pragma once

#include <cstdint>

#include "format/block_records.h"
#include "format/file_entry.h"

namespace qep {

// Which files are filter candidates.
enum class FilterChoice : uint8_t { automatic, every_file, no_file };

struct PrepOptions {
  bool skip = false;      // no analysis, no filter, no fields
  bool analyse = false;   // content analysis of every piece
  bool filter = false;    // candidates go through the call/jump filter
  FilterChoice choice = FilterChoice::automatic;
};

// A file's first piece decides: `automatic` takes files of 512 bytes or more
// that start like an x86 executable ("MZ", "ZM", or "ELF" from byte 1).
bool is_filter_candidate(FilterChoice choice, const uint8_t* first_piece, uint32_t n);

// Sets up the piece's FileInfo and runs the analysis and the forward filter
// as the options ask; the piece keeps its length. file.state is minus the
// piece's offset in its file, or kNotFiltered for a file that is not a candidate.
void prepare_piece(const PrepOptions& options, uint8_t* piece, uint32_t n, FileInfo& info,
                   const FileEntry& file, uint32_t file_index);

}  // namespace qep
