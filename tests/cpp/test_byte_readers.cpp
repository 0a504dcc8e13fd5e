/*
 * Checks the little-endian byte readers three ways. A named table of known answers calls every
 * reader through one uniform wrapper, and `same_value` requires both the exact variant alternative
 * and, for floats, the exact bit pattern. A sweep over every offset of a 40-byte random buffer
 * compares each reader with a value summed independently, byte by byte. Two reads end exactly on
 * the buffer's last byte.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "codec_test_support.hpp"
#include "korvel/core/byte_readers.hpp"
#include "korvel/core/typed_value.hpp"

namespace korvel {
namespace {

using test::hex;

// Each reader wrapped so that one table can hold all ten; the variant alternative
// of the expected value is the reader's result type.
using Reader = std::function<TypedValue(const ByteBuffer&, std::int32_t)>;

// `F` is the reader itself, taken as a non-type template argument, so the lambda needs no capture.
// Braced-initialising `TypedValue` from `F`'s return value selects the alternative of that exact
// type, so a reader returning the wrong width fails on the index check rather than passing on an
// equal number.
template <auto F>
Reader wrap() {
    return [](const ByteBuffer& d, std::int32_t o) { return TypedValue{F(d, o)}; };
}

// Exact equality, floating-point values compared bit for bit (NaN, -0.0).
bool same_value(const TypedValue& a, const TypedValue& b) {
    // Comparing indices first guarantees that `std::get` on `b` below names the alternative `b`
    // actually holds, so it cannot throw. It also rejects a result of the right value but the
    // wrong type, such as `uint16_t{1}` against `int16_t{1}`.
    if (a.index() != b.index()) {
        return false;
    }
    // `==` would reject NaN against itself and accept -0.0 against 0.0. Comparing the bit patterns
    // instead keeps the NaN payload and sign-of-zero cases meaningful.
    if (const float* f = std::get_if<float>(&a)) {
        return std::bit_cast<std::uint32_t>(*f) == std::bit_cast<std::uint32_t>(std::get<float>(b));
    }
    if (const double* d = std::get_if<double>(&a)) {
        return std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(std::get<double>(b));
    }
    return a == b;
}

struct ReadCase {
    std::string name;
    Reader reader;
    ByteBuffer data;
    std::int32_t offset;
    TypedValue expected;
};

class ByteReaderKnownAnswer : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ByteReaderKnownAnswer, ReadsValue) {
    const auto& c = GetParam();
    const TypedValue got = c.reader(c.data, c.offset);
    // On failure the alternative indices are printed, since a type mismatch is the case
    // `same_value` cannot describe by value.
    EXPECT_TRUE(same_value(got, c.expected)) << "alternative " << got.index() << " vs " << c.expected.index();
}

constexpr float kFloatInf = std::numeric_limits<float>::infinity();

std::vector<ReadCase> read_cases() {
    return {
        {"Int16Positive", wrap<bytes_to_int16>(), hex("66 08"), 0, std::int16_t{2150}},
        {"Int16MinusOne", wrap<bytes_to_int16>(), hex("FF FF"), 0, std::int16_t{-1}},
        {"Int16Min", wrap<bytes_to_int16>(), hex("00 80"), 0, std::int16_t{-32768}},
        {"Uint16Max", wrap<bytes_to_uint16>(), hex("FF FF"), 0, std::uint16_t{65535}},
        {"Uint16AtOffsetOne", wrap<bytes_to_uint16>(), hex("AA 34 12"), 1, std::uint16_t{0x1234}},
        {"Int32Positive", wrap<bytes_to_int32>(), hex("78 56 34 12"), 0, std::int32_t{0x12345678}},
        {"Int32Min", wrap<bytes_to_int32>(), hex("00 00 00 80"), 0, std::numeric_limits<std::int32_t>::min()},
        {"Uint32HighBit", wrap<bytes_to_uint32>(), hex("01 00 00 80"), 0, std::uint32_t{0x80000001u}},
        {"Uint32AtOffsetThree", wrap<bytes_to_uint32>(), hex("00 00 00 EF BE AD DE"), 3, std::uint32_t{0xDEADBEEFu}},
        {"Uint64Ascending", wrap<bytes_to_uint64>(), hex("08 07 06 05 04 03 02 01"), 0,
         std::uint64_t{0x0102030405060708ull}},
        {"Uint64Max", wrap<bytes_to_uint64>(), hex("FF FF FF FF FF FF FF FF"), 0,
         std::numeric_limits<std::uint64_t>::max()},
        {"Int64MinusOne", wrap<bytes_to_int64>(), hex("FF FF FF FF FF FF FF FF"), 0, std::int64_t{-1}},
        {"Int64Min", wrap<bytes_to_int64>(), hex("00 00 00 00 00 00 00 80"), 0,
         std::numeric_limits<std::int64_t>::min()},
        {"Int64AtOffsetOne", wrap<bytes_to_int64>(), hex("FF 08 07 06 05 04 03 02 01"), 1,
         std::int64_t{0x0102030405060708ll}},
        {"Int8Min", wrap<bytes_to_int8>(), hex("80"), 0, std::int8_t{-128}},
        {"Uint8HighBit", wrap<bytes_to_uint8>(), hex("80"), 0, std::uint8_t{128}},
        {"Int8AtOffsetTwo", wrap<bytes_to_int8>(), hex("00 00 FF"), 2, std::int8_t{-1}},
        {"FloatOne", wrap<bytes_to_float>(), hex("00 00 80 3F"), 0, 1.0f},
        {"FloatNegativeZero", wrap<bytes_to_float>(), hex("00 00 00 80"), 0, -0.0f},
        {"FloatInfinity", wrap<bytes_to_float>(), hex("00 00 80 7F"), 0, kFloatInf},
        {"FloatNaNPayloadKept", wrap<bytes_to_float>(), hex("01 00 C0 7F"), 0,
         std::bit_cast<float>(std::uint32_t{0x7FC00001u})},
        {"FloatAtOffsetOne", wrap<bytes_to_float>(), hex("AA 00 00 80 BF"), 1, -1.0f},
        {"DoubleOne", wrap<bytes_to_double>(), hex("00 00 00 00 00 00 F0 3F"), 0, 1.0},
        {"DoubleNegativeInfinity", wrap<bytes_to_double>(), hex("00 00 00 00 00 00 F0 FF"), 0,
         -std::numeric_limits<double>::infinity()},
        {"DoubleAtOffsetFive", wrap<bytes_to_double>(), hex("11 22 33 44 55 18 2D 44 54 FB 21 09 40"), 5,
         3.141592653589793},
    };
}

INSTANTIATE_TEST_SUITE_P(ByteReaders, ByteReaderKnownAnswer, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) { return info.param.name; });

// Every reader at every offset of a random buffer against the little-endian sum
// (byte at offset + k weighs 2^(8k)), so unaligned reads and sign handling are covered.
TEST(ByteReaders, EveryReaderAtEveryOffsetEqualsLittleEndianSum) {
    const ByteBuffer data = test::random_bytes(40, 99, 0);
    // Builds the expected unsigned value with no shifts of the reader under test. For example,
    // bytes `34 12` at `at` give 0x34 + (0x12 << 8) = 0x1234.
    auto le = [&](std::size_t at, std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < width; ++k) {
            v += static_cast<std::uint64_t>(data[at + k]) << (8 * k);
        }
        return v;
    };
    // Maps the unsigned sum to two's complement without converting an out-of-range value directly.
    // For width 2 and v = 0xFFFF, half is 0x8000, so the result is (0x7FFF) − 0x8000 = −1. Both
    // casts stay in range because each operand is below 2^63.
    auto sign = [](std::uint64_t v, std::size_t width) {
        const std::uint64_t half = std::uint64_t{1} << (8 * width - 1);
        return v >= half ? static_cast<std::int64_t>(v - half) - static_cast<std::int64_t>(half)
                         : static_cast<std::int64_t>(v);
    };
    // `at + 8 <= size` keeps the widest read inside the buffer, so 40 bytes give offsets 0 through
    // 32.
    for (std::size_t at = 0; at + 8 <= data.size(); ++at) {
        const auto o = static_cast<std::int32_t>(at);
        EXPECT_EQ(bytes_to_uint8(data, o), le(at, 1));
        EXPECT_EQ(bytes_to_int8(data, o), sign(le(at, 1), 1));
        EXPECT_EQ(bytes_to_uint16(data, o), le(at, 2));
        EXPECT_EQ(bytes_to_int16(data, o), sign(le(at, 2), 2));
        EXPECT_EQ(bytes_to_uint32(data, o), le(at, 4));
        EXPECT_EQ(bytes_to_int32(data, o), sign(le(at, 4), 4));
        EXPECT_EQ(bytes_to_uint64(data, o), le(at, 8));
        // Width 8 skips `sign`, because `half` would be 2^63; the modular conversion of the 64-bit
        // sum is exactly the two's-complement value.
        EXPECT_EQ(bytes_to_int64(data, o), static_cast<std::int64_t>(le(at, 8)));
        // Float and double results are checked by bit pattern against the same sums as `uint32`
        // and `uint64`, so any NaN produced by random bytes still compares exactly.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(bytes_to_float(data, o)), le(at, 4));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(bytes_to_double(data, o)), le(at, 8));
    }
}

// A value that ends exactly at the last byte is inside the precondition.
TEST(ByteReaders, ReadsValueEndingAtLastByte) {
    const ByteBuffer data = hex("00 01 02 03 04 05 06 07 08");
    // Offset 1 with width 8 covers indices 1..8, and 8 is `size() - 1`, so the read ends on the
    // last byte.
    EXPECT_EQ(bytes_to_uint64(data, 1), 0x0807060504030201ull);
    EXPECT_EQ(bytes_to_uint8(data, 8), 8);
}

}  // namespace
}  // namespace korvel
