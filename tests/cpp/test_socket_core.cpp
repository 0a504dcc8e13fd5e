// The TCP transport against a scripted peer on loopback.

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec_test_support.hpp"
#include "fake_node.hpp"
#include "signal_support.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/net/socket_core.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::FakeNode;
using test::kEventTimeout;
using test::CallUnderSignals;
using test::random_bytes;
using test::run_under_signals;
using test::throws_exactly;

constexpr char kLocalhost[] = "127.0.0.1";
const std::string kClosed = "Socket encountered an error or was closed";
const std::string kReadError = "Socket: Error occured during read.";

std::size_t open_descriptors() {
    std::size_t n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) {
        n += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return n - 1;  // the directory stream itself
}

TEST(SocketCoreAddress, RefusesWhatIsNotDottedDecimalIPv4) {
    const std::vector<std::string> refused = {"localhost",         "::1",       "fe80::1",
                                              "256.0.0.1",         "10.0.0",    "",
                                              " 10.0.0.7",         "10.0.0.7 ", std::string("127.0.0.1\0junk", 14),
                                              std::string("\0", 1)};
    for (const auto& text : refused) {
        EXPECT_TRUE(throws_exactly([&] { SocketCore socket(text, 80); }, typeid(SocketError),
                                   "Socket: Invalid/Not Supported IP Address."))
            << "address of " << text.size() << " chars: " << text.c_str();
    }
}

TEST(SocketCoreAddress, RefusesPortsOutsideSixteenBits) {
    for (std::int32_t port : {-1, 65536, 70000, INT_MIN, INT_MAX}) {
        EXPECT_TRUE(throws_exactly([&] { SocketCore socket(kLocalhost, port); }, typeid(SocketError),
                                   "Socket: Invalid port number."))
            << port;
    }
    for (std::int32_t port : {0, 1, 65535}) {
        EXPECT_NO_THROW(SocketCore(kLocalhost, port)) << port;
    }
}

TEST(SocketCoreAddress, FillsTheSocketAddressInNetworkOrder) {
    const SocketCore socket("10.0.0.7", 8080);
    const sockaddr_in& address = socket.get_server_address();
    EXPECT_EQ(address.sin_family, AF_INET);
    const auto* port = reinterpret_cast<const std::uint8_t*>(&address.sin_port);
    EXPECT_EQ(port[0], 0x1F);
    EXPECT_EQ(port[1], 0x90);
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&address.sin_addr);
    EXPECT_EQ((std::vector<std::uint8_t>{ip[0], ip[1], ip[2], ip[3]}), (std::vector<std::uint8_t>{10, 0, 0, 7}));
    EXPECT_EQ(socket.get_ip_address(), "10.0.0.7");
    EXPECT_EQ(socket.get_port(), 8080);
}

TEST(SocketCoreLifetime, FailedConstructionReleasesItsDescriptor) {
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 50; ++i) {
        EXPECT_THROW(SocketCore("nonsense", 80), SocketError);
        EXPECT_THROW(SocketCore(kLocalhost, -5), SocketError);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(SocketCoreLifetime, DisconnectKeepsTheNumberAndDestructionReleasesIt) {
    const std::size_t before = open_descriptors();
    {
        SocketCore socket(kLocalhost, 80);
        EXPECT_EQ(open_descriptors(), before + 1);
        socket.disconnect();
        socket.disconnect();
        // Still ours: no other open() can be handed this number while the object lives.
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(SocketCoreConnect, RefusedConnectionGivesMinusOne) {
    test::RefusingPort refusing;
    SocketCore socket(kLocalhost, refusing.port());
    EXPECT_EQ(socket.connect_device(), -1);
}

class ConnectedSocket : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socket.connect_device(), 0);
        ASSERT_TRUE(node.accept_client());
    }

    // Reads with recv_into until `count` bytes have come.
    ByteBuffer read_exactly(std::size_t count, std::size_t capacity, std::size_t* largest = nullptr) {
        ByteBuffer out;
        ByteBuffer buffer(capacity);
        while (out.size() < count) {
            if (!socket.wait_for_data(static_cast<int>(kEventTimeout.count()))) {
                ADD_FAILURE() << "no data";
                break;
            }
            const std::size_t n = socket.recv_into(buffer.data(), buffer.size());
            if (largest != nullptr && n > *largest) {
                *largest = n;
            }
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return out;
    }

    FakeNode node;
    SocketCore socket{kLocalhost, node.port()};
};

TEST_F(ConnectedSocket, RecvDataReadsAtMost1024Bytes) {
    const ByteBuffer sent = random_bytes(1500, 1);
    ASSERT_TRUE(node.write(sent));
    ByteBuffer got;
    while (got.size() < sent.size()) {
        ASSERT_TRUE(socket.wait_for_data(static_cast<int>(kEventTimeout.count())));
        const ByteBuffer part = socket.recv_data();
        ASSERT_GE(part.size(), 1u);
        ASSERT_LE(part.size(), 1024u);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, sent);
}

TEST_F(ConnectedSocket, RecvIntoTakesLargeReads) {
    const ByteBuffer sent = random_bytes(200000, 2);
    ASSERT_TRUE(node.write(sent));
    std::size_t largest = 0;
    EXPECT_EQ(read_exactly(sent.size(), 65536, &largest), sent);
    EXPECT_LE(largest, 65536u);
    EXPECT_GT(largest, 1024u);
}

TEST_F(ConnectedSocket, WaitWithZeroTimeoutReturnsAtOnce) {
    EXPECT_FALSE(socket.wait_for_data(0));
}

TEST_F(ConnectedSocket, OrderlyCloseReadsAsClosedByPeer) {
    node.close_orderly();
    EXPECT_TRUE(socket.wait_for_data(static_cast<int>(kEventTimeout.count())));
    EXPECT_TRUE(throws_exactly([&] { socket.recv_data(); }, typeid(SocketError), "Socket: Connection closed by peer."));
}

TEST_F(ConnectedSocket, ResetIsReportedByTheWait) {
    node.reset();
    EXPECT_TRUE(throws_exactly([&] { socket.wait_for_data(static_cast<int>(kEventTimeout.count())); },
                               typeid(SocketError), kClosed));
}

TEST_F(ConnectedSocket, DataThatCameBeforeAResetIsReadFirst) {
    const ByteBuffer sent = random_bytes(3000, 4);
    ASSERT_TRUE(node.write(sent));
    node.reset();
    EXPECT_EQ(read_exactly(sent.size(), 1024), sent);
    EXPECT_TRUE(throws_exactly([&] { socket.wait_for_data(static_cast<int>(kEventTimeout.count())); },
                               typeid(SocketError), kClosed));
}

TEST_F(ConnectedSocket, SendToAResetPeerFailsWithoutSignal) {
    node.reset();
    // SIGPIPE is not ignored here: a send raising it would end the run.
    const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
    ssize_t result = 0;
    while (result != -1 && std::chrono::steady_clock::now() < deadline) {
        result = socket.send_data({1, 2, 3});
    }
    EXPECT_EQ(result, -1);
}

TEST_F(ConnectedSocket, EveryOperationFailsAfterDisconnect) {
    ASSERT_TRUE(node.write({1, 2, 3}));  // unread data must not make a read succeed
    socket.disconnect();
    EXPECT_EQ(socket.connect_device(), -1);
    EXPECT_EQ(socket.send_data({1}), -1);
    EXPECT_EQ(socket.send_data({}), -1);
    EXPECT_TRUE(throws_exactly([&] { socket.recv_data(); }, typeid(SocketError), kReadError));
    EXPECT_TRUE(throws_exactly([&] { socket.wait_for_data(0); }, typeid(SocketError), kClosed));
    EXPECT_TRUE(throws_exactly([&] { socket.wait_for_data(-1); }, typeid(SocketError), kClosed));
    EXPECT_TRUE(node.wait_for_client_close());
}

TEST_F(ConnectedSocket, DisconnectWakesABlockedWaitAndRead) {
    auto waiting = std::async(std::launch::async, [&] { socket.wait_for_data(-1); });
    auto reading = std::async(std::launch::async, [&] { socket.recv_data(); });
    // Neither can finish before the disconnect: the node sends nothing.
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    socket.disconnect();
    ASSERT_EQ(waiting.wait_for(kEventTimeout), std::future_status::ready);
    ASSERT_EQ(reading.wait_for(kEventTimeout), std::future_status::ready);
    EXPECT_TRUE(throws_exactly([&] { waiting.get(); }, typeid(SocketError), kClosed));
    EXPECT_TRUE(throws_exactly([&] { reading.get(); }, typeid(SocketError), kReadError));
}

struct StopCall {};  // what the interrupt checks below throw

// A signal that interrupts a blocking call runs the interrupt check; when the check
// returns, the call goes on against its original deadline. (A wait that started afresh
// after each signal would never end while they keep coming.)
TEST_F(ConnectedSocket, InterruptedWaitGoesOnToItsDeadline) {
    int checks = 0;
    bool readable = true;
    const auto outcome = run_under_signals([&] { readable = socket.wait_for_data(300, [&] { ++checks; }); }, [] {});
    EXPECT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.thrown);
    EXPECT_FALSE(readable);
    EXPECT_GT(checks, 0);
}

// A blocked send that signals cut short (EINTR, or a partial count) carries on until
// every byte is out, in order; here the node starts reading after 50 interruptions.
TEST_F(ConnectedSocket, InterruptedSendFinishesWhenTheCheckReturns) {
    const ByteBuffer sent = random_bytes(24 * 1024 * 1024, 3);
    node.pause_reading();
    int checks = 0;
    const InterruptCheck resume_after_50 = [&] {
        if (++checks == 50) {
            node.resume_reading();
        }
    };
    ssize_t result = 0;
    const auto outcome =
        run_under_signals([&] { result = socket.send_data(sent, resume_after_50); }, [&] { node.resume_reading(); });
    EXPECT_TRUE(outcome.ended);
    EXPECT_GE(checks, 50);
    EXPECT_EQ(result, static_cast<ssize_t>(sent.size()));
    ASSERT_TRUE(node.wait_for_received(sent.size()));
    EXPECT_TRUE(node.received() == sent);
}

// A check that throws ends the blocked call with its exception: a wait on a silent
// node, a send to a node that stopped reading, a connection request nobody answers.
TEST_F(ConnectedSocket, InterruptCheckThatThrowsEndsTheBlockedCall) {
    const InterruptCheck stop = [] { throw StopCall{}; };
    FakeNode full;
    full.fill_accept_queue();
    SocketCore unanswered(kLocalhost, full.port());
    node.pause_reading();
    const ByteBuffer big = random_bytes(24 * 1024 * 1024, 5);
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"wait", [&] { socket.wait_for_data(static_cast<int>(kEventTimeout.count()), stop); }},
        {"send", [&] { socket.send_data(big, stop); }},
        {"connect", [&] { unanswered.connect_device(-1, stop); }},
    };
    for (const auto& [name, call] : calls) {
        const auto outcome = run_under_signals(call, [&] {
            socket.disconnect();
            unanswered.disconnect();
        });
        EXPECT_TRUE(outcome.ended) << name;
        EXPECT_TRUE(test::holds<StopCall>(outcome.thrown)) << name;
    }
    // The interrupted request was abandoned: once there is room, the socket connects.
    full.drain_accept_queue();
    EXPECT_EQ(unanswered.connect_device(static_cast<int>(kEventTimeout.count())), 0);
}

// One signal into a blocked send stops it short with the count sent so far, not with
// EINTR; the check must run for that too, or a single Ctrl-C would go unheard.
TEST_F(ConnectedSocket, OneSignalIntoABlockedSendRunsTheCheck) {
    node.pause_reading();
    const ByteBuffer big = random_bytes(24 * 1024 * 1024, 6);
    CallUnderSignals sending([&] { socket.send_data(big, [] { throw StopCall{}; }); });
    const bool blocked = sending.wait_until_blocked_in(SYS_sendto);
    sending.signal();
    const auto outcome = sending.finish(false, [&] { socket.disconnect(); });
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(outcome.ended);
    EXPECT_TRUE(test::holds<StopCall>(outcome.thrown));
}

// An unanswered request is abandoned at its deadline, so the socket can try again.
TEST(SocketCoreConnect, UnansweredRequestFailsAtItsDeadlineAndCanBeRetried) {
    FakeNode full;
    full.fill_accept_queue();
    SocketCore socket(kLocalhost, full.port());
    EXPECT_EQ(socket.connect_device(200), -1);
    full.drain_accept_queue();
    EXPECT_EQ(socket.connect_device(static_cast<int>(kEventTimeout.count())), 0);
    EXPECT_EQ(socket.connect_device(static_cast<int>(kEventTimeout.count())), -1);  // connected already
}

}  // namespace
}  // namespace korvel
