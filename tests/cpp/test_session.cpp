// The protocol session without I/O: scripts of bytes and times in, events out. Every
// script is fed whole, in small reads and a byte at a time, through both ways in, and
// must give the same events.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "codec_test_support.hpp"
#include "korvel/protocol/frame_assembler.hpp"
#include "korvel/protocol/session.hpp"
#include "wire_frames.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::bad_crc_frame;
using test::concat;
using test::data_frame;
using test::hex;
using test::repeat;

constexpr std::size_t kCap = FrameAssembler::kMaxFrameSize;
const std::string kCrc = "CRC: CRC failed check failed.";
const std::string kTooLarge = "Protocol: Frame exceeds the maximum size.";
const std::string kDead = "Socket appears to be dead (no message received in 60000ms)";
const std::string kRefused = "Protocol: handler refused it";

// ---- scripts ----

struct Step {
    enum class Kind { Bytes, Tick, LinkFails, Hold, Release } kind;
    milliseconds at;  // since the session's start
    ByteBuffer bytes;
    std::string message;
};

Step bytes(milliseconds at, ByteBuffer b) {
    return {Step::Kind::Bytes, at, std::move(b), {}};
}
Step tick(milliseconds at) {
    return {Step::Kind::Tick, at, {}, {}};
}
Step link_fails(milliseconds at, std::string message) {
    return {Step::Kind::LinkFails, at, {}, std::move(message)};
}
Step hold(milliseconds at) {
    return {Step::Kind::Hold, at, {}, {}};
}
Step release(milliseconds at) {
    return {Step::Kind::Release, at, {}, {}};
}

// Events as text, so a failing case shows the whole sequence.
std::string packet(std::uint8_t first_data_byte) {
    return "packet FD FF " + std::to_string(first_data_byte);
}
std::string warning(const std::string& message) {
    return "warning 200 " + message;
}
std::string end(int code, const std::string& message) {
    return "end " + std::to_string(code) + " " + message;
}

// A one-record data packet whose value byte tells it apart in the events.
ByteBuffer good(std::uint8_t n) {
    return data_frame({0xFF, n, 0x08});
}

// Bytes [from, to) of a frame; to == 0: up to its end.
ByteBuffer slice(const ByteBuffer& frame, std::size_t from, std::size_t to = 0) {
    return ByteBuffer(frame.begin() + static_cast<std::ptrdiff_t>(from),
                      to == 0 ? frame.end() : frame.begin() + static_cast<std::ptrdiff_t>(to));
}

// The consumer refuses every packet whose value byte is this.
constexpr std::uint8_t kRefusedValue = 0xEE;

// How a script's bytes reach the session.
enum class Way { Receive, ReadsOf1, ReadsOf7, ReadsOf4096, WholeReads };

class Runner {
public:
    explicit Runner(Way way) : way(way) {}

    std::vector<std::string> run(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            const auto now = start + step.at;
            switch (step.kind) {
                case Step::Kind::Bytes:
                    feed(step.bytes, now);
                    break;
                case Step::Kind::Tick:
                    session.tick(now);
                    break;
                case Step::Kind::LinkFails:
                    session.link_failed(step.message);
                    break;
                case Step::Kind::Hold:
                    session.hold(now);
                    break;
                case Step::Kind::Release:
                    session.release(now);
                    break;
            }
            drain();
        }
        return events;
    }

    Session::Clock::time_point start = Session::Clock::now();
    Session session{start};

private:
    void feed(const ByteBuffer& stream, Session::Clock::time_point now) {
        if (way == Way::Receive) {
            session.receive(stream, now);
            return;
        }
        const std::size_t read_size = way == Way::ReadsOf1      ? 1
                                      : way == Way::ReadsOf7    ? 7
                                      : way == Way::ReadsOf4096 ? 4096
                                                                : FrameAssembler::kReadSize;
        for (std::size_t at = 0; at < stream.size();) {
            // As a reader would: never more than the session has room for, and the
            // events drained after every read.
            const std::size_t n = std::min({read_size, stream.size() - at, session.read_capacity()});
            ASSERT_GT(n, 0u) << "no room to read into after draining";
            std::memcpy(session.read_buffer(), stream.data() + at, n);
            session.commit(n, now);
            at += n;
            drain();
        }
    }

    void drain() {
        Session::Event event;
        while (session.next(event)) {
            ASSERT_FALSE(ended) << "an event after the end";
            if (const auto* p = std::get_if<Session::Packet>(&event)) {
                ASSERT_GE(p->data.size(), 2u);
                events.push_back("packet " + test_hex(p->header) + " " + test_hex(p->data[0]) + " " +
                                 std::to_string(p->data[1]));
                if (p->data[1] == kRefusedValue) {
                    session.packet_failed(kRefused);
                }
            } else if (const auto* w = std::get_if<Session::Warning>(&event)) {
                EXPECT_EQ(w->rejection, test::kRejection);
                events.push_back("warning " + std::to_string(w->code) + " " + w->message);
            } else {
                const auto& e = std::get<Session::End>(event);
                events.push_back("end " + std::to_string(e.code) + " " + e.message);
                ended = true;
            }
        }
        EXPECT_EQ(session.ended(), ended);
    }

    static std::string test_hex(std::uint8_t b) {
        static constexpr char digits[] = "0123456789ABCDEF";
        return {digits[b >> 4], digits[b & 0xF]};
    }

    Way way;
    std::vector<std::string> events;
    bool ended = false;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> events;
};

// Failures name the case, not its bytes.
void PrintTo(const Script& c, std::ostream* os) {
    *os << c.name;
}

std::size_t script_bytes(const Script& s) {
    std::size_t n = 0;
    for (const Step& step : s.steps) {
        n += step.bytes.size();
    }
    return n;
}

class SessionScripts : public ::testing::TestWithParam<Script> {};

TEST_P(SessionScripts, GiveTheSameEventsHoweverTheBytesArrive) {
    const Script& s = GetParam();
    for (Way way : {Way::Receive, Way::ReadsOf1, Way::ReadsOf7, Way::ReadsOf4096, Way::WholeReads}) {
        if ((way == Way::ReadsOf1 || way == Way::ReadsOf7) && script_bytes(s) > 200000) {
            continue;  // the floods are cut finely enough by the other ways
        }
        EXPECT_EQ(Runner(way).run(s.steps), s.events) << "way " << static_cast<int>(way);
    }
}

std::vector<std::string> times(std::size_t n, const std::string& event) {
    return std::vector<std::string>(n, event);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A node that sends one byte of a never-ending frame every 4 s from the start.
std::vector<Step> drip_until(milliseconds last) {
    std::vector<Step> steps;
    for (milliseconds t = 0ms; t <= last; t += 4s) {
        steps.push_back(bytes(t, {0x01}));
    }
    return steps;
}

// The largest frame accepted: a packet whose frame is exactly the cap.
ByteBuffer packet_of_cap_size() {
    for (std::size_t n = kCap - 300;; ++n) {
        ByteBuffer frame = data_frame(concat({0xFF, 0x42, 0x08}, ByteBuffer(n, 0x01)));
        if (frame.size() == kCap + 1) {
            return frame;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SessionScripts,
    ::testing::Values(
        // Framing.
        Script{"OnePacket", {bytes(0s, good(1))}, {packet(1)}},
        Script{"CoalescedFrames",
               {bytes(0s, concat(good(1), concat(good(2), good(3))))},
               {packet(1), packet(2), packet(3)}},
        Script{"FrameSplitAcrossTimes", {bytes(1s, slice(good(1), 0, 3)), bytes(2s, slice(good(1), 3))}, {packet(1)}},
        Script{"EmptyFramesAreSkipped",
               {bytes(0s, concat(hex("00 00"), concat(good(1), concat(hex("00 00 00"), good(2)))))},
               {packet(1), packet(2)}},
        Script{"FrameOfExactlyTheCap", {bytes(0s, packet_of_cap_size())}, {"packet FD FF 66"}},

        // Failures: a warning with the rejection to send, then on as before.
        Script{"BadCrc", {bytes(0s, concat(bad_crc_frame(), good(1)))}, {warning(kCrc), packet(1)}},
        Script{"MalformedCobs",
               {bytes(0s, concat(hex("02 00"), good(1)))},
               {warning("COBS: Bad block size detected during decoding."), packet(1)}},
        Script{"TooShortToHoldAHeader",
               {bytes(0s, concat(test::frame_of({}), good(1)))},
               {warning("Protocol: Packet size after COBS decoding is not big enough to contain data."), packet(1)}},
        Script{"GarbageBetweenPackets",
               {bytes(0s, concat(good(1), concat(hex("13 37 C0 DE 00"), good(2))))},
               {packet(1), warning("COBS: Bad block size detected during decoding."), packet(2)}},
        Script{"OneOverTheCap",
               {bytes(0s, concat(ByteBuffer(kCap + 1, 0x01), concat({0}, good(1))))},
               {warning(kTooLarge), packet(1)}},
        Script{"TwiceTheCapIsOneFailure",
               {bytes(0s, concat(ByteBuffer(2 * kCap, 0x01), concat({0}, good(1))))},
               {warning(kTooLarge), packet(1)}},
        Script{"EveryFurtherCapDiscardedIsAFailure",
               {bytes(0s, ByteBuffer(3 * kCap + 1, 0x01)), bytes(1s, concat({0}, good(1)))},
               times(3, warning(kTooLarge)) + std::vector{packet(1)}},
        Script{"UndelimitedFloodEndsAtTheTenthCap",
               {bytes(0s, ByteBuffer(10 * kCap + 1, 0x01)), bytes(1s, good(1))},
               times(9, warning(kTooLarge)) + std::vector{end(200, kTooLarge)}},

        // Counting failures.
        Script{"TenthFailureEndsTheRun",
               {bytes(0s, concat(repeat(bad_crc_frame(), 10), good(1)))},
               times(9, warning(kCrc)) + std::vector{end(200, kCrc)}},
        Script{"TenthFailureOfMixedKinds",
               {bytes(0s, concat(repeat(bad_crc_frame(), 5), concat(hex("02 00"), repeat(bad_crc_frame(), 3)))),
                bytes(1s, concat(ByteBuffer(kCap + 1, 0x01), {0}))},
               times(5, warning(kCrc)) + std::vector{warning("COBS: Bad block size detected during decoding.")} +
                   times(3, warning(kCrc)) + std::vector{end(200, kTooLarge)}},
        Script{
            "AGoodPacketResetsTheCount",
            {bytes(0s, concat(repeat(bad_crc_frame(), 9), concat(good(1), repeat(bad_crc_frame(), 10))))},
            times(9, warning(kCrc)) + std::vector{packet(1)} + times(9, warning(kCrc)) + std::vector{end(200, kCrc)}},
        Script{"ARefusedPacketIsAFailure",
               {bytes(0s, concat(good(kRefusedValue), good(1)))},
               {packet(kRefusedValue), warning(kRefused), packet(1)}},
        Script{"ARefusalCountsBeforeTheFramesReadWithIt",
               {bytes(0s, concat(repeat(bad_crc_frame(), 8),
                                 concat(good(kRefusedValue), concat(bad_crc_frame(), good(1)))))},
               times(8, warning(kCrc)) + std::vector{packet(kRefusedValue), warning(kRefused), end(200, kCrc)}},
        Script{"ARefusedPacketDoesNotResetTheCount",
               {bytes(0s, concat(repeat(bad_crc_frame(), 9), good(kRefusedValue)))},
               times(9, warning(kCrc)) + std::vector{packet(kRefusedValue), end(200, kRefused)}},

        // Inactivity counts delivered packets, not bytes.
        Script{"SixtyFiveSecondsBeforeTheFirstPacket", {tick(64999ms), tick(65s)}, {end(100, kDead)}},
        Script{
            "SixtySecondsAfterAPacket", {bytes(10s, good(1)), tick(69999ms), tick(70s)}, {packet(1), end(100, kDead)}},
        Script{"EachPacketRestartsTheClock",
               {bytes(50s, good(1)), bytes(100s, good(2)), tick(159999ms), tick(160s)},
               {packet(1), packet(2), end(100, kDead)}},
        Script{"ADripNeverCountsAsLife", drip_until(68s), {end(100, kDead)}},
        Script{"FailuresDoNotCountAsLife",
               {bytes(30s, bad_crc_frame()), bytes(60s, bad_crc_frame()), tick(65s)},
               {warning(kCrc), warning(kCrc), end(100, kDead)}},
        Script{"ARefusedPacketDoesNotCountAsLife",
               {bytes(10s, good(kRefusedValue)), tick(65s)},
               {packet(kRefusedValue), warning(kRefused), end(100, kDead)}},
        Script{"APacketCompletedByItsLastByteCountsFromThen",
               {bytes(1s, slice(good(1), 0, good(1).size() - 1)), bytes(40s, {0}), tick(99999ms), tick(100s)},
               {packet(1), end(100, kDead)}},
        Script{"BytesAtTheDeadlineComeTooLate", {bytes(65s, good(1))}, {end(100, kDead)}},

        // Time the consumer holds the stream back is not the node's silence.
        Script{"HeldTimeDoesNotCount",
               {bytes(10s, good(1)), hold(20s), tick(100s), release(200s), tick(249999ms), tick(250s)},
               {packet(1), end(100, kDead)}},
        Script{"HeldTimeDoesNotCountBeforeTheFirstPacket",
               {hold(30s), tick(90s), release(100s), tick(134999ms), tick(135s)},
               {end(100, kDead)}},
        Script{"BytesHeldBackAreDeliveredOnRelease",
               {bytes(0s, good(1)), hold(1s), release(100s), bytes(100s, good(2)), tick(159999ms), tick(160s)},
               {packet(1), packet(2), end(100, kDead)}},
        Script{"HoldingTwiceCountsFromTheFirst",
               {hold(10s), hold(50s), release(60s), release(61s), tick(114999ms), tick(115s)},
               {end(100, kDead)}},
        Script{"SilenceAfterAReleaseStillEndsTheRun",
               {bytes(0s, good(1)), hold(1s), release(2s), tick(61s)},
               {packet(1), end(100, kDead)}},

        // The link, and the end.
        Script{"LinkFailure",
               {bytes(0s, good(1)), link_fails(1s, "Socket: Connection closed by peer.")},
               {packet(1), end(101, "Socket: Connection closed by peer.")}},
        Script{"NothingAfterTheEnd",
               {tick(65s), bytes(66s, concat(good(1), bad_crc_frame())), link_fails(67s, "Socket: late"), tick(200s)},
               {end(100, kDead)}},
        Script{"FramesWaitingAtTheEndAreNotDelivered",
               {bytes(0s, concat(repeat(bad_crc_frame(), 10), concat(good(1), good(2))))},
               times(9, warning(kCrc)) + std::vector{end(200, kCrc)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Session, DeadlineIsSixtyFiveSecondsFromTheStartThenSixtyAfterEachPacket) {
    Runner runner(Way::Receive);
    EXPECT_EQ(runner.session.deadline(), runner.start + 65s);
    runner.run({bytes(7s, good(1))});
    EXPECT_EQ(runner.session.deadline(), runner.start + 67s);
    runner.run({bytes(9s, bad_crc_frame())});
    EXPECT_EQ(runner.session.deadline(), runner.start + 67s);
}

TEST(Session, HasNoDeadlineWhileHeld) {
    Runner runner(Way::Receive);
    runner.run({bytes(7s, good(1)), hold(8s)});
    EXPECT_TRUE(runner.session.held());
    EXPECT_EQ(runner.session.deadline(), Session::Clock::time_point::max());
    runner.run({release(10s)});
    EXPECT_FALSE(runner.session.held());
    EXPECT_EQ(runner.session.deadline(), runner.start + 69s);
}

// Another inactivity limit moves both deadlines and the message; the slack before the
// first packet stays 5 s.
TEST(Session, TheInactivityLimitIsTheOneGiven) {
    const auto start = Session::Clock::now();
    Session session(start, FrameAssembler(), 1500ms);
    EXPECT_EQ(session.deadline(), start + 6500ms);
    session.receive(good(1), start + 1s);
    Session::Event event;
    ASSERT_TRUE(session.next(event));
    EXPECT_FALSE(session.next(event));
    EXPECT_EQ(session.deadline(), start + 2500ms);
    session.tick(start + 2499ms);
    EXPECT_FALSE(session.next(event));
    session.tick(start + 2500ms);
    ASSERT_TRUE(session.next(event));
    const auto& end = std::get<Session::End>(event);
    EXPECT_EQ(end.code, 100);
    EXPECT_EQ(end.message, "Socket appears to be dead (no message received in 1500ms)");
    EXPECT_EQ(end.reason, DisconnectReason::Silent);
}

// A session over bytes someone else has started to split (the handshake's leftovers).
TEST(Session, ContinuesFromAnAssemblerThatHoldsBytesAlready) {
    FrameAssembler received;
    const ByteBuffer second = good(2);
    received.append(concat(good(1), ByteBuffer(second.begin(), second.begin() + 4)));
    const auto start = Session::Clock::now();
    Session session(start, std::move(received));
    session.receive(ByteBuffer(second.begin() + 4, second.end()), start + 1s);
    std::vector<std::uint8_t> values;
    Session::Event event;
    while (session.next(event)) {
        values.push_back(std::get<Session::Packet>(event).data[1]);
    }
    EXPECT_EQ(values, (std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
}  // namespace korvel
