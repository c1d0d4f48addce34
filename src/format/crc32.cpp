#include "format/crc32.h"

#include <array>

#include "format/vector_support.h"

namespace qep {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr int kSlices = 16;

using CrcTables = std::array<std::array<uint32_t, 256>, kSlices>;

// Table k maps a byte to its CRC contribution when k further zero bytes
// follow it, so 16 input bytes are folded in with 16 independent look-ups.
constexpr CrcTables make_tables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ ((c & 1u) ? kPolynomial : 0u);
    t[0][i] = c;
  }
  for (int k = 1; k < kSlices; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr CrcTables kTables = make_tables();

// Compilers turn this into a single load on little-endian machines.
inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

#if defined(QEP_WIDE_VECTORS)
// x^k mod P, bit-reflected (bit 31 stands for x^0), shifted left by one: a
// carry-less product of reflected operands comes out one place low.
constexpr uint64_t folding_constant(uint32_t k) {
  uint32_t r = 0x80000000u;  // x^0
  for (uint32_t i = 0; i < k; ++i) r = (r >> 1) ^ ((r & 1u) ? kPolynomial : 0u);
  return uint64_t{r} << 1;
}

// floor(x^64 / P), bit-reflected over its 33 bits.
constexpr uint64_t barrett_quotient() {
  constexpr uint64_t p = 0x104C11DB7u;  // P, not reflected
  uint64_t rest_hi = 1;                  // x^64 = rest_hi * x^64 + rest_lo
  uint64_t rest_lo = 0;
  uint64_t q = 0;
  for (int s = 32; s >= 0; --s) {
    // The bit of x^(32 + s) in the remaining dividend.
    const uint64_t bit = (32 + s) >= 64 ? (rest_hi >> (32 + s - 64)) & 1 : (rest_lo >> (32 + s)) & 1;
    if (bit != 0) {
      q |= uint64_t{1} << s;
      rest_lo ^= p << s;
      if (s + 32 >= 64) rest_hi ^= p >> (64 - s);
    }
  }
  uint64_t reflected = 0;
  for (int i = 0; i < 33; ++i) reflected |= ((q >> i) & 1) << (32 - i);
  return reflected;
}

constexpr uint64_t kFold512Low = folding_constant(4 * 128 + 32);
constexpr uint64_t kFold512High = folding_constant(4 * 128 - 32);
constexpr uint64_t kFold128Low = folding_constant(128 + 32);
constexpr uint64_t kFold128High = folding_constant(128 - 32);
constexpr uint64_t kFold64 = folding_constant(64);
constexpr uint64_t kBarrettQuotient = barrett_quotient();
constexpr uint64_t kReflectedPolynomial = (uint64_t{kPolynomial} << 1) | 1;  // with x^32

// x's low half times k's low, its high half times k's high, onto next.
[[gnu::target("pclmul")]] inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The register over n bytes (n >= 64, a multiple of 16) by carry-less
// multiplication: four 128-bit lanes, each multiplied forward by x^512 (its
// two halves by their own constants) onto the next 64 bytes; then the lanes
// fold into one, that one to 64 bits, and a Barrett reduction leaves the
// 32-bit remainder.
[[gnu::target("pclmul")]] uint32_t crc32_carryless(uint32_t crc, const uint8_t* data, size_t n) {
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const __m128i by512 = _mm_set_epi64x(static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low));
  const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));
  __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load(data + 16);
  __m128i x2 = load(data + 32);
  __m128i x3 = load(data + 48);
  data += 64;
  n -= 64;
  for (; n >= 64; data += 64, n -= 64) {
    x0 = fold(x0, by512, load(data));
    x1 = fold(x1, by512, load(data + 16));
    x2 = fold(x2, by512, load(data + 32));
    x3 = fold(x3, by512, load(data + 48));
  }
  x0 = fold(x0, by128, x1);
  x0 = fold(x0, by128, x2);
  x0 = fold(x0, by128, x3);
  for (; n >= 16; data += 16, n -= 16) x0 = fold(x0, by128, load(data));

  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  // 128 bits to 96: the low half forward by x^96.
  __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x0, by128, 0x10), _mm_srli_si128(x0, 8));
  // 96 bits to 64: the low 32 forward by x^64.
  const __m128i by64 = _mm_set_epi64x(0, static_cast<long long>(kFold64));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), by64, 0x00), _mm_srli_si128(x, 4));
  // Barrett: the quotient by x^64 / P, then that times P taken off.
  const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kBarrettQuotient),
                                         static_cast<long long>(kReflectedPolynomial));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(x, t), 4)));
}
#endif

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t n) {
#if defined(QEP_WIDE_VECTORS)
  if (n >= 64 && carryless_multiply_available()) {
    const size_t whole = n & ~size_t{15};
    crc = crc32_carryless(crc, data, whole);
    data += whole;
    n -= whole;
  }
#endif
  const auto& t = kTables;
  while (n >= 16) {
    uint32_t a = load_le32(data) ^ crc;
    uint32_t b = load_le32(data + 4);
    uint32_t c = load_le32(data + 8);
    uint32_t d = load_le32(data + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    data += 16;
    n -= 16;
  }
  while (n-- != 0) crc = t[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace qep
