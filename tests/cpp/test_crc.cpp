#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec_test_support.hpp"
#include "core/crc_kernel.hpp"
#include "korvel/core/crc.hpp"

namespace korvel {
namespace {

using test::hex;

// The textbook shift register: one message bit at a time, most significant first,
// polynomial 0x0007. Independent of the byte and word formulations under test.
std::uint16_t bitwise_crc(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = ((crc >> 15) & 1u) != ((p[i] >> bit) & 1u);
            crc = static_cast<std::uint16_t>(crc << 1);
            if (top) {
                crc ^= 0x0007;
            }
        }
    }
    return crc;
}

std::uint16_t bitwise_crc(const ByteBuffer& data) {
    return bitwise_crc(0, data.data(), data.size());
}

ByteBuffer ascii(const std::string& s) {
    return ByteBuffer(s.begin(), s.end());
}

struct KnownCrc {
    std::string name;
    ByteBuffer data;
    std::uint16_t crc;
};

class CrcKnownAnswer : public ::testing::TestWithParam<KnownCrc> {};

TEST_P(CrcKnownAnswer, CalculatesCrc) {
    EXPECT_EQ(calculate_crc(GetParam().data), GetParam().crc);
}

TEST_P(CrcKnownAnswer, OracleAgrees) {
    // Guards the oracle itself against the published values.
    EXPECT_EQ(bitwise_crc(GetParam().data), GetParam().crc);
}

INSTANTIATE_TEST_SUITE_P(
    Crc, CrcKnownAnswer,
    ::testing::Values(KnownCrc{"Empty", {}, 0x0000}, KnownCrc{"AsciiDigits1To9", ascii("123456789"), 0xEF6F},
                      KnownCrc{"AsciiAbc", ascii("abc"), 0x28DB}, KnownCrc{"SingleFF", hex("FF"), 0x02FD},
                      KnownCrc{"SingleFE", hex("FE"), 0x02FA},
                      // Bodies of frames whose bytes are known: CRC low byte first in the frame.
                      KnownCrc{"DataPacketBody", hex("FD FF 66 08"), 0xE7E8},
                      KnownCrc{"IdentificationReplyBody", hex("FE FF 08 07 06 05 04 03 02 01"), 0x28B1}),
    [](const auto& info) { return info.param.name; });

// The bytewise step against eight bit steps, for every CRC state and every byte.
TEST(CrcByteStep, EqualsEightBitStepsForEveryStateAndByte) {
    for (unsigned crc = 0; crc <= 0xFFFF; ++crc) {
        for (unsigned b = 0; b <= 0xFF; ++b) {
            const auto byte = static_cast<std::uint8_t>(b);
            const auto state = static_cast<std::uint16_t>(crc);
            if (detail::crc16_byte(state, byte) != bitwise_crc(state, &byte, 1)) {
                FAIL() << "crc " << crc << " byte " << b;
            }
        }
    }
}

// The word-at-a-time kernel handles 8 bytes per step and the tail bytewise: every
// length from 0 to 64 covers each split, and offsets 0..7 cover misaligned loads.
TEST(CrcWordKernel, EqualsBitwiseOracleForEveryLengthUpTo64) {
    std::mt19937 gen(7);
    for (std::size_t len = 0; len <= 64; ++len) {
        for (int trial = 0; trial < 16; ++trial) {
            const std::size_t misalign = static_cast<std::size_t>(trial % 8);
            const ByteBuffer storage =
                test::random_bytes(len + misalign, static_cast<std::uint32_t>(gen()), trial % 3 == 0 ? 64u : 1u);
            const ByteBuffer data(storage.begin() + static_cast<std::ptrdiff_t>(misalign), storage.end());
            ASSERT_EQ(calculate_crc(data), bitwise_crc(data)) << "length " << len << " trial " << trial;
            const auto init = static_cast<std::uint16_t>(gen());
            ASSERT_EQ(detail::crc16_update(init, storage.data() + misalign, len),
                      bitwise_crc(init, storage.data() + misalign, len))
                << "length " << len << " init " << init;
        }
    }
}

// calculate_crc folds 16- and 32-byte blocks with carry-less multiplication where the
// CPU allows (64 bytes and up); every length through several 128-byte rounds, any
// start alignment and any running CRC must still give the shift register's answer.
TEST(CrcFastKernel, EqualsBitwiseOracleForEveryLengthUpTo600) {
    std::mt19937 gen(8);
    for (std::size_t len = 0; len <= 600; ++len) {
        const std::size_t misalign = len % 32;
        const ByteBuffer storage = test::random_bytes(len + misalign, static_cast<std::uint32_t>(gen()), 4u);
        const std::uint8_t* p = storage.data() + misalign;
        const ByteBuffer data(p, p + len);
        ASSERT_EQ(calculate_crc(data), bitwise_crc(data)) << "length " << len;
        const auto init = static_cast<std::uint16_t>(gen());
        ASSERT_EQ(detail::crc16_fast(init, p, len), bitwise_crc(init, p, len)) << "length " << len;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Both folding widths, whichever one calculate_crc picks on this machine.
TEST(CrcFastKernel, EachFoldingWidthEqualsBitwiseOracle) {
    struct Kernel {
        const char* name;
        bool supported;
        std::uint16_t (*update)(std::uint16_t, const std::uint8_t*, std::size_t);
    };
    const Kernel kernels[] = {{"clmul128", detail::crc16_clmul128_supported(), detail::crc16_update_clmul128},
                              {"clmul256", detail::crc16_clmul256_supported(), detail::crc16_update_clmul256}};
    bool any = false;
    std::mt19937 gen(9);
    for (const auto& k : kernels) {
        if (!k.supported) {
            continue;
        }
        any = true;
        for (std::size_t len : {0u,   15u,  16u,  63u,  64u,   65u,   80u,   127u,  128u,   129u,  143u,
                                144u, 255u, 256u, 257u, 1023u, 1024u, 1027u, 4096u, 65536u, 65543u}) {
            const ByteBuffer data = test::random_bytes(len + 1, static_cast<std::uint32_t>(gen()));
            const auto init = static_cast<std::uint16_t>(gen());
            ASSERT_EQ(k.update(init, data.data() + 1, len), bitwise_crc(init, data.data() + 1, len))
                << k.name << " length " << len;
            const ByteBuffer ones(len, 0xFF);
            ASSERT_EQ(k.update(0xFFFF, ones.data(), len), bitwise_crc(0xFFFF, ones.data(), len))
                << k.name << " all ones, length " << len;
        }
    }
    if (!any) {
        GTEST_SKIP() << "no carry-less multiplication on this CPU";
    }
}
#endif

TEST(CrcWordKernel, EqualsBitwiseOracleOnLargeBuffers) {
    for (std::size_t len : {255u, 1024u, 4099u, 65536u, 100003u}) {
        const ByteBuffer data = test::random_bytes(len, static_cast<std::uint32_t>(len));
        EXPECT_EQ(calculate_crc(data), bitwise_crc(data)) << "length " << len;
    }
}

// All-ones and all-zero words put every bit of the folding terms in play at once.
TEST(CrcWordKernel, EqualsBitwiseOracleOnSaturatedBuffers) {
    for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x80}, std::uint8_t{0x01}}) {
        for (std::size_t len = 0; len <= 40; ++len) {
            const ByteBuffer data(len, fill);
            ASSERT_EQ(calculate_crc(data), bitwise_crc(data)) << "fill " << int{fill} << " length " << len;
        }
    }
}

struct CrcCheck {
    std::string name;
    std::uint16_t crc;
    ByteBuffer data;
    bool expected;
};

class CrcCheckCase : public ::testing::TestWithParam<CrcCheck> {};

TEST_P(CrcCheckCase, ComparesAllSixteenBits) {
    EXPECT_EQ(check_crc(GetParam().crc, GetParam().data), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Crc, CrcCheckCase,
                         ::testing::Values(CrcCheck{"ZeroMatchesEmpty", 0x0000, {}, true},
                                           CrcCheck{"NonZeroAgainstEmpty", 0x0001, {}, false},
                                           CrcCheck{"HighByteOnlyAgainstEmpty", 0x0100, {}, false},
                                           CrcCheck{"Matching", 0xEF6F, ascii("123456789"), true},
                                           CrcCheck{"HighByteDiffers", 0xEE6F, ascii("123456789"), false},
                                           CrcCheck{"LowByteDiffers", 0xEF6E, ascii("123456789"), false},
                                           CrcCheck{"BytesSwapped", 0x6FEF, ascii("123456789"), false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
