// The bounded queue between the loops and the consumer: a consumer that stops polling
// stops the reading, never more than queue_size events wait, nothing is lost; and the
// queue and the backoff on their own.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "korvel/fleet/backoff.hpp"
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

// Every packet once, in the order the node sent them (by their --timestamp).
bool in_send_order(const std::vector<const NodePacket*>& packets) {
    std::uint64_t previous = 0;
    for (const NodePacket* packet : packets) {
        const std::uint64_t sent = sent_at_ns(packet->data);
        if (sent <= previous) {
            return false;
        }
        previous = sent;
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
    EXPECT_TRUE(in_send_order(log.of<NodePacket>(node)));
}

// Resident memory of this process, in KiB.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Many nodes flood large frames and no one polls: what the fleet holds beyond the
// queue does not grow with the number of nodes (each stalled link keeping what its last
// read brought would hold 64 KiB a node here, 6 MiB in all). In a child: the resident set
// is the process's.
TEST(FleetBackPressure, StalledNodesHoldNoMoreThanTheQueueBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are in the resident set";
#endif
    constexpr int kNodes = 100;
    constexpr std::size_t kQueueBytes = 128 * 1024;
    // The links' own state (a few KiB a node), a wait's reads and the allocator's slack.
    constexpr long kAllowanceKib = 1024 + kNodes * 8;
    const ChildOutcome outcome = run_in_child(
        [] {
            NodeSimProcess sim(sim_path(), {"--flood", "--records", "300", "--quiet"});
            FleetOptions options = quick_options();
            options.queue_bytes = kQueueBytes;
            Fleet fleet(options);
            for (int i = 0; i < kNodes; ++i) {
                fleet.add("127.0.0.1", sim.get_port());
            }
            const long before = resident_kib();
            fleet.start();
            // No consumer: the nodes identify while the queue is full (their replies are
            // read), then wait. Once all do, it takes half of the queue (the nodes held back
            // are read again, their sockets full by now) and stops for good.
            if (!eventually([&] { return fleet.stats().streaming == kNodes; })) {
                std::fprintf(stderr, "%zu of %d nodes streaming\n", fleet.stats().streaming, kNodes);
                return 2;
            }
            std::vector<FleetEvent> taken;
            while (fleet.stats().queued_bytes > kQueueBytes / 2) {
                fleet.poll(taken, 100ms, 1);
                taken.clear();
            }
            // Settled once the resident set has not grown for a second.
            long settled = before;
            const auto settle_by = std::chrono::steady_clock::now() + kFleetWait;
            for (auto since = std::chrono::steady_clock::now();
                 std::chrono::steady_clock::now() - since < std::chrono::seconds(1) &&
                 std::chrono::steady_clock::now() < settle_by;) {
                pollfd none{-1, 0, 0};
                ::poll(&none, 0, 50);  // between samples of the resident set
                if (const long now = resident_kib(); now > settled) {
                    settled = now;
                    since = std::chrono::steady_clock::now();
                }
            }
            const long grown = settled - before;
            const long bound = static_cast<long>(kQueueBytes / 1024) + kAllowanceKib;
            std::fprintf(stderr, "resident set grew by %ld KiB (bound %ld KiB), the queue holds %zu bytes\n", grown,
                         bound, fleet.stats().queued_bytes);
            return grown <= bound ? 0 : 1;
        },
        std::chrono::milliseconds(3 * kFleetWait));
    EXPECT_TRUE(outcome.in_time);
    EXPECT_EQ(outcome.status, 0) << "signal " << outcome.signal;
}

// Time the fleet holds a node back is not the node's silence: a consumer away for longer
// than the inactivity limit (2 s here) finds every packet the node sent, and no end.
TEST(FleetBackPressure, AConsumerAwayLongerThanTheInactivityLimitLosesNothing) {
    constexpr std::uint64_t kPackets = 3000;
    constexpr std::size_t kQueue = 200;
    NodeSimProcess sim(sim_path(), {"--rate", "500", "--timestamp", "--count", std::to_string(kPackets), "--quiet"});
    FleetOptions options = quick_options();
    options.queue_size = kQueue;
    options.inactivity_limit = 2s;
    Fleet fleet(options);
    const NodeId node = fleet.add("127.0.0.1", sim.get_port());
    fleet.start();
    ASSERT_TRUE(eventually([&] { return fleet.stats().queued == kQueue; }));
    // The consumer is away; this wait is the scenario, not a synchronisation.
    std::this_thread::sleep_for(5s);

    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodePacket>(node, kPackets)) << log.story(node);
    EXPECT_EQ(log.story(node), "CP");
    EXPECT_TRUE(in_send_order(log.of<NodePacket>(node)));
}

// Large frames fill memory long before the event bound: the byte bound holds them back.
TEST(FleetBackPressure, LargeFramesAreBoundedByBytes) {
    // Enough frames that the queue fills and the nodes wait, few enough that a sanitizer
    // build decodes them all well within the wait.
    constexpr std::uint64_t kPackets = 120;
    constexpr std::size_t kBytes = 2 * 1024 * 1024;
    // 20,000 records: frames of about 60 KB, under the frame cap.
    NodeSimProcess sim(sim_path(), {"--flood", "--records", "20000", "--count", std::to_string(kPackets), "--quiet"});
    FleetOptions options = quick_options();
    options.connect_timeout = 10s;  // a loaded machine may be slow to accept
    options.queue_bytes = kBytes;
    options.threads = 2;
    Fleet fleet(options);
    const NodeId a = fleet.add("127.0.0.1", sim.get_port());
    const NodeId b = fleet.add("127.0.0.1", sim.get_port());
    fleet.start();
    // Both loops stall on bytes, with far fewer events than the event bound.
    ASSERT_TRUE(eventually([&] { return fleet.stats().queued_bytes >= kBytes; }));
    ASSERT_TRUE(eventually([&] {
        const std::uint64_t before = fleet.stats().packets;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 50);
        return fleet.stats().packets == before;
    }));
    const FleetStats stats = fleet.stats();
    EXPECT_EQ(stats.queue_bytes, kBytes);
    EXPECT_LE(stats.queued_bytes, kBytes + 2 * 64 * 1024);  // one frame past it per loop at most
    EXPECT_LT(stats.queued, 40u);

    EventLog log(fleet);
    ASSERT_TRUE(log.wait_until(
        [&](const EventLog& l) { return l.count<NodePacket>(a) >= kPackets && l.count<NodePacket>(b) >= kPackets; },
        3 * kFleetWait));
    // A connection attempt that failed on a loaded machine may come first; once
    // streaming, nothing ends the link and nothing repeats.
    for (const NodeId node : {a, b}) {
        const std::string story = log.story(node);
        EXPECT_EQ(story.substr(story.find('C')), "CP") << story;
        EXPECT_EQ(log.count<NodePacket>(node), kPackets);
    }
    EXPECT_EQ(fleet.stats().queued_bytes, 0u);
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

FleetEvent packet_of(NodeId node, std::size_t size) {
    FleetEvent event{node, {}, NodePacket{}};
    std::get<NodePacket>(event.what).data.assign(ByteBuffer(size, 0x42));
    return event;
}

constexpr std::size_t kNoByteBound = std::size_t{1} << 40;

// Stands for a loop: counts the wake-ups the queue gives it.
struct CountingWaiter : RoomWaiter {
    void room_available() override { ++wakes; }
    int wakes = 0;
};

TEST(FleetEventQueue, GrantsNoMoreThanItsCapacityAndWakesAtHalf) {
    EventQueue queue(4, kNoByteBound);
    CountingWaiter loop;
    queue.set_open(true);
    const EventQueue::Room room = queue.reserve(10, loop);
    EXPECT_EQ(room.events, 4u);
    EXPECT_EQ(queue.reserve(1, loop).events, 0u);  // full of reservations: this loop waits for room
    std::vector<FleetEvent> batch{event_of(1), event_of(2), event_of(3)};
    queue.commit(batch, room);  // one slot given back: not yet half free
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(loop.wakes, 0);

    std::vector<FleetEvent> out;
    EXPECT_EQ(queue.take(out, 1, std::nullopt), 1u);
    EXPECT_EQ(out[0].node, 1u);
    EXPECT_EQ(loop.wakes, 1);  // 2 of 4 left: half
    EXPECT_EQ(queue.take(out, 10, std::nullopt), 2u);
    EXPECT_EQ(loop.wakes, 1);  // nobody asked again
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].node, 3u);
}

TEST(FleetEventQueue, WakesOnlyTheLoopsThatFoundItFull) {
    EventQueue queue(2, kNoByteBound);
    CountingWaiter a;
    CountingWaiter b;
    CountingWaiter c;
    const EventQueue::Room room = queue.reserve(2, a);
    EXPECT_EQ(queue.reserve(2, b).events, 0u);  // b waits
    EXPECT_EQ(queue.reserve(2, b).events, 0u);  // and is woken once
    std::vector<FleetEvent> none;
    queue.commit(none, room);  // a had nothing after all
    EXPECT_EQ(a.wakes, 0);
    EXPECT_EQ(b.wakes, 1);
    EXPECT_EQ(c.wakes, 0);

    const EventQueue::Room again = queue.reserve(2, a);
    EXPECT_EQ(queue.reserve(1, c).events, 0u);
    queue.cancel_wait(c);  // c's loop has gone
    queue.commit(none, again);
    EXPECT_EQ(c.wakes, 0);
}

TEST(FleetEventQueue, BoundsTheBytesItHoldsAndReportsThem) {
    constexpr std::size_t kFrame = 60000;  // a legal data frame's worth
    const std::size_t frame_bytes = footprint(packet_of(1, kFrame));
    EXPECT_GT(frame_bytes, kFrame);
    EventQueue queue(65536, 3 * frame_bytes + frame_bytes / 2);
    CountingWaiter loop;
    queue.set_open(true);
    std::size_t committed = 0;
    // As a loop does: take events while the room's bytes last, one event past them at most.
    for (;;) {
        const EventQueue::Room room = queue.reserve(1024, loop);
        if (room.events == 0) {
            break;
        }
        std::vector<FleetEvent> batch;
        std::size_t bytes = 0;
        while (batch.size() < room.events && bytes < room.bytes) {
            batch.push_back(packet_of(1, kFrame));
            bytes += footprint(batch.back());
        }
        committed += batch.size();
        queue.commit(batch, room);
    }
    EXPECT_EQ(committed, 4u);  // three and a half fit; the fourth is the one past
    EXPECT_EQ(queue.size(), 4u);
    EXPECT_EQ(queue.bytes(), 4 * frame_bytes);
    EXPECT_LT(queue.bytes(), queue.byte_capacity() + frame_bytes);

    std::vector<FleetEvent> out;
    queue.take(out, 2, std::nullopt);
    EXPECT_EQ(loop.wakes, 0);  // two frames' worth of three and a half: above half
    queue.take(out, 1, std::nullopt);
    EXPECT_EQ(loop.wakes, 1);
    queue.take(out, 10, std::nullopt);
    EXPECT_EQ(queue.bytes(), 0u);
}

TEST(FleetEventQueue, ForgetsARemovedNodesEventsQueuedAndToCome) {
    EventQueue queue(16, kNoByteBound);
    queue.set_open(true);
    std::vector<FleetEvent> batch{event_of(1), event_of(2), event_of(1), event_of(3)};
    CountingWaiter loop;
    queue.commit(batch, queue.reserve(4, loop));
    std::vector<FleetEvent> out;
    queue.take(out, 1, std::nullopt);  // the first batch is now partly taken
    queue.forget(1, true);
    EXPECT_EQ(queue.size(), 2u);
    batch = {event_of(1), event_of(4)};
    queue.commit(batch, queue.reserve(2, loop));  // its loop had not let it go yet
    queue.release(1);
    batch = {event_of(5)};
    queue.commit(batch, queue.reserve(1, loop));
    queue.take(out, 10, std::nullopt);
    std::vector<NodeId> nodes;
    for (const FleetEvent& event : out) {
        nodes.push_back(event.node);
    }
    EXPECT_EQ(nodes, (std::vector<NodeId>{1, 2, 3, 4, 5}));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.bytes(), 0u);
}

bool readable(const EventQueue& queue) {
    pollfd entry{queue.fileno(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

TEST(FleetEventQueue, DescriptorIsReadableFromAPublishUntilTheQueueIsEmpty) {
    EventQueue queue(8, kNoByteBound);
    CountingWaiter loop;
    queue.set_open(true);
    EXPECT_FALSE(readable(queue));
    std::vector<FleetEvent> batch{event_of(1), event_of(2)};
    queue.commit(batch, queue.reserve(2, loop));
    EXPECT_FALSE(readable(queue)) << "a commit alone does not wake the consumer";
    queue.publish();
    EXPECT_TRUE(readable(queue));
    std::vector<FleetEvent> out;
    queue.take(out, 1, std::nullopt);
    EXPECT_TRUE(readable(queue));
    queue.take(out, 1, std::nullopt);
    EXPECT_FALSE(readable(queue));
    queue.publish();
    EXPECT_FALSE(readable(queue)) << "nothing waits";
}

TEST(FleetEventQueue, ManyWaitingEventsWakeTheConsumerWithoutAPublish) {
    EventQueue queue(8, kNoByteBound);
    CountingWaiter loop;
    queue.set_open(true);
    std::vector<FleetEvent> batch{event_of(1), event_of(1), event_of(1)};
    queue.commit(batch, queue.reserve(3, loop));
    EXPECT_FALSE(readable(queue));
    batch = {event_of(1)};
    queue.commit(batch, queue.reserve(1, loop));  // half the queue
    EXPECT_TRUE(readable(queue));
}

// A consumer that comes by itself takes what was committed, published or not; one that
// waits gets it by its deadline at the latest.
TEST(FleetEventQueue, UnpublishedEventsAreTakenByTheDeadline) {
    EventQueue queue(8, kNoByteBound);
    CountingWaiter loop;
    queue.set_open(true);
    std::vector<FleetEvent> out;
    std::atomic<bool> waiting{false};
    std::thread consumer([&] {
        waiting = true;
        queue.take(out, 8, EventQueue::Clock::now() + std::chrono::milliseconds(200));
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    std::vector<FleetEvent> batch{event_of(1)};
    queue.commit(batch, queue.reserve(1, loop));
    consumer.join();  // whether it went to sleep before the commit or not
    EXPECT_EQ(out.size(), 1u);

    batch = {event_of(2)};
    queue.commit(batch, queue.reserve(1, loop));
    out.clear();
    EXPECT_EQ(queue.take(out, 8, EventQueue::Clock::now()), 1u);
}

TEST(FleetEventQueue, ClosingWakesAWaitingConsumer) {
    EventQueue queue(8, kNoByteBound);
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
