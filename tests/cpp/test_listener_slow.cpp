// The listener's inactivity limit: 60 s without a delivered packet, 65 s before the
// first, whatever bytes trickle in. About 65 s of waiting, so it has its own executable
// and runs beside the other suites under ctest -j; its cases run at once.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "fake_node.hpp"
#include "korvel/client/device_client.hpp"
#include "recording_handler.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::data_frame;
using test::Event;
using test::FakeNode;
using test::RecordingHandler;
using Clock = std::chrono::steady_clock;

const std::string kDead = "Socket appears to be dead (no message received in 60000ms)";

struct Silence {
    Clock::duration since_last_activity;
    Event fatal;
    bool initialized_after;
};

enum class After { Nothing, OnePacket, OnePacketThenADrip };

// Connects, listens, optionally receives one packet, then waits for the node's
// silence to be reported; a drip is a byte of an unfinished frame every 4 s, which never
// makes a packet. Returns how long after the last packet (or the start) that came.
Silence listen_to_silence(After after) {
    const bool send_one_packet = after != After::Nothing;
    FakeNode node;
    node.serve([](FakeNode& n) { n.answer_identification(255, 1); });
    DeviceClient client("127.0.0.1", node.port());
    client.connect();
    node.join();
    auto handler = std::make_shared<RecordingHandler>();
    client.assign_receive_handler(handler);
    client.start_listening();
    auto last_activity = Clock::now();
    if (send_one_packet) {
        EXPECT_TRUE(node.write(data_frame({0xFF, 0x66, 0x08})));
        EXPECT_TRUE(handler->wait_for(Event::Kind::Data));
        last_activity = Clock::now();
    }
    if (after == After::OnePacketThenADrip) {
        // Paced by the wait for the end itself: no byte goes after it. Bounded, so a
        // listener that the drip keeps alive fails the timing check instead of hanging.
        const auto give_up = Clock::now() + 80s;
        while (Clock::now() < give_up && !handler->wait_for(Event::Kind::Fatal, 1, 4s)) {
            EXPECT_TRUE(node.write({0x01}));
        }
    }
    EXPECT_TRUE(handler->wait_for(Event::Kind::Fatal, 1, 100s));
    const auto since = Clock::now() - last_activity;
    client.stop_listening();  // reaps the ended thread, so the flags are final
    return {since, handler->fatal(), client.is_initialized()};
}

TEST(ListenerInactivity, SixtySecondsAfterAPacketSixtyFiveBeforeTheFirst) {
    // All at once: the suite takes as long as the longest.
    auto after_packet = std::async(std::launch::async, listen_to_silence, After::OnePacket);
    auto never = std::async(std::launch::async, listen_to_silence, After::Nothing);
    auto drip = std::async(std::launch::async, listen_to_silence, After::OnePacketThenADrip);

    const Silence a = after_packet.get();
    EXPECT_EQ(a.fatal.value, 100);
    EXPECT_EQ(a.fatal.message, kDead);
    EXPECT_FALSE(a.initialized_after);
    EXPECT_GE(a.since_last_activity, 59s);
    EXPECT_LT(a.since_last_activity, 64s);

    const Silence b = never.get();
    EXPECT_EQ(b.fatal.value, 100);
    EXPECT_EQ(b.fatal.message, kDead);
    EXPECT_FALSE(b.initialized_after);
    EXPECT_GE(b.since_last_activity, 64s);
    EXPECT_LT(b.since_last_activity, 69s);

    const Silence c = drip.get();
    EXPECT_EQ(c.fatal.value, 100);
    EXPECT_EQ(c.fatal.message, kDead);
    EXPECT_GE(c.since_last_activity, 59s);
    EXPECT_LT(c.since_last_activity, 64s);
}

}  // namespace
}  // namespace korvel
