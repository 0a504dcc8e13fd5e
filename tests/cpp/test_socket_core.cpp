// The TCP transport against a scripted peer on loopback.

#include <dirent.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "codec_test_support.hpp"
#include "fake_node.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/net/socket_core.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::FakeNode;
using test::kEventTimeout;
using test::random_bytes;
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
    const std::vector<std::string> refused = {
        "localhost", "::1", "fe80::1", "256.0.0.1", "10.0.0", "", " 10.0.0.7", "10.0.0.7 ",
        std::string("127.0.0.1\0junk", 14), std::string("\0", 1)};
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

// A send that a signal interrupts (no SA_RESTART) returns a partial count or EINTR;
// send_data must carry on until every byte is out, in order.
std::atomic<int> signals_seen{0};
void count_signal(int) {
    signals_seen.fetch_add(1);
}

TEST_F(ConnectedSocket, InterruptedWaitIsAFailedPoll) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> done{false};
    std::string message;
    std::thread waiter([&] {
        try {
            socket.wait_for_data(-1);
        } catch (const SocketError& e) {
            message = e.what();
        }
        done.store(true);
    });
    // Until the signal finds the thread inside poll; the node sends nothing meanwhile.
    while (!done.load()) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::yield();
    }
    waiter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(message, "Poll failed.");
}

TEST_F(ConnectedSocket, SendDataFinishesSendsThatSignalsInterrupt) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const ByteBuffer sent = random_bytes(24 * 1024 * 1024, 3);
    node.pause_reading();  // the send fills the buffers and blocks
    std::atomic<bool> done{false};
    ssize_t result = 0;
    std::thread sender([&] {
        result = socket.send_data(sent);
        done.store(true);
    });
    for (int i = 0; i < 200 && !done.load(); ++i) {
        ::pthread_kill(sender.native_handle(), SIGUSR1);
        std::this_thread::yield();
    }
    node.resume_reading();
    while (!done.load()) {
        ::pthread_kill(sender.native_handle(), SIGUSR1);
        std::this_thread::yield();
    }
    sender.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(signals_seen.load(), 0);
    EXPECT_EQ(result, static_cast<ssize_t>(sent.size()));
    ASSERT_TRUE(node.wait_for_received(sent.size()));
    EXPECT_TRUE(node.received() == sent);
}

}  // namespace
}  // namespace korvel
