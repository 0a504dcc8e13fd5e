// The listener thread: framing of the stream, delivery, failures and their counting,
// rejection packets, fatal events, and stopping or destroying a client at any moment.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "codec_test_support.hpp"
#include "fake_node.hpp"
#include "korvel/client/device_client.hpp"
#include "korvel/core/errors.hpp"
#include "recording_handler.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::bad_crc_frame;
using test::concat;
using test::data_frame;
using test::Event;
using test::FakeNode;
using test::frame_of;
using test::kEventTimeout;
using test::kIdRequest;
using test::kRejection;
using test::RecordingHandler;
using test::repeat;
using test::throws_exactly;
using test::wait_until;
using Kind = Event::Kind;

constexpr char kLocalhost[] = "127.0.0.1";
const std::string kCrcMessage = "CRC: CRC failed check failed.";
const std::string kClosed = "Socket encountered an error or was closed";

ByteBuffer payload(std::uint8_t n) {
    return {0xFF, n, 0x08};
}

// A client identified by its node, with a recording handler installed but not yet
// listening. The node's connection stays open for the test to write to.
class Listener : public ::testing::Test {
protected:
    void SetUp() override { connect_with({}); }

    void connect_with(const ByteBuffer& after_reply) {
        node.serve([after_reply](FakeNode& n) { n.answer_identification(255, 77, after_reply); });
        client = std::make_unique<DeviceClient>(kLocalhost, node.port());
        client->connect();
        node.join();
        client->assign_receive_handler(handler);
    }

    // Rejection packets the node has received so far (after the identification request).
    std::size_t rejections() const {
        const ByteBuffer got = node.received();
        const ByteBuffer tail(got.begin() + static_cast<std::ptrdiff_t>(kIdRequest.size()), got.end());
        EXPECT_EQ(tail, repeat(kRejection, tail.size() / kRejection.size()));
        return tail.size() / kRejection.size();
    }

    bool wait_for_rejections(std::size_t n) const {
        return node.wait_for_received(kIdRequest.size() + n * kRejection.size());
    }

    // Ends the run and waits until every byte the client sent has reached the node.
    void finish() {
        client->stop_listening();
        client->disconnect();
        ASSERT_TRUE(node.wait_for_client_close());
    }

    void expect_ended_by_itself() {
        EXPECT_TRUE(wait_until([&] { return !client->is_listening(); }));
        EXPECT_FALSE(client->is_initialized());
        EXPECT_TRUE(throws_exactly([&] { client->get_device_type(); }, typeid(LogicError),
                                   "Logic: Device has not been initialized"));
    }

    FakeNode node;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::unique_ptr<DeviceClient> client;
};

TEST(ListenerStart, NeedsAHandlerAndOnlyOneRunAtATime) {
    DeviceClient client(kLocalhost, 1);
    EXPECT_TRUE(throws_exactly([&] { client.start_listening(); }, typeid(LogicError),
                               "Logic: You must first define a callbackHandler"));
    EXPECT_FALSE(client.is_listening());
}

// While it lives, every thread made with default attributes asks for more stack than the
// address space holds, so creating one fails.
class UnstartableThreads {
public:
    UnstartableThreads() {
        pthread_getattr_default_np(&saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 60);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~UnstartableThreads() {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }
    UnstartableThreads(const UnstartableThreads&) = delete;
    UnstartableThreads& operator=(const UnstartableThreads&) = delete;

private:
    pthread_attr_t saved;
};

TEST_F(Listener, FailedThreadCreationLeavesTheClientAbleToListen) {
    {
        const UnstartableThreads no_threads;
        EXPECT_THROW(client->start_listening(), std::system_error);
    }
    EXPECT_FALSE(client->is_listening());
    client->start_listening();
    ASSERT_TRUE(node.write(data_frame(payload(1))));
    EXPECT_TRUE(handler->wait_for(Kind::Data));
}

TEST_F(Listener, SecondStartIsRefused) {
    client->start_listening();
    EXPECT_TRUE(client->is_listening());
    EXPECT_TRUE(
        throws_exactly([&] { client->start_listening(); }, typeid(LogicError), "Logic: Listen thread already created"));
    client->stop_listening();
    EXPECT_FALSE(client->is_listening());
    EXPECT_TRUE(client->is_initialized());  // stopping is no failure
}

// The frames a node sends, however TCP happens to cut or merge them, arrive one by one
// and in order: a long frame, a late identification reply (passed on as it is), a
// header-only packet, with empty frames between them that are skipped.
struct CutCase {
    const char* name;
    std::size_t piece;  // write size; 0 = everything in one write
};

class ListenerCuts : public Listener, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ListenerCuts, DeliversEachFrameInOrder) {
    const ByteBuffer long_data = test::random_bytes(5000, 11);
    const ByteBuffer late_reply_data{0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
    ByteBuffer late_reply_body{0xFE};
    late_reply_body.insert(late_reply_body.end(), late_reply_data.begin(), late_reply_data.end());
    const ByteBuffer stream =
        concat(concat(concat(ByteBuffer{0}, data_frame(payload(1))), concat(data_frame(long_data), ByteBuffer{0, 0})),
               concat(frame_of(late_reply_body), frame_of({0x07})));

    client->start_listening();
    if (GetParam().piece == 0) {
        ASSERT_TRUE(node.write(stream));
    } else {
        ASSERT_TRUE(node.write_in_pieces(stream, GetParam().piece));
    }
    ASSERT_TRUE(handler->wait_for(Kind::Data, 4));
    const auto events = handler->events();
    ASSERT_EQ(events.size(), 4u);
    const std::vector<std::int32_t> headers{253, 253, 254, 7};
    const std::vector<ByteBuffer> data{payload(1), long_data, late_reply_data, {}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].kind, Kind::Data);
        EXPECT_EQ(events[i].value, headers[i]);
        EXPECT_EQ(events[i].data, data[i]);
    }
    finish();
    EXPECT_EQ(rejections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Writes, ListenerCuts,
                         ::testing::Values(CutCase{"AllInOneWrite", 0}, CutCase{"ByteByByte", 1},
                                           CutCase{"SevenBytesAtATime", 7}, CutCase{"KilobyteWrites", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListenerStart, FramesThatCameWithTheReplyWaitForTheListener) {
    FakeNode other;
    auto early = std::make_shared<RecordingHandler>();
    other.serve(
        [](FakeNode& n) { n.answer_identification(254, 5, concat(data_frame(payload(1)), data_frame(payload(2)))); });
    DeviceClient second(kLocalhost, other.port());
    second.connect();
    second.assign_receive_handler(early);
    second.start_listening();
    ASSERT_TRUE(early->wait_for(Kind::Data, 2));
    EXPECT_EQ(early->data_payloads(), (std::vector<ByteBuffer>{payload(1), payload(2)}));
}

TEST(ListenerStart, UnidentifiedClientListensAllTheSame) {
    FakeNode other;
    other.serve([](FakeNode& n) {
        ASSERT_TRUE(n.wait_for_received(kIdRequest.size()));
        n.write(concat(repeat(data_frame(payload(0)), 4), data_frame(payload(9))));
    });
    DeviceClient second(kLocalhost, other.port());
    EXPECT_THROW(second.connect(), ProtocolError);
    auto recording = std::make_shared<RecordingHandler>();
    second.assign_receive_handler(recording);
    second.start_listening();
    ASSERT_TRUE(recording->wait_for(Kind::Data));
    EXPECT_EQ(recording->data_payloads(), std::vector<ByteBuffer>{payload(9)});
}

// Every kind of failed frame is one library failure: a warning with its message and a
// rejection packet; the good frame after it is delivered as usual.
struct FailureCase {
    const char* name;
    ByteBuffer bytes;
    std::string message;
};

class ListenerFailures : public Listener, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ListenerFailures, WarnsRejectsAndGoesOn) {
    const auto& c = GetParam();
    client->start_listening();
    ASSERT_TRUE(node.write(concat(c.bytes, data_frame(payload(1)))));
    ASSERT_TRUE(handler->wait_for(Kind::Data));
    const auto events = handler->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::Warning);
    EXPECT_EQ(events[0].value, 200);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[1].data, payload(1));
    finish();
    EXPECT_EQ(rejections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ListenerFailures,
    ::testing::Values(FailureCase{"BadCrc", bad_crc_frame(), kCrcMessage},
                      FailureCase{"MalformedCobs", {0x02, 0x00}, "COBS: Bad block size detected during decoding."},
                      FailureCase{"TooShortToHoldAHeader", frame_of({}),
                                  "Protocol: Packet size after COBS decoding is not big enough to contain data."},
                      FailureCase{"Oversize", concat(ByteBuffer(70000, 0x01), ByteBuffer{0}),
                                  "Protocol: Frame exceeds the maximum size."},
                      // Up to twice the cap is one failure; every further 64 KiB dropped is one more.
                      FailureCase{"OversizeOfTwiceTheCap",
                                  concat(ByteBuffer(2 * wire::kMaxFrameSize, 0x01), ByteBuffer{0}),
                                  "Protocol: Frame exceeds the maximum size."}),
    [](const auto& info) { return std::string(info.param.name); });

// A node that never ends its frame: every further cap's worth of bytes dropped is one
// more failure, so the tenth ends the run instead of a single warning and then silence.
TEST_F(Listener, EndlessFrameCountsAFailurePerCapDroppedUntilTheTenthIsFatal) {
    client->start_listening();
    ASSERT_TRUE(node.write(ByteBuffer(11 * wire::kMaxFrameSize, 0x01)));
    const Event fatal = handler->fatal();
    EXPECT_EQ(fatal.value, 200);
    EXPECT_EQ(fatal.message, "Protocol: Frame exceeds the maximum size.");
    EXPECT_EQ(handler->count(Kind::Warning), 9u);
    expect_ended_by_itself();
    finish();
    EXPECT_EQ(rejections(), 9u);
}

// Records the brackets around the calls too: "[" begin_batch, "]" end_batch, and
// "d", "w", "f" for on_data, on_warning and on_fatal.
class BracketRecorder : public RecordingHandler {
public:
    void begin_batch(DeviceClient*) override { add('['); }
    void end_batch(DeviceClient*) noexcept override { add(']'); }
    void on_data(DeviceClient* c, std::int32_t header, const ByteBuffer& data) override {
        add('d');
        RecordingHandler::on_data(c, header, data);
    }
    void on_warning(DeviceClient* c, std::int32_t code, const std::string& message) override {
        add('w');
        RecordingHandler::on_warning(c, code, message);
    }
    void on_fatal(DeviceClient* c, std::int32_t code, const std::string& message) override {
        add('f');
        RecordingHandler::on_fatal(c, code, message);
    }

    std::string log() const {
        std::lock_guard lock(log_mutex);
        return text;
    }

private:
    void add(char c) {
        std::lock_guard lock(log_mutex);
        text += c;
    }

    mutable std::mutex log_mutex;
    std::string text;
};

// Frames that arrive together are delivered inside one begin_batch/end_batch; the batch
// ends before a rejection is sent (a send may block) and before each wait, and the last
// call has its own.
TEST_F(Listener, EventsOfOneReadComeInsideOneBatch) {
    auto brackets = std::make_shared<BracketRecorder>();
    client->assign_receive_handler(brackets);
    // Queued at the client before it listens, so its first read takes all of it.
    ASSERT_TRUE(node.write(concat(repeat(data_frame(payload(1)), 5), concat(bad_crc_frame(), data_frame(payload(2))))));
    client->start_listening();
    ASSERT_TRUE(brackets->wait_for(Kind::Data, 6));
    ASSERT_TRUE(wait_until([&] { return brackets->log().back() == ']'; }));
    EXPECT_EQ(brackets->log(), "[dddddw][d]");

    ASSERT_TRUE(node.write(data_frame(payload(3))));
    ASSERT_TRUE(brackets->wait_for(Kind::Data, 7));
    ASSERT_TRUE(wait_until([&] { return brackets->log().back() == ']'; }));
    EXPECT_EQ(brackets->log(), "[dddddw][d][d]");

    client->disconnect();
    ASSERT_TRUE(brackets->wait_for(Kind::Fatal));
    EXPECT_TRUE(wait_until([&] { return !client->is_listening(); }));
    EXPECT_EQ(brackets->log(), "[dddddw][d][d][f]");
}

TEST_F(Listener, LibraryErrorFromOnDataIsAFailedPacket) {
    handler->hook = [](DeviceClient*, const Event& e) {
        if (e.kind == Kind::Data && e.data == payload(1)) {
            throw ProtocolError("Protocol: handler refused it");
        }
    };
    client->start_listening();
    ASSERT_TRUE(node.write(concat(data_frame(payload(1)), data_frame(payload(2)))));
    ASSERT_TRUE(handler->wait_for(Kind::Data, 2));
    const auto events = handler->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, Kind::Warning);
    EXPECT_EQ(events[1].message, "Protocol: handler refused it");
    finish();
    EXPECT_EQ(rejections(), 1u);
}

TEST_F(Listener, TenthFailureInARowIsFatalAndListeningCanStartAgain) {
    client->start_listening();
    ASSERT_TRUE(node.write(repeat(bad_crc_frame(), 10)));
    const Event fatal = handler->fatal();
    EXPECT_EQ(fatal.value, 200);
    EXPECT_EQ(fatal.message, kCrcMessage);
    EXPECT_EQ(handler->count(Kind::Warning), 9u);
    expect_ended_by_itself();

    // A new run on the same connection, with fresh counters.
    client->start_listening();
    ASSERT_TRUE(node.write(data_frame(payload(3))));
    ASSERT_TRUE(handler->wait_for(Kind::Data));
    EXPECT_EQ(handler->data_payloads(), std::vector<ByteBuffer>{payload(3)});
    finish();
    EXPECT_EQ(rejections(), 9u);  // none for the tenth
}

TEST_F(Listener, AGoodPacketResetsTheFailureCount) {
    client->start_listening();
    const ByteBuffer nine_bad = repeat(bad_crc_frame(), 9);
    ASSERT_TRUE(node.write(concat(concat(nine_bad, data_frame(payload(1))), concat(nine_bad, data_frame(payload(2))))));
    ASSERT_TRUE(handler->wait_for(Kind::Data, 2));
    EXPECT_EQ(handler->count(Kind::Warning), 18u);
    EXPECT_EQ(handler->count(Kind::Fatal), 0u);
    EXPECT_TRUE(client->is_listening());
    finish();
    EXPECT_EQ(rejections(), 18u);
}

// How the connection ends, and what the handler hears of it: once, code 101, and then
// the client is no longer identified.
struct EndCase {
    const char* name;
    void (*end)(FakeNode&, DeviceClient&);
    std::string message;
};

class ListenerEnds : public Listener, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ListenerEnds, ReportsSocketFailureOnce) {
    client->start_listening();
    ASSERT_TRUE(node.write(data_frame(payload(1))));
    ASSERT_TRUE(handler->wait_for(Kind::Data));
    const auto start = std::chrono::steady_clock::now();
    GetParam().end(node, *client);
    const Event fatal = handler->fatal();
    // Well inside one 5 s wait period: the end is noticed at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(fatal.value, 101);
    EXPECT_EQ(fatal.message, GetParam().message);
    expect_ended_by_itself();
    EXPECT_EQ(handler->count(Kind::Fatal), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ListenerEnds,
    ::testing::Values(EndCase{"NodeClosesInOrder", [](FakeNode& n, DeviceClient&) { n.close_orderly(); },
                              "Socket: Connection closed by peer."},
                      EndCase{"NodeResets", [](FakeNode& n, DeviceClient&) { n.reset(); }, kClosed},
                      EndCase{"ClientDisconnects", [](FakeNode&, DeviceClient& c) { c.disconnect(); }, kClosed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Listener, DisconnectClosesTheDescriptorWhenTheRunEnds) {
    const std::set<int> with_client = test::open_descriptor_set();
    client->start_listening();  // the run has a wake-up descriptor of its own while it lasts
    client->disconnect();
    EXPECT_EQ(handler->fatal().value, 101);
    EXPECT_TRUE(wait_until([&] { return !client->is_listening(); }));
    EXPECT_EQ(test::closed_since(with_client).size(), 1u);  // the client's socket
    for (const int fd : test::open_descriptor_set()) {
        if (!with_client.contains(fd)) {
            EXPECT_NE(test::descriptor_kind(fd), "anon_inode:[eventfd]") << "the run's wake-up descriptor is left open";
        }
    }
}

// Frames already in the client's receive buffer when the node resets are delivered,
// in order, before the reset is reported. The listener starts only after the reset has
// arrived, so it finds data and the hang-up in the same wait.
TEST_F(Listener, FramesReceivedBeforeAResetAreDeliveredFirst) {
    std::vector<ByteBuffer> sent;
    for (std::uint8_t i = 0; i < 10; ++i) {
        sent.push_back(payload(i));
        ASSERT_TRUE(node.write(data_frame(sent.back())));
    }
    node.reset();
    client->start_listening();
    const Event fatal = handler->fatal();
    EXPECT_EQ(fatal.value, 101);
    EXPECT_EQ(fatal.message, kClosed);
    EXPECT_EQ(handler->data_payloads(), sent);
    EXPECT_EQ(handler->events().back().kind, Kind::Fatal);
    expect_ended_by_itself();
}

TEST_F(Listener, FailedRejectionSendIsFatal) {
    handler->hook = [](DeviceClient* c, const Event& e) {
        if (e.kind == Kind::Warning) {
            c->disconnect();
        }
    };
    client->start_listening();
    ASSERT_TRUE(node.write(bad_crc_frame()));
    const Event fatal = handler->fatal();
    EXPECT_EQ(fatal.value, 101);
    EXPECT_EQ(fatal.message, "Socket: Error occured when sending packet.");
    expect_ended_by_itself();
}

TEST_F(Listener, StandardExceptionFromOnDataIsUnexpected) {
    handler->hook = [](DeviceClient*, const Event& e) {
        if (e.kind == Kind::Data) {
            throw std::out_of_range("index 7");
        }
    };
    client->start_listening();
    ASSERT_TRUE(node.write(data_frame(payload(1))));
    const Event fatal = handler->fatal();
    EXPECT_EQ(fatal.value, 999);
    EXPECT_EQ(fatal.message, "Unexpected System Error: index 7");
    expect_ended_by_itself();
}

// Whatever escapes the handling of a failure ends the loop quietly: the process goes
// on, both flags are cleared, and the handler hears nothing more.
struct EscapeCase {
    const char* name;
    Kind throwing_on;
    bool non_standard;
    ByteBuffer bytes;  // empty: the node closes the connection
};

class ListenerEscapes : public Listener, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(ListenerEscapes, EndTheLoopWithoutEndingTheProcess) {
    const auto& c = GetParam();
    handler->hook = [&c](DeviceClient*, const Event& e) {
        if (e.kind != c.throwing_on) {
            return;
        }
        if (c.non_standard) {
            throw 42;
        }
        throw std::runtime_error("handler failed");
    };
    client->start_listening();
    if (c.bytes.empty()) {
        node.close_orderly();
    } else {
        ASSERT_TRUE(node.write(c.bytes));
    }
    expect_ended_by_itself();
    const auto events = handler->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, c.throwing_on);
    finish();
    EXPECT_EQ(rejections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Throwers, ListenerEscapes,
                         ::testing::Values(EscapeCase{"OnWarning", Kind::Warning, false, bad_crc_frame()},
                                           EscapeCase{"OnFatal", Kind::Fatal, false, {}},
                                           EscapeCase{"OnFatalNonStandard", Kind::Fatal, true, {}},
                                           EscapeCase{"OnDataNonStandard", Kind::Data, true, data_frame(payload(1))}),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal sent to the process must not cut the listener's wait short ("Poll failed."):
// the listener blocks asynchronous signals. Every other thread here blocks SIGUSR1 too,
// so without that the listener would be the one to take it.
std::atomic<int> usr1_seen{0};
void count_usr1(int) {
    usr1_seen.fetch_add(1);
}

TEST(ListenerSignals, SignalsToTheProcessDoNotReachTheListener) {
    struct sigaction action {};
    action.sa_handler = count_usr1;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);  // inherited by the node's threads
    {
        FakeNode node;
        node.serve([](FakeNode& n) { n.answer_identification(255, 1); });
        DeviceClient client(kLocalhost, node.port());
        client.connect();
        auto handler = std::make_shared<RecordingHandler>();
        client.assign_receive_handler(handler);
        std::thread starter([&] {
            ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);  // what the listener would inherit
            client.start_listening();
        });
        starter.join();

        ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
        node.join();
        ASSERT_TRUE(node.write(data_frame(payload(1))));
        ASSERT_TRUE(handler->wait_for(Kind::Data));
        EXPECT_EQ(handler->count(Kind::Fatal), 0u);
        EXPECT_EQ(usr1_seen.load(), 0);
    }
    // Drop the pending signal, then restore this thread as it was.
    ::signal(SIGUSR1, SIG_IGN);
    ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(Listener, StopFromAnotherThreadKeepsUnreadFramesForTheNextRun) {
    client->start_listening();
    ASSERT_TRUE(node.write(data_frame(payload(1))));
    ASSERT_TRUE(handler->wait_for(Kind::Data));
    const auto start = std::chrono::steady_clock::now();
    client->stop_listening();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // not a whole wait period
    EXPECT_FALSE(client->is_listening());
    EXPECT_TRUE(client->is_initialized());
    client->stop_listening();  // nothing left to stop

    ASSERT_TRUE(node.write(data_frame(payload(2))));
    client->start_listening();
    ASSERT_TRUE(handler->wait_for(Kind::Data, 2));
    EXPECT_EQ(handler->data_payloads(), (std::vector<ByteBuffer>{payload(1), payload(2)}));
}

TEST_F(Listener, RequestedStopEndsTheRunWithoutReportingAndStopWaitsForIt) {
    client->start_listening();
    ASSERT_TRUE(node.write(data_frame(payload(1))));
    ASSERT_TRUE(handler->wait_for(Kind::Data));
    client->request_stop_listening();
    EXPECT_TRUE(wait_until([&] { return !client->is_listening(); }));
    client->stop_listening();
    EXPECT_TRUE(client->is_initialized());
    EXPECT_EQ(handler->events().size(), 1u);  // a stop is no failure: nothing reported
}

TEST_F(Listener, StopFromInsideACallbackEndsTheRunAfterIt) {
    handler->hook = [](DeviceClient* c, const Event& e) {
        if (e.kind == Kind::Data && e.data == payload(1)) {
            c->stop_listening();  // must not wait for its own thread
        }
    };
    client->start_listening();
    ASSERT_TRUE(node.write(concat(data_frame(payload(1)), data_frame(payload(2)))));
    EXPECT_TRUE(wait_until([&] { return !client->is_listening(); }));
    EXPECT_TRUE(client->is_initialized());
    EXPECT_EQ(handler->data_payloads(), std::vector<ByteBuffer>{payload(1)});

    client->start_listening();  // the second frame was kept
    ASSERT_TRUE(handler->wait_for(Kind::Data, 2));
    EXPECT_EQ(handler->data_payloads(), (std::vector<ByteBuffer>{payload(1), payload(2)}));
}

TEST_F(Listener, DestroyingTheClientInsideItsCallbackIsSafe) {
    // The hook owns the client from here on; the test thread no longer touches it.
    auto owned = std::make_shared<std::unique_ptr<DeviceClient>>(std::move(client));
    handler->hook = [owned](DeviceClient*, const Event& e) {
        if (e.kind == Kind::Data) {
            owned->reset();
        }
    };
    (*owned)->start_listening();
    ASSERT_TRUE(node.write(repeat(data_frame(payload(1)), 5)));
    // The connection is closed once the loop has unwound.
    ASSERT_TRUE(node.wait_for_client_close());
    EXPECT_EQ(handler->events().size(), 1u);
}

TEST_F(Listener, DestroyingTheClientFromAnotherThreadStopsEveryCall) {
    std::atomic<bool> destroyed{false};
    std::atomic<int> late_calls{0};
    handler->hook = [&](DeviceClient*, const Event&) {
        if (destroyed.load()) {
            late_calls.fetch_add(1);
        }
    };
    std::atomic<bool> streaming{true};
    std::thread feeder([&] {
        const ByteBuffer burst = repeat(data_frame(payload(1)), 50);
        while (streaming.load() && node.write(burst)) {
        }
    });
    client->start_listening();
    ASSERT_TRUE(handler->wait_for(Kind::Data, 100));
    client.reset();
    destroyed.store(true);
    EXPECT_TRUE(node.wait_for_client_close());
    streaming.store(false);
    feeder.join();
    EXPECT_EQ(late_calls.load(), 0);
    EXPECT_EQ(handler->count(Kind::Fatal), 0u);  // a destroyed client reports nothing
}

TEST_F(Listener, ReplacingTheHandlerInsideItsOwnCallbackIsSafe) {
    auto second = std::make_shared<RecordingHandler>();
    std::weak_ptr<RecordingHandler> first = handler;
    RecordingHandler* first_raw = handler.get();
    std::atomic<std::size_t> seen_after_replacement{0};
    handler->hook = [second, first_raw, &seen_after_replacement](DeviceClient* c, const Event&) {
        c->assign_receive_handler(second);  // drops the last owner but this call's own
        // Still alive until the call returns (AddressSanitizer would see otherwise).
        seen_after_replacement.store(first_raw->events().size());
    };
    client->start_listening();
    handler.reset();
    ASSERT_TRUE(node.write(concat(data_frame(payload(1)), data_frame(payload(2)))));
    ASSERT_TRUE(second->wait_for(Kind::Data));
    EXPECT_EQ(second->data_payloads(), std::vector<ByteBuffer>{payload(2)});
    EXPECT_EQ(seen_after_replacement.load(), 1u);
    EXPECT_TRUE(first.expired());
}

TEST_F(Listener, ReplacedHandlerIsReleasedByTheReplacingCall) {
    client->start_listening();
    // The rejection goes out after the warning call has returned, so once the node has
    // it the listener holds no reference of its own: the client holds the only one.
    ASSERT_TRUE(node.write(concat(data_frame(payload(1)), bad_crc_frame())));
    ASSERT_TRUE(wait_for_rejections(1));
    std::weak_ptr<RecordingHandler> first = handler;
    handler.reset();
    client->assign_receive_handler(std::make_shared<RecordingHandler>());
    EXPECT_TRUE(first.expired());
}

TEST_F(Listener, ClearedHandlerDropsPacketsUntilANewOneComes) {
    handler->hook = [](DeviceClient* c, const Event&) { c->assign_receive_handler(nullptr); };
    client->start_listening();
    ASSERT_TRUE(node.write(data_frame(payload(1))));
    ASSERT_TRUE(handler->wait_for(Kind::Data));
    // Dropped, then a failure handled without anyone to warn; its rejection shows that
    // both have been dealt with.
    ASSERT_TRUE(node.write(concat(data_frame(payload(2)), bad_crc_frame())));
    ASSERT_TRUE(wait_for_rejections(1));
    auto next = std::make_shared<RecordingHandler>();
    client->assign_receive_handler(next);
    ASSERT_TRUE(node.write(data_frame(payload(3))));
    ASSERT_TRUE(next->wait_for(Kind::Data));
    EXPECT_EQ(next->data_payloads(), std::vector<ByteBuffer>{payload(3)});
    EXPECT_EQ(handler->events().size(), 1u);
}

TEST_F(Listener, RejectionsAndApplicationSendsNeverInterleave) {
    client->start_listening();
    constexpr std::size_t kPacket = 256 * 1024;
    constexpr int kPackets = 24;
    constexpr int kRounds = 20;
    std::thread sender([&] {
        const ByteBuffer packet(kPacket, 0xAA);
        for (int i = 0; i < kPackets; ++i) {
            client->send_packet(packet);
        }
    });
    // Five failures and a good packet per round: many rejections, never a fatal.
    const ByteBuffer round = concat(repeat(bad_crc_frame(), 5), data_frame(payload(1)));
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(node.write(round));
    }
    sender.join();
    ASSERT_TRUE(handler->wait_for(Kind::Data, kRounds));
    finish();

    const ByteBuffer stream = node.received();
    std::size_t at = kIdRequest.size();
    std::size_t rejected = 0;
    std::size_t packets = 0;
    while (at < stream.size()) {
        if (stream[at] == 0xAA) {
            std::size_t run = at;
            while (run < stream.size() && stream[run] == 0xAA) {
                ++run;
            }
            ASSERT_EQ((run - at) % kPacket, 0u) << "a rejection split a packet at offset " << at;
            packets += (run - at) / kPacket;
            at = run;
        } else {
            ASSERT_EQ(ByteBuffer(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                 stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 5, stream.size()))),
                      kRejection)
                << "at offset " << at;
            ++rejected;
            at += kRejection.size();
        }
    }
    EXPECT_EQ(packets, static_cast<std::size_t>(kPackets));
    EXPECT_EQ(rejected, static_cast<std::size_t>(5 * kRounds));
}

}  // namespace
}  // namespace korvel
