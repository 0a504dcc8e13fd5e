#pragma once

#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>

namespace korvel::detail {

// CRC-16 with polynomial x^16 + x^2 + x + 1, most significant bit first.
// Multiplying by x^16 modulo the polynomial is multiplying by g = x^2 + x + 1, and
// since g has degree 2, everything reduces with shifts and XORs: no table.
inline std::uint16_t crc16_byte(std::uint16_t crc, std::uint8_t b) {
    const unsigned x = static_cast<unsigned>((crc >> 8) ^ b) & 0xFFu;
    return static_cast<std::uint16_t>(((static_cast<unsigned>(crc) << 8) ^ x ^ (x << 1) ^ (x << 2)) & 0xFFFFu);
}

// Eight bytes per step. With A the next 64 message bits (first byte highest) XOR the
// CRC in its top 16 bits, the new CRC is A * x^16 mod P. Split A into 16-bit parts
// A3..A0; x^16, x^32, x^48, x^64 reduce to g, g^2 = x^4+x^2+1, g^3 = x^6+x^5+x^3+x+1
// and g^4 = x^8+x^4+1, so the product is a sum of a few shifted parts under 24 bits,
// folded once more by g.
inline std::uint16_t crc16_update(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = crc;
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if constexpr (std::endian::native == std::endian::little) {
            w = __builtin_bswap64(w);
        }
        w ^= static_cast<std::uint64_t>(c) << 48;
        const auto a0 = static_cast<std::uint32_t>(w & 0xFFFFu);
        const auto a1 = static_cast<std::uint32_t>((w >> 16) & 0xFFFFu);
        const auto a2 = static_cast<std::uint32_t>((w >> 32) & 0xFFFFu);
        const auto a3 = static_cast<std::uint32_t>(w >> 48);
        std::uint32_t s = (a0 ^ (a0 << 1) ^ (a0 << 2)) ^ (a1 ^ (a1 << 2) ^ (a1 << 4)) ^
                          (a2 ^ (a2 << 1) ^ (a2 << 3) ^ (a2 << 5) ^ (a2 << 6)) ^ (a3 ^ (a3 << 4) ^ (a3 << 8));
        const std::uint32_t h = s >> 16;
        c = (s ^ h ^ (h << 1) ^ (h << 2)) & 0xFFFFu;
        p += 8;
        n -= 8;
    }
    auto r = static_cast<std::uint16_t>(c);
    for (std::size_t i = 0; i < n; ++i) {
        r = crc16_byte(r, p[i]);
    }
    return r;
}

// The fastest kernel this CPU offers (carry-less-multiply folding on x86 for buffers
// of 32 bytes or more, crc16_update otherwise); always the same result as crc16_update.
std::uint16_t crc16_fast(std::uint16_t crc, const std::uint8_t* p, std::size_t n);

#if defined(__x86_64__) || defined(__i386__)
// The folding kernels themselves, for tests; call only when supported.
bool crc16_clmul128_supported();
bool crc16_clmul256_supported();
std::uint16_t crc16_update_clmul128(std::uint16_t crc, const std::uint8_t* p, std::size_t n);
std::uint16_t crc16_update_clmul256(std::uint16_t crc, const std::uint8_t* p, std::size_t n);
#endif

}  // namespace korvel::detail
