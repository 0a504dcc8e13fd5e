#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <typeindex>
#include <vector>

#include "codec_test_support.hpp"
#include "korvel/core/cobs.hpp"
#include "korvel/core/crc.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/device_agnostic_protocol.hpp"
#include "korvel/protocol/node_header.hpp"
#include "korvel/protocol/packet_envelope.hpp"
#include "korvel/protocol/strainor_protocol.hpp"
#include "korvel/protocol/vessira_protocol.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel {
namespace {

using test::concat;
using test::hex;

// The envelope belongs to the base class and must not depend on the handler's class.
std::vector<std::shared_ptr<AbstractProtocol>> all_handlers() {
    return {std::make_shared<VessiraProtocol>(), std::make_shared<StrainorProtocol>(),
            std::make_shared<DeviceAgnosticProtocol>()};
}

// ---- known frames, checked in both directions ----

struct KnownPacket {
    std::string name;
    ByteBuffer body;
    ByteBuffer frame;
};

class EnvelopeKnownPacket : public ::testing::TestWithParam<KnownPacket> {};

TEST_P(EnvelopeKnownPacket, ConstructsFrame) {
    EXPECT_EQ(envelope::frame(GetParam().body), GetParam().frame);
    for (const auto& handler : all_handlers()) {
        EXPECT_EQ(handler->construct_packet(GetParam().body), GetParam().frame);
    }
}

TEST_P(EnvelopeKnownPacket, DeconstructsFrameIntoHeaderAndData) {
    const ByteBuffer& body = GetParam().body;
    const DecodedPacket expected{body[0], ByteBuffer(body.begin() + 1, body.end())};
    EXPECT_EQ(envelope::unframe(GetParam().frame), expected);
    for (const auto& handler : all_handlers()) {
        EXPECT_EQ(handler->deconstruct_packet(GetParam().frame), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Envelope, EnvelopeKnownPacket,
                         ::testing::Values(KnownPacket{"RejectionBody", hex("FF"), hex("04 FD 02 FF 00")},
                                           KnownPacket{"IdentificationRequestBody", hex("FE"), hex("04 FA 02 FE 00")},
                                           KnownPacket{"OneRecordDataBody", hex("FD FF 66 08"),
                                                       hex("07 E8 E7 FD FF 66 08 00")},
                                           KnownPacket{"IdentificationReplyBody", hex("FE FF 08 07 06 05 04 03 02 01"),
                                                       hex("0D B1 28 FE FF 08 07 06 05 04 03 02 01 00")},
                                           // Body 00 has CRC 0000: the checksummed packet is three zero bytes.
                                           KnownPacket{"HeaderZeroWithCrcZero", hex("00"), hex("01 01 01 01 00")}),
                         [](const auto& info) { return info.param.name; });

TEST(Envelope, RejectionPacketIsFixedFrame) {
    for (const auto& handler : all_handlers()) {
        EXPECT_EQ(handler->create_rejection_packet(), hex("04 FD 02 FF 00"));
    }
    EXPECT_EQ(static_cast<std::uint8_t>(Protocol::NodeHeader::General::MalformedPacket), 0xFF);
    EXPECT_EQ(static_cast<std::uint8_t>(Protocol::NodeHeader::General::Data), 0xFD);
}

// The wire's constants, against the values nodes in the field use, and its two fixed
// frames against what the envelope builds from their headers.
TEST(Wire, ConstantsHoldTheValuesNodesUse) {
    EXPECT_EQ(wire::kDataHeader, 0xFD);
    EXPECT_EQ(wire::kDeviceIdHeader, 0xFE);
    EXPECT_EQ(wire::kRejectionHeader, 0xFF);
    EXPECT_EQ(wire::kVessiraCode, 255);
    EXPECT_EQ(wire::kStrainorCode, 254);
    EXPECT_EQ(wire::kTemperatureFlowSubHeader, 0xFF);
    EXPECT_EQ(wire::kPressureSubHeader, 0xFE);
    EXPECT_EQ(wire::kFrameDelimiter, 0x00);
    EXPECT_EQ(wire::kMaxFrameSize, 65536u);
}

TEST(Wire, FixedFramesAreWhatTheEnvelopeBuilds) {
    const DeviceAgnosticProtocol envelope;
    const auto bytes = [](const auto& frame) { return ByteBuffer(frame.begin(), frame.end()); };
    EXPECT_EQ(bytes(wire::kDeviceIdRequestFrame), envelope.construct_packet({wire::kDeviceIdHeader}));
    EXPECT_EQ(bytes(wire::kRejectionFrame), envelope.construct_packet({wire::kRejectionHeader}));
}

// deconstruct_packet returns whatever header it finds; deciding is the caller's job.
TEST(Envelope, EveryHeaderValueComesBack) {
    const VessiraProtocol handler;
    for (unsigned h = 0; h <= 0xFF; ++h) {
        const ByteBuffer body{static_cast<std::uint8_t>(h), 0x00, 0x01};
        const auto [header, data] = handler.deconstruct_packet(handler.construct_packet(body));
        ASSERT_EQ(header, h);
        ASSERT_EQ(data, hex("00 01"));
    }
}

// ---- failures: exact type and text, in the order the checks apply ----

constexpr const char* kTooShortBefore = "Protocol: Packet size before COBS decoding is not big enough.";
constexpr const char* kTooShortAfter = "Protocol: Packet size after COBS decoding is not big enough to contain data.";
constexpr const char* kCrcFailed = "CRC: CRC failed check failed.";

struct BadFrame {
    std::string name;
    ByteBuffer frame;
    std::type_index type;
    const char* message;
};

class EnvelopeBadFrame : public ::testing::TestWithParam<BadFrame> {};

TEST_P(EnvelopeBadFrame, Throws) {
    const auto& c = GetParam();
    EXPECT_TRUE(test::throws_exactly([&] { envelope::unframe(c.frame); }, c.type, c.message));
    for (const auto& handler : all_handlers()) {
        EXPECT_TRUE(test::throws_exactly([&] { handler->deconstruct_packet(c.frame); }, c.type, c.message));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Envelope, EnvelopeBadFrame,
    ::testing::Values(BadFrame{"EmptyFrame", {}, typeid(ProtocolError), kTooShortBefore},
                      // COBS errors pass through unchanged.
                      BadFrame{"LoneDelimiter", hex("00"), typeid(EncodingError),
                               "COBS: Buffer doesn't end in deliminator (0x00)."},
                      BadFrame{"NoDelimiter", hex("04 FD 02 FF"), typeid(EncodingError),
                               "COBS: Buffer doesn't end in deliminator (0x00)."},
                      BadFrame{"ZeroCodeByte", hex("04 FD 02 FF 00 00"), typeid(EncodingError),
                               "COBS: Deliminator occured too early during decoding."},
                      BadFrame{"BlockPastDelimiter", hex("05 FD 02 FF 00"), typeid(EncodingError),
                               "COBS: Bad block size detected during decoding."},
                      // Two decoded bytes are a CRC without a header, whatever their values.
                      BadFrame{"EmptyBodyFrame", hex("01 01 01 00"), typeid(ProtocolError), kTooShortAfter},
                      BadFrame{"TwoDecodedBytes", hex("03 AA BB 00"), typeid(ProtocolError), kTooShortAfter},
                      BadFrame{"OneDecodedByte", hex("02 AA 00"), typeid(ProtocolError), kTooShortAfter},
                      BadFrame{"NothingDecoded", hex("01 00"), typeid(ProtocolError), kTooShortAfter},
                      BadFrame{"BodyByteChanged", hex("04 FD 02 FE 00"), typeid(EncodingError), kCrcFailed},
                      BadFrame{"CrcHighByteChanged", hex("04 FD 03 FF 00"), typeid(EncodingError), kCrcFailed},
                      BadFrame{"CrcBytesSwapped", hex("04 02 FD FF 00"), typeid(EncodingError), kCrcFailed},
                      BadFrame{"DataByteChanged", hex("07 E8 E7 FD FF 66 09 00"), typeid(EncodingError), kCrcFailed},
                      BadFrame{"DataByteDropped", hex("06 E8 E7 FD FF 66 00"), typeid(EncodingError), kCrcFailed}),
    [](const auto& info) { return info.param.name; });

// Every single-bit error anywhere in the checksummed packet (CRC bytes included) is
// caught: x^16 + x^2 + x + 1 has more than one term.
TEST(Envelope, EverySingleBitFlipFailsCrc) {
    const VessiraProtocol handler;
    const ByteBuffer body = test::random_bytes(64, 11);
    const std::uint16_t crc = calculate_crc(body);
    const ByteBuffer checksummed =
        concat({static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8)}, body);
    for (std::size_t i = 0; i < checksummed.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            ByteBuffer damaged = checksummed;
            damaged[i] = static_cast<std::uint8_t>(damaged[i] ^ (1u << bit));
            ASSERT_TRUE(test::throws_exactly([&] { handler.deconstruct_packet(cobs_encode(damaged)); },
                                             typeid(EncodingError), kCrcFailed))
                << "byte " << i << " bit " << bit;
        }
    }
}

// The envelope splits CRC and header off while decoding; on arbitrary frames it must
// agree, result or error, with the plain steps: cobs_decode, size check, CRC check.
TEST(Envelope, ArbitraryFramesAgreeWithPlainSteps) {
    const VessiraProtocol handler;
    std::mt19937 gen(77);
    int accepted = 0;
    for (int iteration = 0; iteration < 30000; ++iteration) {
        ByteBuffer frame;
        if (iteration % 3 == 0) {
            // Valid frames of bodies rich in zeros, so code bytes fall inside CRC and header.
            frame =
                handler.construct_packet(test::random_bytes(gen() % 12 + 1, static_cast<std::uint32_t>(gen()), 128));
            if (iteration % 6 == 0) {
                frame[gen() % frame.size()] ^= static_cast<std::uint8_t>(1u << (gen() % 8));
            }
        } else {
            frame.resize(gen() % 10);
            for (auto& b : frame) {
                const auto r = gen();
                b = static_cast<std::uint8_t>(r % 3 == 0 ? 0 : (r >> 8) % 6);
            }
            if (!frame.empty()) {
                frame.back() = 0;
            }
        }
        std::string expected_error;
        std::type_index expected_type = typeid(void);
        DecodedPacket expected;
        try {
            if (frame.empty()) {
                throw ProtocolError(kTooShortBefore);
            }
            const ByteBuffer decoded = cobs_decode(frame);
            if (decoded.size() < 3) {
                throw ProtocolError(kTooShortAfter);
            }
            const ByteBuffer body(decoded.begin() + 2, decoded.end());
            if (!check_crc(static_cast<std::uint16_t>(decoded[0] + 256 * decoded[1]), body)) {
                throw EncodingError(kCrcFailed);
            }
            expected = {body[0], ByteBuffer(body.begin() + 1, body.end())};
        } catch (const LibraryError& e) {
            expected_error = e.what();
            expected_type = typeid(e);
        }
        if (expected_error.empty()) {
            ASSERT_EQ(handler.deconstruct_packet(frame), expected) << "iteration " << iteration;
            ++accepted;
        } else {
            ASSERT_TRUE(test::throws_exactly([&] { handler.deconstruct_packet(frame); }, expected_type, expected_error))
                << "iteration " << iteration;
        }
    }
    EXPECT_GT(accepted, 5000);  // the valid share really was exercised
}

// ---- fixed-seed random round trips of whole packets ----

class EnvelopeRoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EnvelopeRoundTrip, DeconstructUndoesConstruct) {
    const std::size_t body_size = GetParam();
    const VessiraProtocol handler;
    for (unsigned zeros : {0u, 1u, 64u}) {
        const ByteBuffer body = test::random_bytes(body_size, static_cast<std::uint32_t>(body_size) + zeros, zeros);
        const ByteBuffer frame = handler.construct_packet(body);
        const auto [header, data] = handler.deconstruct_packet(frame);
        ASSERT_EQ(header, body[0]) << "zeros " << zeros;
        ASSERT_EQ(data, ByteBuffer(body.begin() + 1, body.end())) << "zeros " << zeros;
    }
}

// Body sizes around the block boundaries of the body and of the checksummed packet
// (two bytes longer).
INSTANTIATE_TEST_SUITE_P(Envelope, EnvelopeRoundTrip,
                         ::testing::Values(1, 2, 251, 252, 253, 254, 255, 256, 506, 507, 508, 509, 1024, 100000),
                         [](const auto& info) { return "Body" + std::to_string(info.param); });

}  // namespace
}  // namespace korvel
