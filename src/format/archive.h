// Archive layout: magic, archive header, file table and the block check value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "app/settings.h"
#include "format/bitstream.h"
#include "format/file_entry.h"

namespace qep {

inline constexpr char kMagic[3] = {'Q', 'E', 'P'};

// Writes the 3-byte archive header (14 bits of block size / 2048, then the
// flags that extraction needs), ending with finish().
void write_archive_header(BitWriter& bits, const Settings& settings);

// Reads the archive header and reset()s: sets settings.block_size and the
// carried settings. A size above 16 MiB is left for the caller to reject.
void read_archive_header(BitReader& bits, Settings& settings);

// Name bytes, 0, size, time 1, time 2 per entry; then one 0 byte.
void write_file_table(OutputBuffer& out, const FileTable& files);

// Reads the table until its closing 0 byte. Fails when the input ends inside
// it. Prints "\n%6u bytes: %s" per entry to `listing` when not null.
bool read_file_table(ByteSource& in, FileTable& files, uint64_t& total_size, std::FILE* listing);

// CRC-32 (reflected 0xEDB88320) of a block's bytes; 1 for an empty block.
uint32_t block_check_value(const uint8_t* data, size_t n);

}  // namespace qep
