// The bounded queue between the loops and the consumer: a consumer that stops polling
// stops the reading, never more than queue_size events wait, nothing is lost; and the
// queue and the backoff on their own.

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "fleet/backoff.hpp"
#include "fleet/event_queue.hpp"
#include "fleet_test_support.hpp"
#include "korvel/fleet/fleet.hpp"

namespace korvel {
namespace {

using testing::NodeSimProcess;
using namespace test;

// Waits for `done` to hold, looking every few milliseconds.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds wait = kFleetWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 5);
    }
    return true;
}

TEST(FleetBackPressure, AConsumerThatStopsLosesNothingAndHoldsNoMore) {
    constexpr std::uint64_t kPackets = 20000;
    constexpr std::size_t kQueue = 256;
    NodeSimProcess sim(sim_path(), {"--flood", "--timestamp", "--count", std::to_string(kPackets), "--quiet"});
    FleetOptions options = quick_options();
    options.queue_size = kQueue;
    Fleet fleet(options);
    const NodeId node = fleet.add("127.0.0.1", sim.get_port());
    fleet.start();

    ASSERT_TRUE(eventually([&] { return fleet.stats().queued == kQueue; }));
    // Stalled: the count stays put, nothing more is decoded into the queue.
    const std::uint64_t packets = fleet.status(node).packets;
    EXPECT_EQ(packets, kQueue - 1);  // and the connected event
    for (int i = 0; i < 20; ++i) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
        EXPECT_EQ(fleet.stats().queued, kQueue);
        EXPECT_EQ(fleet.status(node).packets, packets);
    }

    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodePacket>(node, kPackets));
    EXPECT_EQ(log.count<NodePacket>(node), kPackets);
    EXPECT_EQ(log.story(node), "CP");
    std::uint64_t previous = 0;
    for (const NodePacket* packet : log.of<NodePacket>(node)) {
        const std::uint64_t sent = sent_at_ns(packet->data);
        ASSERT_GT(sent, previous);
        previous = sent;
    }
}

TEST(FleetBackPressure, StalledNodesOfSeveralLoopsAllResume) {
    constexpr std::uint64_t kPackets = 3000;
    NodeSimProcess sim(sim_path(), {"--flood", "--count", std::to_string(kPackets), "--quiet"});
    FleetOptions options = quick_options();
    options.queue_size = 16;
    options.threads = 3;
    Fleet fleet(options);
    std::vector<NodeId> nodes;
    for (int i = 0; i < 6; ++i) {
        nodes.push_back(fleet.add("127.0.0.1", sim.get_port()));
    }
    fleet.start();
    EventLog log(fleet);
    // Small batches, so the queue fills and drains many times over.
    ASSERT_TRUE(log.wait_until([&](const EventLog& l) {
        for (const NodeId node : nodes) {
            if (l.count<NodePacket>(node) < kPackets) {
                return false;
            }
        }
        return true;
    }));
    for (const NodeId node : nodes) {
        EXPECT_EQ(log.count<NodePacket>(node), kPackets);
    }
    EXPECT_LE(fleet.stats().queued, 16u);
}

FleetEvent event_of(NodeId node) {
    return FleetEvent{node, {}, NodePacket{}};
}

TEST(FleetEventQueue, GrantsNoMoreThanItsCapacityAndCallsBackAtHalf) {
    EventQueue queue(4);
    int callbacks = 0;
    queue.on_room([&] { ++callbacks; });
    queue.set_open(true);
    EXPECT_EQ(queue.reserve(10), 4u);
    EXPECT_EQ(queue.reserve(1), 0u);  // full of reservations: this loop waits for room
    std::vector<FleetEvent> batch{event_of(1), event_of(2), event_of(3)};
    queue.commit(batch, 4);  // one slot given back: not yet half free
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(callbacks, 0);

    std::vector<FleetEvent> out;
    EXPECT_EQ(queue.take(out, 1, std::nullopt), 1u);
    EXPECT_EQ(out[0].node, 1u);
    EXPECT_EQ(callbacks, 1);  // 2 of 4 left: half
    EXPECT_EQ(queue.take(out, 10, std::nullopt), 2u);
    EXPECT_EQ(callbacks, 1);  // nobody asked again
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].node, 3u);
}

TEST(FleetEventQueue, UnusedReservationsOfOneLoopWakeAnother) {
    EventQueue queue(2);
    int callbacks = 0;
    queue.on_room([&] { ++callbacks; });
    EXPECT_EQ(queue.reserve(2), 2u);  // loop A
    EXPECT_EQ(queue.reserve(2), 0u);  // loop B waits
    std::vector<FleetEvent> none;
    queue.commit(none, 2);  // A had nothing after all
    EXPECT_EQ(callbacks, 1);
}

TEST(FleetEventQueue, ForgetsARemovedNodesEventsQueuedAndToCome) {
    EventQueue queue(16);
    queue.set_open(true);
    std::vector<FleetEvent> batch{event_of(1), event_of(2), event_of(1), event_of(3)};
    queue.commit(batch, queue.reserve(4));
    std::vector<FleetEvent> out;
    queue.take(out, 1, std::nullopt);  // the first batch is now partly taken
    queue.forget(1, true);
    EXPECT_EQ(queue.size(), 2u);
    batch = {event_of(1), event_of(4)};
    queue.commit(batch, queue.reserve(2));  // its loop had not let it go yet
    queue.release(1);
    batch = {event_of(5)};
    queue.commit(batch, queue.reserve(1));
    queue.take(out, 10, std::nullopt);
    std::vector<NodeId> nodes;
    for (const FleetEvent& event : out) {
        nodes.push_back(event.node);
    }
    EXPECT_EQ(nodes, (std::vector<NodeId>{1, 2, 3, 4, 5}));
    EXPECT_EQ(queue.size(), 0u);
}

TEST(FleetEventQueue, DescriptorIsReadableExactlyWhileEventsWait) {
    EventQueue queue(8);
    queue.set_open(true);
    const auto readable = [&] {
        pollfd entry{queue.fileno(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    std::vector<FleetEvent> batch{event_of(1), event_of(2)};
    queue.commit(batch, queue.reserve(2));
    EXPECT_TRUE(readable());
    std::vector<FleetEvent> out;
    queue.take(out, 1, std::nullopt);
    EXPECT_TRUE(readable());
    queue.take(out, 1, std::nullopt);
    EXPECT_FALSE(readable());
}

TEST(FleetEventQueue, ClosingWakesAWaitingConsumer) {
    EventQueue queue(8);
    queue.set_open(true);
    std::atomic<bool> returned{false};
    std::thread consumer([&] {
        std::vector<FleetEvent> out;
        queue.take(out, 1, std::nullopt);
        returned = true;
    });
    // Closed later or sooner, the waiting take must come back.
    queue.set_open(false);
    consumer.join();
    EXPECT_TRUE(returned);
    std::vector<FleetEvent> out;
    EXPECT_EQ(queue.take(out, 1, std::nullopt), 0u);  // closed and empty: no wait
}

TEST(FleetBackoff, DoublesFromTheMinimumUpToTheMaximumWithJitter) {
    using std::chrono::milliseconds;
    std::minstd_rand random(7);
    const milliseconds least[] = {milliseconds(100), milliseconds(200),  milliseconds(400),
                                  milliseconds(800), milliseconds(1000), milliseconds(1000)};
    for (unsigned failures = 1; failures <= 6; ++failures) {
        const auto low = least[failures - 1];
        const auto high = std::min<std::chrono::steady_clock::duration>(low + low / 2, milliseconds(1000));
        auto seen_low = std::chrono::steady_clock::duration::max();
        auto seen_high = std::chrono::steady_clock::duration::min();
        for (int draw = 0; draw < 1000; ++draw) {
            const auto delay = backoff_delay(failures, milliseconds(100), milliseconds(1000), random);
            ASSERT_GE(delay, low) << failures;
            ASSERT_LE(delay, high) << failures;
            seen_low = std::min(seen_low, delay);
            seen_high = std::max(seen_high, delay);
        }
        if (low < high) {
            EXPECT_LT(seen_low, low + (high - low) / 10) << "no spread at " << failures;
            EXPECT_GT(seen_high, high - (high - low) / 10) << "no spread at " << failures;
        }
    }
    EXPECT_EQ(backoff_delay(1000, milliseconds(100), milliseconds(1000), random), milliseconds(1000));
}

}  // namespace
}  // namespace korvel
