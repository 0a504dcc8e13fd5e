// The fleet's main paths: nodes streaming with their models, status and totals, host
// names and literals, sending, adding and removing while streaming, several loops, and
// the arguments it refuses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_node.hpp"
#include "fleet_test_support.hpp"
#ifdef KORVEL_HAVE_URING
#include "fleet/uring_poller.hpp"
#endif
#include "korvel/core/errors.hpp"
#include "korvel/fleet/fleet.hpp"

namespace korvel {
namespace {

using testing::NodeSimProcess;
using namespace test;

// Two simulated nodes of different models share one fleet. Each must connect with the model and
// identifier its simulator was given, stream packets tagged with that model, and show up in
// status() and stats().
TEST(Fleet, StreamsEveryNodeWithItsModelAndIdentifier) {
    NodeSimProcess vessira(sim_path(), {"--rate", "200", "--id", "0x11", "--quiet"});
    NodeSimProcess strainor(sim_path(), {"--rate", "200", "--model", "strainor", "--id", "0x22", "--quiet"});
    Fleet fleet(quick_options());
    const NodeId a = fleet.add("127.0.0.1", vessira.get_port());
    const NodeId b = fleet.add("127.0.0.1", strainor.get_port());
    const auto before = std::chrono::system_clock::now();
    fleet.start();
    EventLog log(fleet);
    // The test waits for five packets from each node, not five in total, so a fast node cannot end
    // the wait while the other has not yet connected.
    ASSERT_TRUE(
        log.wait_until([&](const EventLog& l) { return l.count<NodePacket>(a) >= 5 && l.count<NodePacket>(b) >= 5; }));

    EXPECT_EQ(log.story(a), "CP");
    EXPECT_EQ(log.story(b), "CP");
    EXPECT_EQ(log.of<NodeConnected>(a)[0]->device_type, DeviceType::VESSIRA);
    EXPECT_EQ(log.of<NodeConnected>(a)[0]->unique_id, 0x11u);
    EXPECT_EQ(log.of<NodeConnected>(b)[0]->device_type, DeviceType::STRAINOR);
    EXPECT_EQ(log.of<NodeConnected>(b)[0]->unique_id, 0x22u);
    for (const NodePacket* packet : log.of<NodePacket>(a)) {
        // Every Vessira packet arrives under header 0xFD with three bytes of data, the first of
        // them 0xFF.
        EXPECT_EQ(packet->header, 0xFD);
        EXPECT_EQ(packet->device_type, DeviceType::VESSIRA);
        ASSERT_EQ(packet->data.size(), 3u);
        EXPECT_EQ(packet->data[0], 0xFF);
    }
    EXPECT_EQ(log.of<NodePacket>(b)[0]->device_type, DeviceType::STRAINOR);
    // Event times come from system_clock. They are checked against a window around the test with a
    // second's slack on each side, not against steady time.
    for (const FleetEvent& event : log.events) {
        EXPECT_GE(event.time, before - 1s);
        EXPECT_LE(event.time, std::chrono::system_clock::now() + 1s);
    }

    const NodeStatus status = fleet.status(a);
    EXPECT_EQ(status.node, a);
    EXPECT_EQ(status.address, "127.0.0.1");
    EXPECT_EQ(status.port, vessira.get_port());
    EXPECT_EQ(status.state, NodeState::Streaming);
    EXPECT_STREQ(to_string(status.state), "streaming");
    EXPECT_EQ(status.device_type, DeviceType::VESSIRA);
    EXPECT_EQ(status.unique_id, 0x11u);
    EXPECT_GE(status.packets, 5u);
    // No bad frames, no reconnects and no error text: both nodes streamed without a failure since
    // start().
    EXPECT_EQ(status.bad_frames, 0u);
    EXPECT_EQ(status.reconnects, 0u);
    EXPECT_EQ(status.last_error, "");

    const FleetStats stats = fleet.stats();
    EXPECT_EQ(stats.nodes, 2u);
    EXPECT_EQ(stats.streaming, 2u);
    EXPECT_GE(stats.packets, 10u);
    // These queue limits are what quick_options() leaves in place: 65536 queued events and 64 MiB
    // of queued bytes.
    EXPECT_EQ(stats.queue_size, 65536u);
    EXPECT_EQ(stats.queue_bytes, 64u * 1024 * 1024);
    // nodes() lists identifiers in the order add() handed them out.
    EXPECT_EQ(fleet.nodes(), (std::vector<NodeId>{a, b}));
}

TEST(Fleet, SpreadsNodesOverItsLoops) {
    NodeSimProcess sim(sim_path(), {"--rate", "100", "--quiet"});
    FleetOptions options = quick_options();
    // Seven nodes cannot split evenly over three loops, so the loops carry unequal loads. Every
    // node must still stream its own packets.
    options.threads = 3;
    Fleet fleet(options);
    std::vector<NodeId> nodes;
    for (int i = 0; i < 7; ++i) {
        nodes.push_back(fleet.add("127.0.0.1", sim.get_port()));
    }
    fleet.start();
    EventLog log(fleet);
    ASSERT_TRUE(log.wait_until([&](const EventLog& l) {
        for (const NodeId node : nodes) {
            if (l.count<NodePacket>(node) < 3) {
                return false;
            }
        }
        return true;
    }));
    for (const NodeId node : nodes) {
        EXPECT_EQ(log.story(node), "CP") << node;
    }
    EXPECT_EQ(fleet.stats().streaming, 7u);
}

TEST(Fleet, LooksHostNamesUp) {
    NodeSimProcess sim(sim_path(), {"--rate", "100", "--quiet"});
    Fleet fleet(quick_options());
    // "localhost" may name ::1 first, where nothing listens: the next address is tried.
    const NodeId node = fleet.add("localhost", sim.get_port());
    fleet.start();
    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodePacket>(node));
    EXPECT_EQ(log.story(node), "CP");
}

TEST(Fleet, ReportsAHostNameThatCannotBeLookedUp) {
    Fleet fleet(quick_options());
    // The .invalid top-level name is reserved and never resolves, so the lookup itself fails.
    const NodeId node = fleet.add("no-such-node.invalid", 4000);
    fleet.start();
    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodeDisconnected>(node));
    const NodeDisconnected& end = *log.of<NodeDisconnected>(node)[0];
    EXPECT_EQ(end.code, 101);
    // rfind from position 0 returning 0 means the message starts with this text; whatever follows
    // the parenthesis is not checked.
    EXPECT_EQ(end.message.rfind("Socket: Failed to look up host name (", 0), 0u) << end.message;
}

TEST(Fleet, ConnectsToAnIpv6Literal) {
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // address was zeroed, so the bind asks for port 0 and the kernel picks a free port.
    // getsockname then writes that port back into address.
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        // Any failed step from socket() to getsockname() means there is no usable IPv6 loopback,
        // so the test is skipped rather than failed.
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    Fleet fleet(quick_options());
    const NodeId node = fleet.add("::1", ntohs(address.sin6_port));
    fleet.start();
    pollfd entry{listener, POLLIN, 0};
    // The fleet's connection must arrive within kFleetWait. From here on the test plays the node
    // by hand on the accepted socket.
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kFleetWait.count())), 1);
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    std::uint8_t request[5];
    // MSG_WAITALL blocks until all five bytes of the identification request are in.
    ASSERT_EQ(::recv(peer, request, sizeof request, MSG_WAITALL), 5);
    const ByteBuffer reply = id_reply(0xFE, 7);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The reply carries code 0xFE and
    // identifier 7, which the fleet must report as Strainor.
    ASSERT_EQ(::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
    EventLog log(fleet);
    EXPECT_TRUE(log.wait_for<NodeConnected>(node));
    EXPECT_EQ(fleet.status(node).device_type, DeviceType::STRAINOR);
    fleet.stop();
    ::close(peer);
    ::close(listener);
}

TEST(Fleet, SendsAPacketAsOneWholeFrame) {
    FakeNode node;
    node.serve([](FakeNode& n) { n.answer_identification(0xFF, 1); });
    Fleet fleet(quick_options());
    const NodeId id = fleet.add("127.0.0.1", static_cast<std::uint16_t>(node.port()));
    // Before start() the node is known but not streaming, so sending is a LogicError.
    EXPECT_THROW(fleet.send_packet(id, {0xFD, 1}), LogicError);  // not started
    fleet.start();
    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodeConnected>(id));
    // No header byte: refused, and nothing reaches the node.
    EXPECT_THROW(fleet.send_packet(id, {}), std::invalid_argument);
    const ByteBuffer body{0xFD, 0x01, 0x00, 0x02};
    fleet.send_packet(id, body);
    // The node must see the identification request followed by frame_of(body), so send_packet adds
    // the framing to the body itself.
    const ByteBuffer expected = concat(kIdRequest, frame_of(body));
    ASSERT_TRUE(node.wait_for_received(expected.size()));
    EXPECT_EQ(node.received(), expected);
    // add() never handed out id + 1, so it is an unknown node and gives out_of_range rather than
    // LogicError.
    EXPECT_THROW(fleet.send_packet(id + 1, body), std::out_of_range);
    node.join();
}

TEST(Fleet, RefusesToSendToANodeThatIsNotStreaming) {
    RefusingPort port;
    Fleet fleet(quick_options());
    const NodeId node = fleet.add("127.0.0.1", static_cast<std::uint16_t>(port.port()));
    fleet.start();
    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodeDisconnected>(node));
    // The refused node has an identifier but no link, so send_packet gives the same LogicError as
    // before start().
    EXPECT_THROW(fleet.send_packet(node, {0xFD}), LogicError);
}

TEST(Fleet, AddsAndRemovesNodesWhileStreaming) {
    NodeSimProcess first(sim_path(), {"--rate", "200"});  // reports each connection's end
    NodeSimProcess second(sim_path(), {"--rate", "200", "--quiet"});
    Fleet fleet(quick_options());
    const NodeId a = fleet.add("127.0.0.1", first.get_port());
    fleet.start();
    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodePacket>(a, 5));

    // b is added after start(), while a streams, so add() must hand the new node to a running
    // loop.
    const NodeId b = fleet.add("127.0.0.1", second.get_port());
    ASSERT_TRUE(log.wait_for<NodePacket>(b, 5));
    const std::string story_of_a = log.story(a);
    const std::size_t events_of_a = log.count<NodePacket>(a);
    fleet.remove(a);
    // Once a is removed, its identifier is unknown to status(), to a second remove() and to
    // nodes().
    EXPECT_THROW(fleet.status(a), std::out_of_range);
    EXPECT_THROW(fleet.remove(a), std::out_of_range);
    EXPECT_EQ(fleet.nodes(), std::vector<NodeId>{b});
    // The non-quiet simulator prints "ended" when a connection ends. This is the proof that
    // remove() closed the link.
    ASSERT_TRUE(first.wait_for_line("ended", kFleetWait)) << "the removed node's link was not closed";

    // Nothing of the removed node's comes any more, not even what was queued.
    const std::size_t packets_of_b = log.count<NodePacket>(b);
    // Twenty more packets of b give the loop time to flush anything a had queued. None of it may
    // surface, so a's count and story must stay as they were.
    ASSERT_TRUE(log.wait_for<NodePacket>(b, packets_of_b + 20));
    EXPECT_EQ(log.count<NodePacket>(a), events_of_a);
    EXPECT_EQ(log.story(a), story_of_a);
    EXPECT_EQ(story_of_a, "CP");
    EXPECT_EQ(fleet.stats().nodes, 1u);
}

// The simulator sends exactly three packets. Once those and the connection are consumed, nothing
// is left and fileno() must stop being readable.
TEST(Fleet, FilenoIsReadableExactlyWhileEventsWait) {
    NodeSimProcess sim(sim_path(), {"--rate", "1000", "--count", "3", "--quiet"});
    Fleet fleet(quick_options());
    const NodeId node = fleet.add("127.0.0.1", sim.get_port());
    const auto readable = [&] {
        pollfd entry{fleet.fileno(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    fleet.start();
    pollfd entry{fleet.fileno(), POLLIN, 0};
    // The first event after start() makes fileno() readable; a consumer would make this same wait
    // in its own poll loop.
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kFleetWait.count())), 1);
    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodePacket>(node, 3));
    EXPECT_FALSE(readable());
    // Four events in all: the connection and the three packets.
    EXPECT_EQ(log.events.size(), 4u);
}

// With a long budget the loop reads a busy node seldom, so packets come in batches; a
// consumer waiting without a deadline still gets every packet (each batch is published),
// and each no later than a read's pace after it was sent: the node's send times say so.
TEST(Fleet, ALatencyBudgetBatchesPacketsAndDeliversEachWithinIt) {
    constexpr std::size_t kPackets = 40;
    NodeSimProcess sim(sim_path(), {"--rate", "100", "--count", std::to_string(kPackets), "--timestamp", "--quiet"});
    FleetOptions options = quick_options();
    options.max_latency = 600ms;  // the loop reads at most every 300 ms under load
    Fleet fleet(options);
    const NodeId node = fleet.add("127.0.0.1", sim.get_port());
    fleet.start();
    std::vector<FleetEvent> events;
    std::size_t polls_with_packets = 0;
    std::uint64_t longest_wait_ns = 0;
    const auto deadline = std::chrono::steady_clock::now() + kFleetWait;
    // The loop ends once all 40 packets are seen or kFleetWait runs out.
    for (std::size_t packets = 0; packets < kPackets && std::chrono::steady_clock::now() < deadline;) {
        events.clear();
        fleet.poll(events, std::nullopt);
        // The receive time is taken on steady_clock after poll() returns. sent_at_ns reads the
        // send time from each packet's data, so the difference is that packet's wait from send to
        // delivery.
        const auto taken_ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        std::size_t here = 0;
        for (const FleetEvent& event : events) {
            if (const auto* packet = std::get_if<NodePacket>(&event.what)) {
                ASSERT_EQ(event.node, node);
                longest_wait_ns = std::max(longest_wait_ns, taken_ns - sent_at_ns(packet->data));
                ++here;
            }
        }
        packets += here;
        // Counting polls that returned packets, not the packets themselves, measures batching:
        // forty packets over a few polls show the budget holding reads back.
        polls_with_packets += here > 0 ? 1 : 0;
    }
    ASSERT_EQ(fleet.status(node).packets, kPackets);
    // 40 packets over 400 ms, read at most every 300 ms: a handful of batches, not 40.
    EXPECT_LT(polls_with_packets, kPackets / 4);
    // The budget, plus a second for a loaded machine: held until the stream ended or a
    // wake-up lost, they would wait until the consumer's deadline, for ever.
    EXPECT_LT(longest_wait_ns, std::uint64_t{1'600'000'000});
}

// The suites run once per backend (KORVEL_FLEET_BACKEND set by ctest): each run must be
// served by the backend it names, or the second run tests nothing new.
TEST(Fleet, UsesTheBackendItIsGiven) {
    // With KORVEL_FLEET_BACKEND unset, an explicit Epoll choice is kept, and Auto must resolve to
    // a concrete backend rather than stay Auto.
    const char* forced = std::getenv("KORVEL_FLEET_BACKEND");
    FleetOptions options = quick_options();
    options.backend = FleetBackend::Epoll;
    if (forced == nullptr) {
        EXPECT_EQ(Fleet(options).backend(), FleetBackend::Epoll);
        options.backend = FleetBackend::Auto;
        EXPECT_NE(Fleet(options).backend(), FleetBackend::Auto);
        return;
    }
    const Fleet fleet(options);  // the environment overrides the option
#ifdef KORVEL_HAVE_URING
    // If UringPoller::make() returns null, the kernel cannot provide io_uring. A forced run then
    // falls back, and the fleet reports "epoll".
    const bool kernel_allows = UringPoller::make() != nullptr;
#else
    const bool kernel_allows = false;
#endif
    EXPECT_STREQ(to_string(fleet.backend()), kernel_allows ? forced : "epoll");
}

TEST(Fleet, PollReturnsAtOnceWhenNothingCanCome) {
    Fleet fleet(quick_options());
    std::vector<FleetEvent> out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fleet.poll(out, std::nullopt), 0u);  // not started: would wait for ever
    fleet.start();
    fleet.stop();
    // A stopped fleet has no loop to produce events either, so poll() without a deadline returns 0
    // at once. The whole span must stay under kFleetWait.
    EXPECT_EQ(fleet.poll(out, std::nullopt), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kFleetWait);
    fleet.start();
    const auto waited_from = std::chrono::steady_clock::now();
    // Once the fleet is started, poll() does wait: with no nodes it returns 0 only after the full
    // 50 ms.
    EXPECT_EQ(fleet.poll(out, 50ms), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - waited_from, 50ms);
}

// A node's counts and last end belong to the node, not to one run of the loops.
TEST(Fleet, KeepsANodesCountsAndLastEndAcrossARestart) {
    // One node streams and one is refused again and again, so packet counts and reconnect history
    // both build up before the stop.
    NodeSimProcess sim(sim_path(), {"--rate", "200", "--quiet"});
    RefusingPort refusing;
    Fleet fleet(quick_options());
    const NodeId streaming = fleet.add("127.0.0.1", sim.get_port());
    const NodeId refused = fleet.add("127.0.0.1", static_cast<std::uint16_t>(refusing.port()));
    fleet.start();
    {
        EventLog log(fleet);
        ASSERT_TRUE(log.wait_until([&](const EventLog& l) {
            // Three disconnects of the refused node mean at least two retries, which the reconnect
            // check below relies on.
            return l.count<NodePacket>(streaming) >= 50 && l.count<NodeDisconnected>(refused) >= 3;
        }));
    }
    fleet.stop();
    const NodeStatus streamed = fleet.status(streaming);
    const NodeStatus ended = fleet.status(refused);
    ASSERT_GE(ended.reconnects, 2u);

    fleet.start();
    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodeConnected>(streaming));
    // The packet count after the restart is at least what it was at the stop, so the count was not
    // reset to zero.
    EXPECT_GE(fleet.status(streaming).packets, streamed.packets);
    ASSERT_TRUE(log.wait_for<NodeDisconnected>(refused, 2));
    const NodeStatus again = fleet.status(refused);
    // Two more refusals after the restart add at least one reconnect to the kept count. last_error
    // keeps the same text, since the refusal is the same.
    EXPECT_GE(again.reconnects, ended.reconnects + 1);
    EXPECT_EQ(again.reason, DisconnectReason::Refused);
    EXPECT_EQ(again.last_error, ended.last_error);
}

TEST(FleetPacketData, HoldsShortAndLongDataAlike) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, PacketData::kInline, PacketData::kInline + 1, std::size_t{1000}}) {
        ByteBuffer bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            // The bytes follow i * 7 + 1 truncated to eight bits (i = 37 gives 260, stored as 4),
            // so a byte out of place changes the content.
            bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        PacketData data{ByteBuffer(bytes)};
        EXPECT_EQ(data.size(), size);
        EXPECT_EQ(data.to_vector(), bytes) << size;
        // The moved-to object must hold the same bytes on both sides of kInline; the source is not
        // read again.
        const PacketData moved = std::move(data);
        EXPECT_EQ(ByteBuffer(moved.begin(), moved.end()), bytes) << size;
    }
}

TEST(Fleet, RefusesBadArguments) {
    const auto options_with = [](auto change) {
        FleetOptions options;
        change(options);
        return options;
    };
    // Each option set breaks one rule. The breaks are a zero timeout, backoff or inactivity limit,
    // backoff_max below backoff_min, an empty queue, no threads, a negative latency, or a duration
    // above kLongestWait.
    const std::vector<FleetOptions> bad{
        options_with([](FleetOptions& o) { o.connect_timeout = 0s; }),
        options_with([](FleetOptions& o) { o.backoff_min = 0s; }),
        options_with([](FleetOptions& o) { o.backoff_max = o.backoff_min / 2; }),
        options_with([](FleetOptions& o) { o.queue_size = 0; }),
        options_with([](FleetOptions& o) { o.queue_bytes = 0; }),
        options_with([](FleetOptions& o) { o.threads = 0; }),
        options_with([](FleetOptions& o) { o.max_latency = -1ms; }),
        options_with([](FleetOptions& o) { o.inactivity_limit = 0s; }),
        options_with([](FleetOptions& o) { o.max_latency = kLongestWait + 1s; }),
        options_with([](FleetOptions& o) { o.backoff_max = kLongestWait + 1s; }),
        options_with([](FleetOptions& o) { o.inactivity_limit = kLongestWait + 1s; }),
    };
    for (const FleetOptions& options : bad) {
        EXPECT_THROW(Fleet{options}, std::invalid_argument);
    }
    // The fleet here is default-constructed and has no nodes. add() refuses an empty host, a host
    // with an embedded NUL (the string holds eleven characters) and port 0, and any identifier is
    // unknown.
    Fleet fleet;
    EXPECT_THROW(fleet.add("", 1), std::invalid_argument);
    EXPECT_THROW(fleet.add(std::string("127.0.0.1\0x", 11), 1), std::invalid_argument);
    EXPECT_THROW(fleet.add("127.0.0.1", 0), std::invalid_argument);
    EXPECT_THROW(fleet.remove(1), std::out_of_range);
    EXPECT_THROW(fleet.status(1), std::out_of_range);
    std::vector<FleetEvent> out;
    // A poll() with a third argument of 0 is refused as an invalid argument.
    EXPECT_THROW(fleet.poll(out, 0s, 0), std::invalid_argument);
}

}  // namespace
}  // namespace korvel
