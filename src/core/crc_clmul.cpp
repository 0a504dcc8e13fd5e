// Carry-less-multiplication folding for the CRC-16: the same polynomial arithmetic
// as crc16_update, done 16 or 32 bytes per instruction where the CPU has PCLMULQDQ
// (and VPCLMULQDQ). No table: the only constants are four powers x^k mod P.
//
// A 128-bit block X = H*x^64 + L of the message, moved s bits further from the end
// of the message, becomes X*x^s = H*x^(s+64) + L*x^s, which is congruent mod P to
// clmul(H, x^(s+64) mod P) ^ clmul(L, x^s mod P): two products of at most 79 bits.
// Folding every block onto the next this way leaves one 128-bit value congruent to
// the message; its CRC (16 big-endian bytes through the bytewise kernel) is the
// message's CRC. A length that is not a multiple of 16 is padded with zeros in front.
#include "core/crc_kernel.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVEL_CRC_CLMUL 1
#endif

namespace korvel::detail {

#ifdef KORVEL_CRC_CLMUL
namespace {

// x^n mod P, using x^16 = x^2 + x + 1 (mod P).
constexpr std::uint64_t xpow_mod(unsigned n) {
    std::uint32_t r = 1;
    for (unsigned k = 0; k < n; ++k) {
        r <<= 1;
        if ((r & 0x10000u) != 0) {
            r ^= 0x10007u;
        }
    }
    return r;
}

// Evaluated by the compiler: a thousand-step loop must never run per call.
template <unsigned N>
constexpr std::uint64_t kXPowMod = xpow_mod(N);

#define KORVEL_TARGET_CLMUL __attribute__((target("pclmul,ssse3")))
#define KORVEL_TARGET_VCLMUL __attribute__((target("pclmul,ssse3,avx2,vpclmulqdq")))

// Multiplier pair for moving a block S bits on: low lane x^S, high lane x^(S+64).
template <unsigned S>
KORVEL_TARGET_CLMUL inline __m128i fold_constants() {
    return _mm_set_epi64x(static_cast<long long>(kXPowMod<S + 64>), static_cast<long long>(kXPowMod<S>));
}

KORVEL_TARGET_CLMUL inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// 16 message bytes as a polynomial: the first byte holds the highest coefficients.
KORVEL_TARGET_CLMUL inline __m128i load_block(const std::uint8_t* p) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// The running CRC enters by XOR into the first two message bytes.
KORVEL_TARGET_CLMUL inline __m128i crc_into_block(std::uint16_t crc) {
    return _mm_set_epi64x(static_cast<long long>(static_cast<std::uint64_t>(crc) << 48), 0);
}

// The first block: the n % 16 bytes in front of the last whole blocks, padded in front
// with zeros (which leave a CRC that starts from 0 unchanged), or the first whole
// block, with the running CRC in the message's first two bytes. The bytes are picked
// out of one 16-byte load by shuffles, not stored and reloaded, which would stall.
// Precondition: n >= 32.
KORVEL_TARGET_CLMUL inline __m128i first_block(std::uint16_t crc, const std::uint8_t*& p, std::size_t& n) {
    if (n % 16 == 1) {
        crc = crc16_byte(crc, *p);  // one byte in front cannot hold both CRC bytes
        ++p;
        --n;
    }
    const std::size_t h = n % 16;
    if (h == 0) {
        const __m128i block = _mm_xor_si128(load_block(p), crc_into_block(crc));
        p += 16;
        n -= 16;
        return block;
    }
    const __m128i iota = _mm_set_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // Result byte j (j = 0 least significant) is p[h - 1 - j]; a negative index gives 0.
    const __m128i take = _mm_sub_epi8(_mm_set1_epi8(static_cast<char>(h - 1)), iota);
    // CRC low byte to result byte h - 2, high byte to h - 1 (message bytes 1 and 0).
    const __m128i place = _mm_sub_epi8(iota, _mm_set1_epi8(static_cast<char>(h - 2)));
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i block = _mm_xor_si128(_mm_shuffle_epi8(raw, take), _mm_shuffle_epi8(_mm_cvtsi32_si128(crc), place));
    p += h;
    n -= h;
    return block;
}

// Folds the remaining whole blocks onto acc one by one and reduces it: its CRC from 0
// (the 16 bytes through the bytewise kernel) is the message's CRC.
KORVEL_TARGET_CLMUL std::uint16_t finish(__m128i acc, const std::uint8_t* p, std::size_t n) {
    const __m128i k128 = fold_constants<128>();
    while (n >= 16) {
        acc = _mm_xor_si128(fold(acc, k128), load_block(p));
        p += 16;
        n -= 16;
    }
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    alignas(16) std::uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi8(acc, reverse));
    return crc16_update(0, bytes, 16);
}

// Four streams of blocks, stream j holding blocks j, j+4, ...: folds the remaining
// 64-byte rounds onto them, joins them and finishes.
KORVEL_TARGET_CLMUL std::uint16_t finish_streams(__m128i a0, __m128i a1, __m128i a2, __m128i a3, const std::uint8_t* p,
                                                 std::size_t n) {
    const __m128i k512 = fold_constants<512>();
    while (n >= 64) {
        a0 = _mm_xor_si128(fold(a0, k512), load_block(p));
        a1 = _mm_xor_si128(fold(a1, k512), load_block(p + 16));
        a2 = _mm_xor_si128(fold(a2, k512), load_block(p + 32));
        a3 = _mm_xor_si128(fold(a3, k512), load_block(p + 48));
        p += 64;
        n -= 64;
    }
    const __m128i k256 = fold_constants<256>();
    const __m128i b0 = _mm_xor_si128(fold(a0, k256), a2);
    const __m128i b1 = _mm_xor_si128(fold(a1, k256), a3);
    return finish(_mm_xor_si128(fold(b0, fold_constants<128>()), b1), p, n);
}

// Everything after the first block, 16 bytes at a time; n is a multiple of 16, n >= 16.
KORVEL_TARGET_CLMUL std::uint16_t after_first_block(__m128i first, const std::uint8_t* p, std::size_t n) {
    const __m128i second = load_block(p);
    if (n < 48) {
        return finish(_mm_xor_si128(fold(first, fold_constants<128>()), second), p + 16, n - 16);
    }
    // Four independent streams of blocks hide the multiplier's latency.
    return finish_streams(first, second, load_block(p + 16), load_block(p + 32), p + 48, n - 48);
}

// The same on 32 bytes, two blocks side by side.
KORVEL_TARGET_VCLMUL inline __m256i load_block2(const std::uint8_t* p) {
    const __m256i reverse = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6,
                                            7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), reverse);
}

KORVEL_TARGET_VCLMUL inline __m256i fold2(__m256i x, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11));
}

template <unsigned S>
KORVEL_TARGET_VCLMUL inline __m256i fold_constants2() {
    return _mm256_broadcastsi128_si256(fold_constants<S>());
}

}  // namespace

KORVEL_TARGET_CLMUL std::uint16_t crc16_update_clmul128(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    if (n < 32) {
        return crc16_update(crc, p, n);
    }
    const __m128i first = first_block(crc, p, n);
    return after_first_block(first, p, n);
}

KORVEL_TARGET_VCLMUL std::uint16_t crc16_update_clmul256(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    if (n < 32) {
        return crc16_update(crc, p, n);
    }
    const __m128i first = first_block(crc, p, n);
    if (n < 112) {
        return after_first_block(first, p, n);
    }
    // Four 32-byte accumulators, each lane its own stream of blocks: eight streams.
    __m256i a0 = _mm256_set_m128i(load_block(p), first);
    __m256i a1 = load_block2(p + 16);
    __m256i a2 = load_block2(p + 48);
    __m256i a3 = load_block2(p + 80);
    p += 112;
    n -= 112;
    const __m256i k1024 = fold_constants2<1024>();
    while (n >= 128) {
        a0 = _mm256_xor_si256(fold2(a0, k1024), load_block2(p));
        a1 = _mm256_xor_si256(fold2(a1, k1024), load_block2(p + 32));
        a2 = _mm256_xor_si256(fold2(a2, k1024), load_block2(p + 64));
        a3 = _mm256_xor_si256(fold2(a3, k1024), load_block2(p + 96));
        p += 128;
        n -= 128;
    }
    // Eight streams 1024 bits apart become the four 512 bits apart of the 16-byte code:
    // lane l of a0 * x^512 + a2 is stream l of the four, lane l of a1 * x^512 + a3 stream 2 + l.
    const __m256i k512 = fold_constants2<512>();
    const __m256i b0 = _mm256_xor_si256(fold2(a0, k512), a2);
    const __m256i b1 = _mm256_xor_si256(fold2(a1, k512), a3);
    const __m128i s0 = _mm256_castsi256_si128(b0);
    const __m128i s1 = _mm256_extracti128_si256(b0, 1);
    const __m128i s2 = _mm256_castsi256_si128(b1);
    const __m128i s3 = _mm256_extracti128_si256(b1, 1);
    // The rest is SSE code: leaving the upper halves dirty would stall every instruction in it.
    _mm256_zeroupper();
    return finish_streams(s0, s1, s2, s3, p, n);
}

bool crc16_clmul128_supported() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

bool crc16_clmul256_supported() {
    return crc16_clmul128_supported() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

std::uint16_t crc16_fast(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    // Short packets, the common case on the wire, never pay for the dispatch.
    if (n >= 32) {
        if (crc16_clmul256_supported()) {
            return crc16_update_clmul256(crc, p, n);
        }
        if (crc16_clmul128_supported()) {
            return crc16_update_clmul128(crc, p, n);
        }
    }
    return crc16_update(crc, p, n);
}

#else

std::uint16_t crc16_fast(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    return crc16_update(crc, p, n);
}

#endif

}  // namespace korvel::detail
