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

// Undoes filter_calls in place exactly as unfilter_calls does, and tells
// whether the piece is one filter_calls could have stored: run again on the
// restored bytes (the piece at p0 in a file of file_size bytes), it must
// choose info's filter_mode and markers and give back the decoded bytes. False
// means the archive is damaged (the filter fields lie outside the block check);
// the piece is restored all the same. A stored mode 0 is checked too (the
// filter must then leave the piece alone), so call this only for pieces of
// files the creation run filtered; any other piece must simply have mode 0.
// Reads the piece twice and needs no memory beyond 34816 bytes of tables on
// the stack, as filter_calls does.
bool unfilter_calls_checked(const FileInfo& info, uint8_t* piece, uint32_t n, uint32_t p0,
                            uint32_t file_size);

}  // namespace qep
