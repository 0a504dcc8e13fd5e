// The identification exchange without I/O: what the node answers, when, and what the
// handshake makes of it; the bytes after the reply go on to the session.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "codec_test_support.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/frame_assembler.hpp"
#include "korvel/protocol/handshake.hpp"
#include "korvel/protocol/session.hpp"
#include "wire_frames.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::concat;
using test::data_frame;
using test::frame_of;
using test::id_reply;
using test::repeat;
using Status = Handshake::Status;

// The identifier every reply here carries; the Identified cases expect unique_id() to return it
// unchanged.
constexpr std::uint64_t kIdentifier = 0x0102030405060708ull;
// The failure text the cases expect both when the deadline passes and when the other frames use up
// the attempts.
const std::string kNoId = "Protocol: Device failed to send its ID";
// The reply most cases use: device code 0xFF with kIdentifier. bad_crc_reply() and the split cases
// cut or alter a copy of it.
const ByteBuffer kReply = id_reply(0xFF, kIdentifier);
// A frame that is not the reply. Before the reply it spends an attempt; after the reply the
// session delivers it as a packet.
const ByteBuffer kData = data_frame({0xFF, 0x66, 0x08});

// Bytes at a time since the start, or (without bytes) only the time passing.
struct Step {
    // Offset from the handshake's start. run() adds it to one start instant, so the 5000 ms
    // deadline falls at the same step in every run.
    milliseconds at;
    // Left empty when only time passes; run() then only ticks the handshake at `at`.
    ByteBuffer bytes;
};

// Everything run() observes, compared field by field. Fields that do not apply keep their
// defaults, so a still-pending run equals kPending.
struct Outcome {
    Status status = Status::Pending;
    std::uint8_t code = 0;
    std::uint64_t identifier = 0;
    std::string failure;
    // Points at the typeid of the exception rethrow_failure() throws. typeid yields an object of
    // static storage, so the pointer outlives the catch block.
    const std::type_info* failure_type = nullptr;
    std::vector<ByteBuffer> session_data;  // data of the packets the session then delivers
};

// Feeds the steps in reads of `read_size` bytes (0: receive() with each step whole).
// Once the handshake is over the rest of the bytes go to the session it hands over, as
// a client would send them.
Outcome run(const std::vector<Step>& steps, std::size_t read_size) {
    // Taken once. Every step's time is this plus its offset, and the deadline test below shows the
    // handshake counts its 5000 ms from this same instant.
    const auto start = Handshake::Clock::now();
    Handshake handshake(start);
    // Stays empty until the handshake is identified, so the session exists only if identification
    // happened.
    std::optional<Session> session;
    for (const Step& step : steps) {
        const auto now = start + step.at;
        // How many of this step's bytes the handshake has taken. Whatever lies past it goes to the
        // session once identified.
        std::size_t at = 0;
        // Stops feeding as soon as the status leaves Pending. Bytes after the reply, or after a
        // frame that fails, are never given to the handshake.
        while (handshake.status() == Status::Pending && at < step.bytes.size()) {
            if (read_size == 0) {
                // Read size 0 hands over the whole step and marks it all taken. So in
                // FramesWithTheReplyGoToTheSession the bytes after the reply reach the session
                // only if the handshake keeps them and into_session passes them on.
                handshake.receive(step.bytes, now);
                at = step.bytes.size();
                break;
            }
            // The smallest of the chosen read size, what is left of the step and the room in the
            // handshake's buffer. For example, read size 3 with 5 bytes left gives 3, then 2. A
            // read of kReadSize can also take bytes past the reply, which into_session must then
            // carry on.
            const std::size_t n = std::min({read_size, step.bytes.size() - at, handshake.read_capacity()});
            std::memcpy(handshake.read_buffer(), step.bytes.data() + at, n);
            // Copying into read_buffer() and then committing n mirrors a socket read into the
            // handshake's own buffer.
            handshake.commit(n, now);
            at += n;
        }
        // Ticked on every step, bytes or not, so the deadline is judged even in silence. For
        // example, Silence fails here at 5 s, and SilenceUntilJustBeforeTheDeadline stays Pending
        // at 4999 ms.
        handshake.tick(now);
        if (handshake.status() == Status::Identified) {
            // into_session is called once, at the first step that finds the handshake identified.
            // Later steps skip the while loop and give the session all their bytes.
            if (!session) {
                session.emplace(handshake.into_session(now));
            }
            // When `at` equals the step's size the subspan is empty, so a step used up by the
            // handshake adds nothing here.
            session->receive(std::span(step.bytes).subspan(at), now);
        }
    }
    Outcome out;
    out.status = handshake.status();
    if (out.status == Status::Identified) {
        out.code = handshake.device_code();
        out.identifier = handshake.unique_id();
        Session::Event event;
        // Drains the session's queued events. std::get throws bad_variant_access for anything but
        // a Packet, which fails the test.
        while (session->next(event)) {
            out.session_data.push_back(std::get<Session::Packet>(event).data);
        }
    } else if (out.status == Status::Failed) {
        out.failure = handshake.failure();
        try {
            // Rethrown only to learn the exception's type and check that failure() matches what().
            // If nothing is thrown, failure_type stays null and the null comparison in the test
            // reports it.
            handshake.rethrow_failure();
        } catch (const std::exception& e) {
            out.failure_type = &typeid(e);
            EXPECT_EQ(out.failure, e.what());
        }
    }
    return out;
}

// One scripted exchange: its name for the test's label, the steps fed to run(), and the Outcome
// every read size must give.
struct HandshakeCase {
    const char* name;
    std::vector<Step> steps;
    Outcome expected;
};

// Failures name the case, not its bytes.
void PrintTo(const HandshakeCase& c, std::ostream* os) {
    *os << c.name;
}

// An identified outcome carries no failure text or type. Session data is given only by the cases
// that send frames after the reply.
Outcome identified(std::uint8_t code, std::uint64_t identifier, std::vector<ByteBuffer> session_data = {}) {
    return {Status::Identified, code, identifier, "", nullptr, std::move(session_data)};
}

// A failed outcome carries no code or identifier, and the session never receives anything.
Outcome failed(const std::string& message, const std::type_info& type) {
    return {Status::Failed, 0, 0, message, &type, {}};
}

// A default Outcome: Pending with every other field empty, as a handshake neither identified nor
// failed reports it.
const Outcome kPending{};

class Handshakes : public ::testing::TestWithParam<HandshakeCase> {};

// The same steps run four ways: whole steps, 1 byte at a time, 3 bytes at a time and
// FrameAssembler::kReadSize. The outcome must not depend on where reads split frames.
TEST_P(Handshakes, GiveTheSameOutcomeHoweverTheBytesArrive) {
    const auto& c = GetParam();
    for (std::size_t read_size : {std::size_t{0}, std::size_t{1}, std::size_t{3}, FrameAssembler::kReadSize}) {
        const Outcome got = run(c.steps, read_size);
        EXPECT_EQ(got.status, c.expected.status) << "reads of " << read_size;
        EXPECT_EQ(got.code, c.expected.code) << "reads of " << read_size;
        EXPECT_EQ(got.identifier, c.expected.identifier) << "reads of " << read_size;
        EXPECT_EQ(got.failure, c.expected.failure) << "reads of " << read_size;
        // Nullness is compared first, and the types only when both exist, so a missing exception
        // is reported without dereferencing null.
        EXPECT_EQ(got.failure_type == nullptr, c.expected.failure_type == nullptr);
        if (got.failure_type != nullptr && c.expected.failure_type != nullptr) {
            EXPECT_EQ(*got.failure_type, *c.expected.failure_type) << got.failure_type->name();
        }
        EXPECT_EQ(got.session_data, c.expected.session_data) << "reads of " << read_size;
    }
}

// Flips the low bit of a copy of kReply's second byte. The BadCrc case expects this frame to fail
// the CRC check as an EncodingError.
ByteBuffer bad_crc_reply() {
    ByteBuffer frame = kReply;
    frame[1] ^= 0x01;
    return frame;
}

// Each case is named by its own name field. The kReply after each bad frame shows that a failing
// frame ends the handshake even with a good reply right behind it.
INSTANTIATE_TEST_SUITE_P(
    Answers, Handshakes,
    ::testing::Values(
        HandshakeCase{"Reply", {{10ms, kReply}}, identified(0xFF, kIdentifier)},
        HandshakeCase{"StrainorReply", {{10ms, id_reply(0xFE, ~0ull)}}, identified(0xFE, ~0ull)},
        // Judging the code is the client's job.
        HandshakeCase{"UnknownCode", {{10ms, id_reply(0x07, 9)}}, identified(0x07, 9)},
        HandshakeCase{
            "ReplySpreadOverTime",
            {{1s, ByteBuffer(kReply.begin(), kReply.begin() + 5)}, {4s, ByteBuffer(kReply.begin() + 5, kReply.end())}},
            identified(0xFF, kIdentifier)},
        HandshakeCase{
            "ThreeOtherFramesThenReply", {{10ms, concat(repeat(kData, 3), kReply)}}, identified(0xFF, kIdentifier)},
        HandshakeCase{"EmptyFramesSpendNoAttempt",
                      {{10ms, concat(ByteBuffer(5, 0), concat(repeat(kData, 3), kReply))}},
                      identified(0xFF, kIdentifier)},
        HandshakeCase{"FourOtherFramesUseUpTheAttempts",
                      {{10ms, concat(repeat(kData, 4), kReply)}},
                      failed(kNoId, typeid(ProtocolError))},

        // The deadline: 5000 ms from the start in all.
        HandshakeCase{"SilenceUntilJustBeforeTheDeadline", {{4999ms, {}}}, kPending},
        HandshakeCase{"Silence", {{5s, {}}}, failed(kNoId, typeid(ProtocolError))},
        HandshakeCase{"ReplyJustBeforeTheDeadline", {{4999ms, kReply}}, identified(0xFF, kIdentifier)},
        HandshakeCase{"ReplyAtTheDeadlineIsTooLate", {{5s, kReply}}, failed(kNoId, typeid(ProtocolError))},
        HandshakeCase{"HalfAReplyThenNothing",
                      {{100ms, ByteBuffer(kReply.begin(), kReply.begin() + 6)}, {5s, {}}},
                      failed(kNoId, typeid(ProtocolError))},
        HandshakeCase{"ATrickleWithoutAFrame",
                      {{1s, {0x01}}, {2s, {0x01}}, {3s, {0x01}}, {4s, {0x01}}, {4999ms, {0x01}}, {5s, {0x01}}},
                      failed(kNoId, typeid(ProtocolError))},

        // Frames that end it at once, with their own failure.
        HandshakeCase{"OversizeFrame",
                      {{10ms, concat(ByteBuffer(FrameAssembler::kMaxFrameSize + 1, 0x01), concat({0}, kReply))}},
                      failed("Protocol: Frame exceeds the maximum size.", typeid(ProtocolError))},
        HandshakeCase{"BadCrc",
                      {{10ms, concat(bad_crc_reply(), kReply)}},
                      failed("CRC: CRC failed check failed.", typeid(EncodingError))},
        HandshakeCase{"MalformedCobs",
                      {{10ms, concat(ByteBuffer{0x05, 0x01, 0x00}, kReply)}},
                      failed("COBS: Bad block size detected during decoding.", typeid(EncodingError))},
        HandshakeCase{"TooShortToHoldAHeader",
                      {{10ms, concat(frame_of({}), kReply)}},
                      failed("Protocol: Packet size after COBS decoding is not big enough to contain data.",
                             typeid(ProtocolError))},
        HandshakeCase{"DetailsOfEightBytes",
                      {{10ms, concat(frame_of({0xFE, 0xFF, 1, 2, 3, 4, 5, 6, 7}), kReply)}},
                      failed("Protocol: Data is not correct size to contain device details", typeid(ProtocolError))},

        // Whatever follows the reply belongs to the session, split frames included.
        HandshakeCase{"FramesWithTheReplyGoToTheSession",
                      {{10ms, concat(kReply, concat(data_frame({1}), ByteBuffer(kData.begin(), kData.begin() + 4)))},
                       {20ms, ByteBuffer(kData.begin() + 4, kData.end())}},
                      identified(0xFF, kIdentifier, {{1}, {0xFF, 0x66, 0x08}})},
        HandshakeCase{"AFifthFrameAfterTheReplyIsNoAttempt",
                      {{10ms, concat(repeat(kData, 3), concat(kReply, repeat(kData, 2)))}},
                      identified(0xFF, kIdentifier, {{0xFF, 0x66, 0x08}, {0xFF, 0x66, 0x08}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Handshake, RequestIsTheIdentificationRequestFrame) {
    // The request a new handshake offers for sending must equal the identification request frame
    // the test support builds.
    EXPECT_EQ(Handshake(Handshake::Clock::now()).request(), test::kIdRequest);
}

TEST(Handshake, DeadlineIsFiveSecondsFromTheStart) {
    const auto start = Handshake::Clock::now();
    // The same 5000 ms the Silence and ReplyAtTheDeadlineIsTooLate cases rely on: reaching start +
    // 5000 ms already counts as late.
    EXPECT_EQ(Handshake(start).deadline(), start + 5000ms);
}

// The session starts its own clock: 65 s from the hand-over before its first packet.
TEST(Handshake, TheSessionItHandsOverStartsItsClockThen) {
    const auto start = Handshake::Clock::now();
    Handshake handshake(start);
    // Received at 3 s, well inside the 5 s deadline, so the handshake is Identified before the
    // hand-over.
    handshake.receive(kReply, start + 3s);
    ASSERT_EQ(handshake.status(), Status::Identified);
    Session session = handshake.into_session(start + 4s);
    // Handed over at 4 s, plus 65 s, gives 69 s. The session's clock starts at into_session, not
    // at the handshake's start or at the reply.
    EXPECT_EQ(session.deadline(), start + 69s);
}

}  // namespace
}  // namespace korvel
