// The listener's inactivity limit: twelve empty 5 s waits after a packet, thirteen
// before the first. About 65 s of waiting, so it has its own executable and runs
// beside the other suites under ctest -j.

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

// Connects, listens, optionally receives one packet, then waits for the node's
// silence to be reported. Returns how long after the last activity that came.
Silence listen_to_silence(bool send_one_packet) {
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
    EXPECT_TRUE(handler->wait_for(Event::Kind::Fatal, 1, 100s));
    const auto since = Clock::now() - last_activity;
    client.stop_listening();  // reaps the ended thread, so the flags are final
    return {since, handler->fatal(), client.is_initialized()};
}

TEST(ListenerInactivity, SixtySecondsAfterAPacketSixtyFiveBeforeTheFirst) {
    // Both at once: the suite takes as long as the longer of the two.
    auto after_packet = std::async(std::launch::async, listen_to_silence, true);
    auto never = std::async(std::launch::async, listen_to_silence, false);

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
}

}  // namespace
}  // namespace korvel
