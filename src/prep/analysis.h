// Content analysis of a file piece: marks text whose lines have nearly even length.
#pragma once

#include <cstdint>

#include "format/block_records.h"

namespace qep {

// Sets info.fixed_lines when the piece passes the tests; never clears it,
// never changes the piece and never reads past its n bytes.
void analyse_piece(const uint8_t* piece, uint32_t n, FileInfo& info);

}  // namespace qep
