// Piece preparation and the x86 call/jump filter.
#pragma once

#include <cstdint>

#include "app/settings.h"
#include "format/block_records.h"
#include "format/file_entry.h"

namespace qep {

// Sets up the piece's FileInfo, runs the analysis and the forward filter as the
// settings ask. `n` comes back unchanged (no preparation changes a length).
void prepare_piece(const Settings& settings, uint8_t* piece, uint32_t& n, FileInfo& info,
                   const FileEntry& file, uint32_t file_index);

// Chooses filter_mode and the markers and rewrites the piece in place.
// p0: the piece's offset within its file.
void filter_calls(FileInfo& info, uint8_t* piece, uint32_t n, uint32_t p0, uint32_t file_size);

// Undoes filter_calls in place; a piece with filter_mode 0 is left as it is.
void unfilter_calls(const FileInfo& info, uint8_t* piece, uint32_t n, uint32_t p0);

}  // namespace qep
