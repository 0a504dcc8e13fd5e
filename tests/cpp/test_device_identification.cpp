/*
 * Checks the model-independent side of identification. It covers the fixed request frame, the path
 * from a reply frame to header and data and then to device code and 64-bit identifier, the one
 * data size that details must have, and that interpret_data yields nothing before a model is
 * known. Each check builds its own DeviceAgnosticProtocol, so no state carries from one to the
 * next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "codec_test_support.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/device_agnostic_protocol.hpp"
#include "korvel/protocol/node_header.hpp"

namespace korvel {
namespace {

using test::hex;

TEST(DeviceIdentification, RequestIsFixedFrame) {
    // Pins the request byte for byte, so any change to its framing shows up here first.
    EXPECT_EQ(DeviceAgnosticProtocol{}.create_device_id_request(), hex("04 FA 02 FE 00"));
    EXPECT_EQ(kDeviceIdHeader, 0xFE);
}

// The whole reply path: frame off the wire -> header and data -> code and identifier.
TEST(DeviceIdentification, ReplyFrameGivesCodeAndIdentifier) {
    const DeviceAgnosticProtocol protocol;
    // deconstruct_packet takes the whole frame, trailing zero byte included, and splits the header
    // from the data. The nine data bytes are the code followed by the identifier.
    const auto [header, data] = protocol.deconstruct_packet(hex("0D B1 28 FE FF 08 07 06 05 04 03 02 01 00"));
    EXPECT_EQ(header, 0xFE);
    EXPECT_EQ(data, hex("FF 08 07 06 05 04 03 02 01"));
    const auto [code, id] = protocol.extract_device_details(data);
    // The identifier bytes are read least significant first: 08 becomes the lowest byte and 01 the
    // highest, giving 0x0102030405060708.
    EXPECT_EQ(code, 0xFF);
    EXPECT_EQ(id, 0x0102030405060708ull);
}

struct ReplyData {
    std::string name;
    ByteBuffer data;
    std::uint8_t code;
    std::uint64_t id;
};

class ReplyDetails : public ::testing::TestWithParam<ReplyData> {};

TEST_P(ReplyDetails, Extracts) {
    // These cases run only extract_device_details, on nine data bytes given directly rather than
    // framed.
    const auto [code, id] = DeviceAgnosticProtocol{}.extract_device_details(GetParam().data);
    EXPECT_EQ(code, GetParam().code);
    EXPECT_EQ(id, GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceIdentification, ReplyDetails,
    ::testing::Values(ReplyData{"VessiraCode", hex("FF 08 07 06 05 04 03 02 01"), 0xFF, 0x0102030405060708ull},
                      ReplyData{"StrainorCodeMaxIdentifier", hex("FE FF FF FF FF FF FF FF FF"), 0xFE,
                                std::numeric_limits<std::uint64_t>::max()},
                      // Unrecognised codes are returned; judging them is the client's job.
                      ReplyData{"UnknownCodeZero", hex("00 01 00 00 00 00 00 00 80"), 0x00, 0x8000000000000001ull},
                      ReplyData{"AllZero", hex("00 00 00 00 00 00 00 00 00"), 0x00, 0}),
    [](const auto& info) { return info.param.name; });

class ReplyWrongSize : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReplyWrongSize, ThrowsProtocolError) {
    // Nine bytes is the accepted size. 8 and 10 sit either side of it, and 0 checks that empty
    // data fails with the same error.
    const ByteBuffer data = test::random_bytes(GetParam(), 3);
    EXPECT_TRUE(test::throws_exactly([&] { DeviceAgnosticProtocol{}.extract_device_details(data); },
                                     typeid(ProtocolError),
                                     "Protocol: Data is not correct size to contain device details"));
}

INSTANTIATE_TEST_SUITE_P(DeviceIdentification, ReplyWrongSize, ::testing::Values(0, 1, 8, 10, 100),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

// Before the model is known nothing is interpreted, and nothing fails.
TEST(DeviceIdentification, InterpretDataIsAlwaysEmpty) {
    const DeviceAgnosticProtocol protocol;
    // The inputs range from empty to a thousand random bytes, and none of them yields an
    // interpretation.
    for (const ByteBuffer& data : {ByteBuffer{}, hex("FF 66 08"), hex("FE"), test::random_bytes(1000, 5)}) {
        EXPECT_TRUE(protocol.interpret_data(data).empty());
    }
}

}  // namespace
}  // namespace korvel
