// Archive layout: magic, archive header, file table and the block check value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/bitstream.h"
#include "format/file_entry.h"
#include "format/params.h"
#include "qep/result.h"

namespace qep {

inline constexpr char kMagic[3] = {'Q', 'E', 'P'};

// Writes the 3-byte archive header (14 bits of block size / 2048, then the
// flags that extraction needs), ending with finish(). `internal` when the
// block size cannot be represented (a caller's bug); nothing is written then.
Result write_archive_header(BitWriter& bits, const ArchiveParams& params);

// Reads the archive header and reset()s. A size above 16 MiB is left for the
// caller to reject; flags the header leaves out come back false.
ArchiveParams read_archive_header(BitReader& bits);

// Name bytes, 0, size, time 1, time 2 per entry; then one 0 byte. `internal`
// for an empty name (it would read back as the table's end).
Result write_file_table(OutputBuffer& out, const FileTable& files);

// Reads the table until its closing 0 byte into `files` (cleared first) and
// sums the sizes. `input_ended` when the input ends inside it (the entries
// read whole so far stay in `files`), `out_of_memory` when a name cannot be held.
Result read_file_table(ByteSource& in, FileTable& files, uint64_t& total_size);

// CRC-32 (reflected 0xEDB88320) of a block's bytes; 1 for an empty block.
uint32_t block_check_value(const uint8_t* data, size_t n);

}  // namespace qep
