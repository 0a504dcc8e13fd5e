// Connecting, the identification handshake, sending and closing, against a scripted
// node on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "codec_test_support.hpp"
#include "fake_node.hpp"
#include "signal_support.hpp"
#include "korvel/client/device_client.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/strainor_protocol.hpp"
#include "korvel/protocol/vessira_protocol.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::concat;
using test::data_frame;
using test::FakeNode;
using test::frame_of;
using test::id_reply;
using test::kIdRequest;
using test::repeat;
using test::run_under_signals;
using test::throws_exactly;

constexpr char kLocalhost[] = "127.0.0.1";
constexpr std::uint64_t kIdentifier = 0x0807060504030201;  // wire order 01 02 .. 08
const std::string kNotInitialized = "Logic: Device has not been initialized";
const std::string kNoId = "Protocol: Device failed to send its ID";

TEST(DeviceClientConnect, RefusedConnectionLeavesClientUnidentified) {
    test::RefusingPort refusing;
    DeviceClient client(kLocalhost, refusing.port());
    EXPECT_TRUE(throws_exactly([&] { client.connect(); }, typeid(SocketError), "Socket: Failed to connect to device"));
    EXPECT_FALSE(client.is_initialized());
    EXPECT_TRUE(throws_exactly([&] { client.get_device_type(); }, typeid(LogicError), kNotInitialized));
    EXPECT_TRUE(throws_exactly([&] { client.get_protocol_handler(); }, typeid(LogicError), kNotInitialized));
    EXPECT_EQ(client.get_unique_id(), 0u);
}

TEST(DeviceClientConnect, ConstructorRefusesWhatTheTransportRefuses) {
    EXPECT_TRUE(throws_exactly([] { DeviceClient("::1", 80); }, typeid(SocketError),
                               "Socket: Invalid/Not Supported IP Address."));
    EXPECT_TRUE(
        throws_exactly([] { DeviceClient(kLocalhost, 70000); }, typeid(SocketError), "Socket: Invalid port number."));
}

struct IdentificationCase {
    const char* name;
    std::uint8_t code;
    DeviceType type;
    const std::type_info* protocol;  // nullptr: no handler installed
    std::string stderr_text;
};

class Identification : public ::testing::TestWithParam<IdentificationCase> {};

TEST_P(Identification, InstallsTheModelOfTheReportedCode) {
    const auto& c = GetParam();
    FakeNode node;
    node.serve([&](FakeNode& n) { n.answer_identification(c.code, kIdentifier); });
    DeviceClient client(kLocalhost, node.port());

    ::testing::internal::CaptureStderr();
    client.connect();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);

    EXPECT_EQ(node.received(), kIdRequest);
    EXPECT_TRUE(client.is_initialized());
    EXPECT_FALSE(client.is_listening());
    EXPECT_EQ(client.get_device_type(), c.type);
    EXPECT_EQ(client.get_unique_id(), kIdentifier);
    const auto protocol = client.get_protocol_handler();
    if (c.protocol == nullptr) {
        EXPECT_EQ(protocol, nullptr);
    } else {
        ASSERT_NE(protocol, nullptr);
        EXPECT_EQ(typeid(*protocol), *c.protocol);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Identification,
    ::testing::Values(IdentificationCase{"Vessira", 255, DeviceType::VESSIRA, &typeid(VessiraProtocol), ""},
                      IdentificationCase{"Strainor", 254, DeviceType::STRAINOR, &typeid(StrainorProtocol), ""},
                      IdentificationCase{"Unrecognised", 7, DeviceType::UNKNOWN, nullptr,
                                         "WARNING: Device type not recognised. Type \"UNKNOWN\" assigned.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// How the node answers the request, and what connect() makes of it. Frames, not reads,
// are the attempts: the answers are written in one go or byte by byte, and either way
// must give the same result.
struct HandshakeCase {
    const char* name;
    ByteBuffer answer;
    std::size_t piece;  // write size; 0 = all at once
    std::string error;  // empty: identified
    const std::type_info* error_type;
};

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, CountsFramesAsAttempts) {
    const auto& c = GetParam();
    FakeNode node;
    node.serve([&](FakeNode& n) {
        ASSERT_TRUE(n.wait_for_received(kIdRequest.size()));
        if (c.piece == 0) {
            n.write(c.answer);
        } else {
            n.write_in_pieces(c.answer, c.piece);
        }
    });
    DeviceClient client(kLocalhost, node.port());
    if (c.error.empty()) {
        client.connect();
        EXPECT_TRUE(client.is_initialized());
        EXPECT_EQ(client.get_device_type(), DeviceType::VESSIRA);
        EXPECT_EQ(client.get_unique_id(), kIdentifier);
    } else {
        EXPECT_TRUE(throws_exactly([&] { client.connect(); }, *c.error_type, c.error));
        EXPECT_FALSE(client.is_initialized());
        EXPECT_EQ(client.get_unique_id(), 0u);
    }
}

const ByteBuffer kData = data_frame({0xFF, 0x66, 0x08});
const ByteBuffer kReply = id_reply(255, kIdentifier);
const ByteBuffer kEightByteDetails = frame_of({0xFE, 0xFF, 1, 2, 3, 4, 5, 6, 7});
const ByteBuffer kBadCrcReply = [] {
    ByteBuffer frame = id_reply(255, kIdentifier);
    frame[1] ^= 0x01;
    return frame;
}();

INSTANTIATE_TEST_SUITE_P(
    Answers, Handshake,
    ::testing::Values(
        HandshakeCase{"ReplyAtOnce", kReply, 0, "", nullptr}, HandshakeCase{"ReplyByteByByte", kReply, 1, "", nullptr},
        HandshakeCase{"ThreeDataFramesThenReplyInOneWrite", concat(repeat(kData, 3), kReply), 0, "", nullptr},
        HandshakeCase{"ThreeDataFramesThenReplyInPieces", concat(repeat(kData, 3), kReply), 3, "", nullptr},
        HandshakeCase{"EmptyFramesAreNoAttempts", concat(ByteBuffer{0, 0, 0}, concat(repeat(kData, 3), kReply)), 0, "",
                      nullptr},
        HandshakeCase{"FourDataFramesUseUpTheAttempts", concat(repeat(kData, 4), kReply), 0, kNoId,
                      &typeid(ProtocolError)},
        HandshakeCase{"DetailsOfEightBytesEndTheHandshake", concat(kEightByteDetails, kReply), 0,
                      "Protocol: Data is not correct size to contain device details", &typeid(ProtocolError)},
        HandshakeCase{"BadCrcEndsTheHandshake", concat(kBadCrcReply, kReply), 0, "CRC: CRC failed check failed.",
                      &typeid(EncodingError)},
        HandshakeCase{"MalformedCobsEndsTheHandshake", concat(ByteBuffer{0x05, 0x01, 0x00}, kReply), 0,
                      "COBS: Bad block size detected during decoding.", &typeid(EncodingError)},
        HandshakeCase{"OversizeFrameEndsTheHandshake", concat(ByteBuffer(70000, 0x01), concat({0}, kReply)), 0,
                      "Protocol: Frame exceeds the maximum size.", &typeid(ProtocolError)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceClientConnect, NodeClosingDuringHandshakeEndsIt) {
    FakeNode node;
    node.serve([](FakeNode& n) {
        ASSERT_TRUE(n.wait_for_received(kIdRequest.size()));
        n.close_orderly();
    });
    DeviceClient client(kLocalhost, node.port());
    EXPECT_TRUE(throws_exactly([&] { client.connect(); }, typeid(SocketError), "Socket: Connection closed by peer."));
    EXPECT_FALSE(client.is_initialized());
}

// The 5000 ms bound covers the whole handshake, not each read: a node that trickles
// bytes without ever finishing a frame is cut off as surely as a silent one. Both run
// at once to keep the suite short.
TEST(DeviceClientConnect, HandshakeGivesUpAfterFiveSecondsInAll) {
    FakeNode silent;
    FakeNode trickling;
    silent.serve([](FakeNode& n) { EXPECT_TRUE(n.wait_for_client_close()); });
    trickling.serve([](FakeNode& n) {
        // Paced by the client's own end: one byte per 400 ms until it gives up.
        for (int i = 0; i < 60 && !n.wait_for_client_close(400ms); ++i) {
            n.write({0x01});
        }
    });
    auto attempt = [](int port) {
        DeviceClient client(kLocalhost, port);
        const auto start = std::chrono::steady_clock::now();
        const bool refused = throws_exactly([&] { client.connect(); }, typeid(ProtocolError), kNoId);
        EXPECT_TRUE(refused);
        EXPECT_FALSE(client.is_initialized());
        return std::chrono::steady_clock::now() - start;
    };
    auto silent_run = std::async(std::launch::async, attempt, silent.port());
    auto trickling_run = std::async(std::launch::async, attempt, trickling.port());
    for (auto elapsed : {silent_run.get(), trickling_run.get()}) {
        EXPECT_GE(elapsed, 4900ms);
        EXPECT_LT(elapsed, 15000ms);
    }
}

// A node whose accept queue is full never answers the connection request, and the
// system alone would retry it for about two minutes. connect() gives up within its
// bound, and the client can connect once the node has room.
TEST(DeviceClientConnect, UnansweredConnectionRequestTimesOut) {
    FakeNode node;
    node.fill_accept_queue();
    DeviceClient client(kLocalhost, node.port());
    auto attempt = std::async(std::launch::async, [&] {
        return throws_exactly([&] { client.connect(); }, typeid(SocketError), "Socket: Failed to connect to device");
    });
    if (attempt.wait_for(test::kEventTimeout) != std::future_status::ready) {
        client.disconnect();  // ends the connect, so that the test fails instead of hanging
        FAIL() << "connect() still blocked";
    }
    EXPECT_TRUE(attempt.get());
    EXPECT_FALSE(client.is_initialized());

    node.drain_accept_queue();
    node.serve([](FakeNode& n) { n.answer_identification(254, 9); });
    client.connect();
    EXPECT_EQ(client.get_unique_id(), 9u);
}

// The 5000 ms bound the TCP connect and the handshake together. The first connection
// request is dropped (the queue is full) and retried a second later, so a reply sent
// 4.5 s after the request comes too late.
TEST(DeviceClientConnect, SlowConnectionLeavesLessTimeForTheReply) {
    FakeNode node;
    node.fill_accept_queue();
    DeviceClient client(kLocalhost, node.port());
    auto attempt = std::async(std::launch::async,
                              [&] { return throws_exactly([&] { client.connect(); }, typeid(ProtocolError), kNoId); });
    const bool dropped = node.wait_for_dropped_request();
    node.drain_accept_queue();
    node.serve([](FakeNode& n) {
        ASSERT_TRUE(n.wait_for_received(kIdRequest.size()));
        n.wait_for_client_close(4500ms);  // the reply's delay; cut short once the client has gone
        n.write(id_reply(254, 9));
    });
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(attempt.get());
    EXPECT_FALSE(client.is_initialized());
}

// Signals that come while connect() waits, with a handler that returns, change
// nothing: each wait goes on to the same deadline.
TEST(DeviceClientInterrupts, SignalsDuringConnectDoNotEndIt) {
    FakeNode late;
    late.serve([](FakeNode& n) {
        ASSERT_TRUE(n.wait_for_received(kIdRequest.size()));
        n.wait_for_client_close(300ms);  // answers 300 ms late
        n.write(id_reply(254, 3));
    });
    DeviceClient client(kLocalhost, late.port());
    int checks = 0;
    client.set_interrupt_check([&] { ++checks; });
    const auto outcome = run_under_signals([&] { client.connect(); }, [&] { client.disconnect(); });
    EXPECT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.thrown);
    EXPECT_EQ(client.get_unique_id(), 3u);
    EXPECT_GT(checks, 0);
}

// The client hands its interrupt check to every blocking step, so a check that throws
// ends connect() (in the TCP connect or in the handshake) and send_packet() with its
// own exception.
TEST(DeviceClientInterrupts, CheckThatThrowsEndsConnectAndSend) {
    struct StopCall {};
    FakeNode full;
    full.fill_accept_queue();
    FakeNode silent;
    silent.serve([](FakeNode& n) { n.wait_for_client_close(); });
    FakeNode stalled;
    stalled.serve([](FakeNode& n) { n.answer_identification(255, 1); });
    DeviceClient unanswered(kLocalhost, full.port());
    DeviceClient unidentified(kLocalhost, silent.port());
    DeviceClient sending(kLocalhost, stalled.port());
    sending.connect();
    stalled.join();
    stalled.pause_reading();
    const ByteBuffer big(24 * 1024 * 1024, 0x01);
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"TCP connect", [&] { unanswered.connect(); }},
        {"handshake", [&] { unidentified.connect(); }},
        {"send", [&] { sending.send_packet(big); }},
    };
    for (DeviceClient* client : {&unanswered, &unidentified, &sending}) {
        client->set_interrupt_check([] { throw StopCall{}; });
    }
    for (const auto& [name, call] : calls) {
        const auto outcome = run_under_signals(call, [&] {
            unanswered.disconnect();
            unidentified.disconnect();
            sending.disconnect();
        });
        EXPECT_TRUE(outcome.ended) << name;
        EXPECT_TRUE(test::holds<StopCall>(outcome.thrown)) << name;
    }
}

TEST(DeviceClientConnect, SecondConnectIsRefusedAndKeepsTheIdentity) {
    FakeNode node;
    node.serve([](FakeNode& n) { n.answer_identification(254, 42); });
    DeviceClient client(kLocalhost, node.port());
    client.connect();
    EXPECT_TRUE(throws_exactly([&] { client.connect(); }, typeid(SocketError), "Socket: Failed to connect to device"));
    EXPECT_EQ(client.get_device_type(), DeviceType::STRAINOR);
    EXPECT_EQ(client.get_unique_id(), 42u);
}

class ConnectedClient : public ::testing::Test {
protected:
    void SetUp() override {
        node.serve([](FakeNode& n) { n.answer_identification(255, kIdentifier); });
        client = std::make_unique<DeviceClient>(kLocalhost, node.port());
        client->connect();
        node.join();
    }

    FakeNode node;
    std::unique_ptr<DeviceClient> client;
};

TEST_F(ConnectedClient, SendsPacketsUnchanged) {
    const ByteBuffer frame = frame_of({0x10, 0x20, 0x00, 0x30});
    client->send_packet(frame);
    client->send_packet({});  // nothing to send, and no failure
    ASSERT_TRUE(node.wait_for_received(kIdRequest.size() + frame.size()));
    EXPECT_EQ(node.received(), concat(kIdRequest, frame));
}

TEST_F(ConnectedClient, SendAfterDisconnectFailsAndFlagsStay) {
    client->disconnect();
    EXPECT_TRUE(throws_exactly([&] { client->send_packet({0x01}); }, typeid(SocketError),
                               "Socket: Error occured when sending packet."));
    EXPECT_TRUE(client->is_initialized());
    EXPECT_EQ(client->get_device_type(), DeviceType::VESSIRA);
    client->disconnect();  // a second disconnect is harmless
}

TEST_F(ConnectedClient, DisconnectClosesTheDescriptorAtOnce) {
    const std::set<int> with_client = test::open_descriptor_set();
    client->disconnect();
    EXPECT_EQ(test::closed_since(with_client).size(), 1u);  // the client's socket
    EXPECT_TRUE(node.wait_for_client_close());
    EXPECT_TRUE(throws_exactly([&] { client->connect(); }, typeid(SocketError), "Socket: Failed to connect to device"));
    client->disconnect();
}

TEST_F(ConnectedClient, SendToAResetNodeFailsWithoutSignal) {
    node.reset();
    // The reset reaches the client after some microseconds; sends before it succeed.
    // SIGPIPE is not ignored in this process, so a signal would end the test run.
    const auto deadline = std::chrono::steady_clock::now() + test::kEventTimeout;
    std::string failure;
    while (failure.empty() && std::chrono::steady_clock::now() < deadline) {
        try {
            client->send_packet(test::kRejection);
        } catch (const SocketError& e) {
            failure = e.what();
        }
    }
    EXPECT_EQ(failure, "Socket: Error occured when sending packet.");
}

TEST_F(ConnectedClient, ConcurrentSendsNeverInterleave) {
    // Large packets, sent from two threads while the node reads: each must reach the
    // wire whole, so the stream is made of runs whose lengths are multiples of a packet.
    constexpr std::size_t kPacket = 300 * 1024;
    constexpr int kPerThread = 12;
    auto sender = [&](std::uint8_t fill) {
        const ByteBuffer packet(kPacket, fill);
        for (int i = 0; i < kPerThread; ++i) {
            client->send_packet(packet);
        }
    };
    std::thread a(sender, 0xAA);
    std::thread b(sender, 0xBB);
    a.join();
    b.join();
    const std::size_t total = kIdRequest.size() + 2 * kPerThread * kPacket;
    ASSERT_TRUE(node.wait_for_received(total));
    const ByteBuffer stream = node.received();
    ASSERT_EQ(stream.size(), total);
    std::size_t at = kIdRequest.size();
    while (at < stream.size()) {
        std::size_t run = at;
        while (run < stream.size() && stream[run] == stream[at]) {
            ++run;
        }
        ASSERT_EQ((run - at) % kPacket, 0u) << "packets interleaved at offset " << at;
        at = run;
    }
}

TEST_F(ConnectedClient, DestroyingTheClientClosesTheConnection) {
    EXPECT_FALSE(node.wait_for_client_close(0ms));
    client.reset();
    EXPECT_TRUE(node.wait_for_client_close());
}

}  // namespace
}  // namespace korvel
