// The x86 call/jump filter.
#pragma once

#include <cstdint>

#include "format/block_records.h"

namespace qep {

// Chooses filter_mode and the markers and rewrites the piece in place.
// p0: the piece's offset within its file.
void filter_calls(FileInfo& info, uint8_t* piece, uint32_t n, uint32_t p0, uint32_t file_size);

// Undoes filter_calls in place; a piece with filter_mode 0 is left as it is.
void unfilter_calls(const FileInfo& info, uint8_t* piece, uint32_t n, uint32_t p0);

}  // namespace qep
