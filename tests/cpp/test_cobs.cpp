/*
 * Tests `cobs_encode` and `cobs_decode` against naive byte-at-a-time reference implementations and
 * fixed examples. Known frames are checked in both directions; decode-only frames hold zeros that
 * no encoder would emit. Malformed frames must throw `EncodingError` with an exact message. Random
 * round trips at block-size boundaries must match the reference encoder, keep zero out of the
 * frame body and decode back. Random short frames must decode, or fail, exactly as the reference
 * decoder does, which fixes the order of the decoder's checks.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "codec_test_support.hpp"
#include "korvel/core/cobs.hpp"
#include "korvel/core/errors.hpp"

namespace korvel {
namespace {

using test::byte_range;
using test::concat;
using test::hex;

// Straightforward byte-at-a-time COBS encoder, kept deliberately naive so that it
// can stand as the oracle for the block-copying one.
ByteBuffer reference_encode(const ByteBuffer& data) {
    // `out` starts with a placeholder code byte. `code_at` indexes the placeholder of the open
    // block, and `code` is one more than the number of data bytes copied into that block.
    ByteBuffer out{0};
    std::size_t code_at = 0;
    std::uint8_t code = 1;
    // Fills the open block's placeholder with its count, then appends a fresh placeholder for the
    // next block.
    auto close_block = [&] {
        out[code_at] = code;
        code_at = out.size();
        out.push_back(0);
        code = 1;
    };
    for (std::uint8_t b : data) {
        if (b != 0) {
            out.push_back(b);
            // After 254 non-zero bytes `code` reaches 0xFF and the block closes with no implied
            // zero. For 254 bytes this yields `FF`, the bytes, then a new placeholder later set to
            // `01`, which matches Run254EndsWithEmptyBlock.
            if (++code == 0xFF) {
                close_block();
            }
        } else {
            // A zero data byte is never copied. It is represented by closing the block with a code
            // below 0xFF.
            close_block();
        }
    }
    // The last block's code is written and the delimiter appended. For empty input only the
    // initial placeholder exists, which gives `01 00`.
    out[code_at] = code;
    out.push_back(0);
    return out;
}

// Byte-at-a-time decoder; nullopt stands for "throws", with the message kept.
struct ReferenceDecode {
    std::optional<ByteBuffer> data;
    std::string error;
};

ReferenceDecode reference_decode(const ByteBuffer& frame) {
    // An empty frame yields empty data rather than an error, matching EmptyInputGivesEmpty.
    if (frame.empty()) {
        return {ByteBuffer{}, {}};
    }
    // This check runs before any code byte is read. So `00` alone and `00 05` both report the
    // missing delimiter, not the early zero.
    if (frame.size() == 1 || frame.back() != 0) {
        return {std::nullopt, "COBS: Buffer doesn't end in deliminator (0x00)."};
    }
    // `end` is the delimiter's index, and every block must finish at or before it.
    const std::size_t end = frame.size() - 1;
    ByteBuffer out;
    std::size_t i = 0;
    for (;;) {
        const std::size_t code = frame[i];
        if (code == 0) {
            return {std::nullopt, "COBS: Deliminator occured too early during decoding."};
        }
        // A block may end exactly on the delimiter but not past it. For `02 00`: i = 0, code = 2,
        // end = 1, and 2 > 1 gives the bad-block error.
        if (i + code > end) {
            return {std::nullopt, "COBS: Bad block size detected during decoding."};
        }
        // Copies `code - 1` bytes as they stand, zeros included, which is why the decode-only
        // frames succeed.
        for (std::size_t k = 1; k < code; ++k) {
            out.push_back(frame[i + k]);
        }
        i += code;
        // Reaching the delimiter ends decoding without appending the implied zero. After the check
        // above, `i` can only equal `end` here.
        if (i >= end) {
            return {out, {}};
        }
        // A 0xFF block is a full run, so no zero follows it; any other code stands for one zero
        // data byte.
        if (code != 0xFF) {
            out.push_back(0);
        }
    }
}

// ---- known answers: each pair is checked in both directions ----

struct KnownFrame {
    std::string name;
    ByteBuffer data;
    ByteBuffer frame;
};

std::vector<KnownFrame> known_frames() {
    // `run254` is the longest block's data and `run253` one byte short of it, as the `FF` and `FE`
    // codes in the frames below show.
    const ByteBuffer run254 = byte_range(0x01, 0xFE);
    const ByteBuffer run253 = byte_range(0x01, 0xFD);
    return {
        {"Empty", {}, hex("01 00")},
        {"SingleZero", hex("00"), hex("01 01 00")},
        {"TwoZeros", hex("00 00"), hex("01 01 01 00")},
        {"SingleNonZero", hex("42"), hex("02 42 00")},
        {"TrailingZero", hex("11 00"), hex("02 11 01 00")},
        {"LeadingZero", hex("00 11"), hex("01 02 11 00")},
        {"ZeroInMiddle", hex("11 22 00 33"), hex("03 11 22 02 33 00")},
        {"ZeroBytesAsData", hex("11 00 00 22"), hex("02 11 01 02 22 00")},
        {"Run253FillsLastShortBlock", run253, concat(concat(hex("FE"), run253), hex("00"))},
        {"Run254EndsWithEmptyBlock", run254, concat(concat(hex("FF"), run254), hex("01 00"))},
        {"Run255SpillsIntoSecondBlock", byte_range(0x01, 0xFF), concat(concat(hex("FF"), run254), hex("02 FF 00"))},
        {"Run254ThenZero", concat(run254, hex("00")), concat(concat(hex("FF"), run254), hex("01 01 00"))},
        {"Run254ThenZeroThenByte", concat(run254, hex("00 33")), concat(concat(hex("FF"), run254), hex("01 02 33 00"))},
        {"Run253ThenZero", concat(run253, hex("00")), concat(concat(hex("FE"), run253), hex("01 00"))},
    };
}

class CobsKnownFrame : public ::testing::TestWithParam<KnownFrame> {};

// Each known pair is checked in both directions, so an encoder and decoder that were wrong in the
// same way could not both pass.
TEST_P(CobsKnownFrame, EncodesToFrame) {
    EXPECT_EQ(cobs_encode(GetParam().data), GetParam().frame);
}

TEST_P(CobsKnownFrame, DecodesToData) {
    EXPECT_EQ(cobs_decode(GetParam().frame), GetParam().data);
}

INSTANTIATE_TEST_SUITE_P(Cobs, CobsKnownFrame, ::testing::ValuesIn(known_frames()),
                         [](const auto& info) { return info.param.name; });

// Frames that decode although no encoder would produce them: the decoder copies a
// 0x00 that stands among data bytes like any other byte.
struct DecodeOnly {
    std::string name;
    ByteBuffer frame;
    ByteBuffer data;
};

class CobsDecodeOnly : public ::testing::TestWithParam<DecodeOnly> {};

TEST_P(CobsDecodeOnly, Decodes) {
    EXPECT_EQ(cobs_decode(GetParam().frame), GetParam().data);
}

// For example, `03 11 00 00` has code 3, which copies `11` and `00` and lands on the delimiter at
// index 3, giving `11 00`.
INSTANTIATE_TEST_SUITE_P(Cobs, CobsDecodeOnly,
                         ::testing::Values(DecodeOnly{"EmptyInputGivesEmpty", {}, {}},
                                           DecodeOnly{"ZeroAmongDataBytesIsCopied", hex("03 11 00 00"), hex("11 00")},
                                           DecodeOnly{"AllDataZero", hex("04 00 00 00 00"), hex("00 00 00")},
                                           DecodeOnly{"FullBlockOfZeroData",
                                                      concat(concat(hex("FF"), ByteBuffer(254, 0)), hex("00")),
                                                      ByteBuffer(254, 0)}),
                         [](const auto& info) { return info.param.name; });

// ---- malformed frames: exact type and text ----

constexpr const char* kNoDelimiter = "COBS: Buffer doesn't end in deliminator (0x00).";
// The messages are compared character for character, so these strings must stay identical to the
// decoder's text.
constexpr const char* kEarlyDelimiter = "COBS: Deliminator occured too early during decoding.";
constexpr const char* kBadBlock = "COBS: Bad block size detected during decoding.";

struct MalformedFrame {
    std::string name;
    ByteBuffer frame;
    const char* message;
};

std::vector<MalformedFrame> malformed_frames() {
    const ByteBuffer run254 = byte_range(0x01, 0xFE);
    return {
        {"LoneDelimiter", hex("00"), kNoDelimiter},
        {"LoneCodeByte", hex("01"), kNoDelimiter},
        {"LastByteNotZero", hex("02 11"), kNoDelimiter},
        {"ValidFrameMissingDelimiter", hex("03 11 22 02 33"), kNoDelimiter},
        // The delimiter test comes first, even when the frame also starts with a zero.
        {"ZeroFirstAndNoDelimiter", hex("00 05"), kNoDelimiter},
        {"CodeByteZeroAtStart", hex("00 00"), kEarlyDelimiter},
        {"CodeByteZeroAfterBlock", hex("02 11 00 00"), kEarlyDelimiter},
        {"CodeByteZeroAfterEmptyBlock", hex("01 00 00"), kEarlyDelimiter},
        {"CodeByteZeroAfterFullBlock", concat(concat(hex("FF"), run254), hex("00 00")), kEarlyDelimiter},
        {"CodeJumpsOntoDelimiter", hex("02 00"), kBadBlock},
        {"CodeJumpsPastEnd", hex("05 11 22 00"), kBadBlock},
        {"SecondCodeJumpsPastEnd", hex("02 11 03 22 00"), kBadBlock},
        {"FullBlockOneByteShort", concat(concat(hex("FF"), byte_range(0x01, 0xFD)), hex("00")), kBadBlock},
    };
}

class CobsMalformedFrame : public ::testing::TestWithParam<MalformedFrame> {};

TEST_P(CobsMalformedFrame, ThrowsEncodingError) {
    // `throws_exactly` requires the exact dynamic type `EncodingError` as well as the message, so
    // a derived or base exception fails.
    EXPECT_TRUE(
        test::throws_exactly([&] { cobs_decode(GetParam().frame); }, typeid(EncodingError), GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Cobs, CobsMalformedFrame, ::testing::ValuesIn(malformed_frames()),
                         [](const auto& info) { return info.param.name; });

// ---- fixed-seed random round trips at the block boundaries ----

struct RoundTrip {
    std::size_t size;
    unsigned zero_in_256;  // how often a byte is 0x00
    const char* density;
};

class CobsRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CobsRoundTrip, MatchesReferenceAndDecodesBack) {
    const auto [size, zeros, density] = GetParam();
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        // Folding `size` into the seed gives each size its own data for the same four seeds.
        const ByteBuffer data = test::random_bytes(size, seed * 7919u + static_cast<std::uint32_t>(size), zeros);
        const ByteBuffer frame = cobs_encode(data);
        ASSERT_EQ(frame, reference_encode(data)) << "seed " << seed;
        // At most one code byte per 254 data bytes, plus the first code byte and the delimiter.
        // For size 254 the bound is 254 + 1 + 2 = 257, which equals `FF`, 254 bytes, `01 00`.
        ASSERT_LE(frame.size(), size + size / 254 + 2);
        ASSERT_EQ(frame.back(), 0x00);
        // Only the final byte may be zero; every earlier byte must be a code or a non-zero data
        // byte.
        for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
            ASSERT_NE(frame[i], 0x00) << "zero inside the frame at " << i;
        }
        ASSERT_EQ(cobs_decode(frame), data) << "seed " << seed;
    }
}

std::vector<RoundTrip> round_trips() {
    // The sizes sit at one and two full blocks (254 and 508) and one byte either side, plus a
    // large buffer.
    const std::size_t sizes[] = {0, 1, 253, 254, 255, 256, 508, 509, 1024, 100000};
    const std::pair<unsigned, const char*> densities[] = {
        {0, "NoZeros"}, {1, "RareZeros"}, {64, "FrequentZeros"}, {256, "AllZeros"}};
    std::vector<RoundTrip> out;
    for (auto size : sizes) {
        for (auto [zeros, name] : densities) {
            out.push_back({size, zeros, name});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cobs, CobsRoundTrip, ::testing::ValuesIn(round_trips()), [](const auto& info) {
    return "Size" + std::to_string(info.param.size) + "_" + info.param.density;
});

// Runs of exactly k non-zero bytes between zeros, for every k around the block size:
// each run length exercises a different split between the copy and the code byte.
TEST(CobsRunLengths, EveryRunLengthAroundTheBlockSizeRoundTrips) {
    // `k` runs from 0 to 510, spanning zero, one and two full blocks and two bytes past them.
    for (std::size_t k = 0; k <= 2 * 254 + 2; ++k) {
        for (bool trailing_zero : {false, true}) {
            ByteBuffer data = test::random_bytes(k, static_cast<std::uint32_t>(k), 0);
            if (trailing_zero) {
                data.push_back(0);
            }
            // The buffer becomes a zero followed by the run twice, so the run is encoded both
            // right after a zero and after another run.
            data = concat(concat(hex("00"), data), data);  // same run at the start and after a zero
            ASSERT_EQ(cobs_encode(data), reference_encode(data)) << "run " << k;
            ASSERT_EQ(cobs_decode(cobs_encode(data)), data) << "run " << k;
        }
    }
}

// Random frames, mostly malformed: result or error text must match the reference
// decoder, which pins the order in which the checks apply.
TEST(CobsArbitraryFrames, DecodeAgreesWithReference) {
    std::mt19937 gen(2024);
    for (int iteration = 0; iteration < 20000; ++iteration) {
        // Frames are kept under 24 bytes so that the small code values below can often reach the
        // end exactly.
        const std::size_t n = gen() % 24;
        ByteBuffer frame(n);
        for (auto& b : frame) {
            // Small code values keep a fair share of frames valid.
            const auto r = gen();
            // About a quarter of bytes are forced to zero, and the rest are 0..7. Code bytes that
            // short usually point inside the frame.
            b = static_cast<std::uint8_t>(r % 4 == 0 ? 0 : (r >> 8) % 8);
        }
        // Three frames in four get a trailing delimiter, so most reach the block checks instead of
        // failing on the first test.
        if (n > 0 && gen() % 4 != 0) {
            frame.back() = 0;
        }
        const ReferenceDecode expected = reference_decode(frame);
        if (expected.data) {
            ASSERT_EQ(cobs_decode(frame), *expected.data) << "iteration " << iteration;
        } else {
            ASSERT_TRUE(test::throws_exactly([&] { cobs_decode(frame); }, typeid(EncodingError), expected.error))
                << "iteration " << iteration;
        }
    }
}

}  // namespace
}  // namespace korvel
