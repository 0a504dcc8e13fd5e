// Nodes that fail: refused, timed out, reset, closed, garbage, bad frames, no reply,
// down at the start, killed and restarted. The fleet reports each end and connects again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_node.hpp"
#include "fleet_test_support.hpp"
#include "korvel/fleet/fleet.hpp"
#include "korvel/protocol/frame_assembler.hpp"

namespace korvel {
namespace {

using testing::NodeSimProcess;
using namespace test;

// Each case is one instantiation: the node simulator runs with sim_args, and the name becomes the
// test's suffix through the name generator below, so it may hold only letters, digits and
// underscores.
struct FaultCase {
    const char* name;
    std::vector<std::string> sim_args;
    std::string story;  // how the first link's events begin, as EventLog::story() writes them
    std::int32_t code;  // of the first NodeDisconnected; 0: the link must not end
    DisconnectReason reason;
    std::string message;
};

// An empty fixture that only carries the FaultCase parameter to each TEST_P.
class FleetFaults : public ::testing::TestWithParam<FaultCase> {};

// A case with code 0 expects a link that lasts: 20 packets, a story that begins as given, and no
// end. Any other case waits for the first end and checks its code, message and reason, then checks
// that the node's status reports the same.
TEST_P(FleetFaults, ReportsTheFirstLinkAsItWent) {
    const FaultCase& c = GetParam();
    std::vector<std::string> args = c.sim_args;
    // The rate goes after the case's own flags, so every case runs at a rate of 1000.
    args.insert(args.end(), {"--rate", "1000"});
    NodeSimProcess sim(sim_path(), args);
    Fleet fleet(quick_options());
    const NodeId node = fleet.add("127.0.0.1", sim.get_port());
    fleet.start();
    EventLog log(fleet);
    if (c.code == 0) {
        ASSERT_TRUE(log.wait_for<NodePacket>(node, 20)) << log.story(node);
        EXPECT_EQ(log.story(node).substr(0, c.story.size()), c.story);
        EXPECT_EQ(log.count<NodeDisconnected>(node), 0u);
        return;
    }
    ASSERT_TRUE(log.wait_for<NodeDisconnected>(node)) << log.story(node);
    const std::string story = log.story(node);
    // The story is cut just after its first 'D'. For no_identification_reply the story begins "D",
    // so the prefix is "D". The assertion above guarantees that a 'D' exists, so find never gives
    // npos here.
    EXPECT_EQ(story.substr(0, story.find('D') + 1), c.story);
    const NodeDisconnected& end = *log.of<NodeDisconnected>(node)[0];
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(end.message, c.message);
    EXPECT_EQ(end.reason, c.reason) << to_string(end.reason);
    // The status is read after the first end and compared with the same expected values. Any later
    // end that comes before this read must therefore report the same message and reason.
    const NodeStatus status = fleet.status(node);
    EXPECT_EQ(status.last_error, c.message);
    EXPECT_EQ(status.reason, c.reason) << to_string(status.reason);
}

// The lambda names each instantiation after FaultCase::name, for example
// SimulatedNode/FleetFaults.ReportsTheFirstLinkAsItWent/every_frame_bad.
INSTANTIATE_TEST_SUITE_P(
    SimulatedNode, FleetFaults,
    ::testing::Values(
        FaultCase{"closed_after_three_packets",
                  {"--close-after", "3"},
                  "CPD",
                  101,
                  DisconnectReason::Closed,
                  "Socket: Connection closed by peer."},
        FaultCase{"reset_after_three_packets",
                  {"--reset-after", "3"},
                  "CPD",
                  101,
                  DisconnectReason::ReadFailed,
                  "Socket: Error occured during read."},
        FaultCase{"every_frame_bad",
                  {"--bad-crc-every", "1"},
                  "CWWWWWWWWWD",
                  200,
                  DisconnectReason::BadFrames,
                  "CRC: CRC failed check failed."},
        FaultCase{"no_identification_reply",
                  {"--no-id"},
                  "D",
                  200,
                  DisconnectReason::NoReply,
                  "Protocol: Device failed to send its ID"},
        FaultCase{"garbage_before_the_data", {"--garbage", "100"}, "CWP", 0, DisconnectReason::None, ""},
        FaultCase{"oversize_frame_before_the_data", {"--oversize"}, "CWP", 0, DisconnectReason::None, ""},
        FaultCase{"every_third_frame_bad", {"--bad-crc-every", "3"}, "CPWPWPWPWPWP", 0, DisconnectReason::None, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With every frame bad, the parameterized case expects nine W's before the D. The node's closing
// report must show the same nine rejections, and the 10 s backoff keeps a second link from adding
// to its count.
TEST(FleetFault, SendsARejectionForEachBadFrameBeforeTheEnd) {
    NodeSimProcess sim(sim_path(), {"--bad-crc-every", "1", "--rate", "1000"});
    FleetOptions options = quick_options();
    options.backoff_min = 10s;  // one link only
    options.backoff_max = 10s;
    // At the default read pace the node sends on past the tenth bad frame and finds the link
    // closed while our rejections still wait unread on its side: it must count them all.
    Fleet fleet(options);
    const NodeId node = fleet.add("127.0.0.1", sim.get_port());
    fleet.start();
    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodeDisconnected>(node));
    const auto report = sim.wait_for_line("ended", kFleetWait);
    ASSERT_TRUE(report);
    EXPECT_NE(report->find(" rejections=9 "), std::string::npos) << *report;
}

// With a 20 ms minimum and a 100 ms maximum, the least delays double 20, 40, 80 and then stay at
// 100. Each upper bound is the least delay plus half again, capped at 100 ms: for the third end
// that is min(0.120, 0.100) = 0.100. retry_in counts seconds as a double, and 1e-9 absorbs
// rounding.
TEST(FleetFault, RetriesARefusingNodeWithAGrowingBackoff) {
    RefusingPort port;
    FleetOptions options = quick_options();
    options.backoff_min = 20ms;
    options.backoff_max = 100ms;
    Fleet fleet(options);
    const NodeId node = fleet.add("127.0.0.1", static_cast<std::uint16_t>(port.port()));
    fleet.start();
    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodeDisconnected>(node, 6));
    const auto ends = log.of<NodeDisconnected>(node);
    const double expected_least[] = {0.020, 0.040, 0.080, 0.100, 0.100, 0.100};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(ends[i]->code, 101);
        EXPECT_EQ(ends[i]->message, "Socket: Failed to connect to device (Connection refused)");
        EXPECT_EQ(ends[i]->reason, DisconnectReason::Refused);
        EXPECT_GE(ends[i]->retry_in.count(), expected_least[i] - 1e-9) << i;
        EXPECT_LE(ends[i]->retry_in.count(), std::min(1.5 * expected_least[i], 0.100) + 1e-9) << i;
    }
    const NodeStatus status = fleet.status(node);
    EXPECT_GE(status.reconnects, 5u);
    // When sampled, the node may be sleeping out its backoff or already in its next attempt.
    EXPECT_EQ(status.state == NodeState::Waiting || status.state == NodeState::Connecting, true);
}

// A listener whose accept queue is full drops new connection requests, so a connect
// neither succeeds nor fails until the fleet's timeout.
TEST(FleetFault, TimesOutAConnectThatNeverCompletes) {
    // The address is zeroed, so the port is 0: bind picks a free port, and getsockname reads it
    // back into address for the fleet.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The filler's connection is never accepted and fills the backlog of 0, so the fleet's connect
    // stays pending.
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    FleetOptions options = quick_options();
    options.connect_timeout = 200ms;
    Fleet fleet(options);
    const NodeId node = fleet.add("127.0.0.1", ntohs(address.sin_port));
    const auto started = std::chrono::steady_clock::now();
    fleet.start();
    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodeDisconnected>(node));
    // The end cannot come before the 200 ms connect timeout has run.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    const NodeDisconnected& end = *log.of<NodeDisconnected>(node)[0];
    EXPECT_EQ(end.code, 101);
    EXPECT_EQ(end.message, "Socket: Failed to connect to device (timed out)");
    // The fleet is stopped while the listener still exists, so no further attempt meets a closed
    // port during teardown.
    fleet.stop();
    ::close(filler);
    ::close(listener);
}

TEST(FleetFault, ResetDuringStreamingComesAfterThePacketsBeforeIt) {
    FakeNode node;
    // The node answers identification with two data frames, pauses, then resets. The test needs
    // the reset reported after both packets, as "CPD" with a count of 2.
    node.serve([](FakeNode& n) {
        n.answer_identification(0xFF, 5, concat(data_frame({0xFF, 1, 0}), data_frame({0xFF, 2, 0})));
        n.wait_for_received(kIdRequest.size() + 1, 200ms);  // nothing more comes; just a pause
        n.reset();
    });
    Fleet fleet(quick_options());
    const NodeId id = fleet.add("127.0.0.1", static_cast<std::uint16_t>(node.port()));
    fleet.start();
    EventLog log(fleet);
    ASSERT_TRUE(log.wait_for<NodeDisconnected>(id));
    EXPECT_EQ(log.story(id).substr(0, 3), "CPD");
    EXPECT_EQ(log.count<NodePacket>(id), 2u);
    EXPECT_EQ(log.of<NodeDisconnected>(id)[0]->code, 101);
    // Waits for the FakeNode's serving routine to finish before it is destroyed.
    node.join();
}

// The node is down when the fleet starts, comes up, is killed and comes back on the
// same port: every packet arrives once, in the order sent, with the ends in between.
TEST(FleetFault, FollowsANodeThroughDownUpDownUp) {
    // A short-lived simulator only finds a free port. When its scope ends the port is closed, so
    // the fleet starts against a node that is down.
    std::uint16_t port = 0;
    {
        NodeSimProcess probe(sim_path(), {"--quiet"});
        port = probe.get_port();
    }
    const std::vector<std::string> args{"--port", std::to_string(port), "--rate", "300", "--timestamp", "--quiet"};
    Fleet fleet(quick_options());
    const NodeId node = fleet.add("127.0.0.1", port);
    fleet.start();
    EventLog log(fleet);
    // Two refusals show that the fleet retries while the node is down, before any simulator
    // listens.
    ASSERT_TRUE(log.wait_for<NodeDisconnected>(node, 2));  // refused, twice
    {
        // The simulator lives only for this scope: leaving it kills the node, and the fleet must
        // report an end.
        NodeSimProcess sim(sim_path(), args);
        ASSERT_TRUE(log.wait_for<NodePacket>(node, 20));
    }
    const std::size_t ends_before = log.count<NodeDisconnected>(node);
    // The count is taken after the kill, so this waits for one more end than it has seen. That end
    // may be the drop itself or a refused retry.
    ASSERT_TRUE(log.wait_for<NodeDisconnected>(node, ends_before + 1));  // it went down
    const std::size_t packets_before = log.count<NodePacket>(node);
    {
        NodeSimProcess sim(sim_path(), args);
        ASSERT_TRUE(log.wait_for<NodePacket>(node, packets_before + 20));
    }

    // The story must be a run of refusals followed directly by connect, packets and end, with
    // exactly one 'C' for each simulator's lifetime. Timestamps must rise strictly across both
    // lifetimes, so no packet repeats or swaps between them.
    const std::string story = log.story(node);
    EXPECT_EQ(story.front(), 'D');
    EXPECT_EQ(story.find_first_not_of('D'), story.find("CPD"));
    EXPECT_EQ(std::count(story.begin(), story.end(), 'C'), 2) << story;
    std::uint64_t previous = 0;
    for (const NodePacket* packet : log.of<NodePacket>(node)) {
        const std::uint64_t sent = sent_at_ns(packet->data);
        EXPECT_GT(sent, previous) << "a packet came twice or out of order";
        previous = sent;
    }
    const NodeStatus status = fleet.status(node);
    EXPECT_GE(status.reconnects, 3u);
    EXPECT_FALSE(status.last_error.empty());
}

}  // namespace
}  // namespace korvel
