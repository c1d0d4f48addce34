// CRC-32 with the reflected polynomial 0xEDB88320 (the IEEE 802.3 / zlib one).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qep {

// Continues a CRC over n more bytes. `crc` is the running register: start it
// at 0xFFFFFFFF and complement the final value.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t n);

}  // namespace qep
