// The simulated node, seen from a raw socket: identification, data, and its faults.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/core/errors.hpp"
#include "korvel/protocol/device_agnostic_protocol.hpp"
#include "korvel/protocol/frame_assembler.hpp"
#include "korvel/protocol/packet_envelope.hpp"
#include "korvel/protocol/strainor_protocol.hpp"
#include "korvel/protocol/vessira_protocol.hpp"
#include "korvel/protocol/wire.hpp"
#include "node_sim_process.hpp"

extern char** environ;

namespace korvel {
namespace {

using namespace std::chrono_literals;
using korvel::testing::NodeSimProcess;

// Only a bound for waits that normally end at once; generous for sanitizer builds.
constexpr auto deadline = 30s;
const ByteBuffer id_request(wire::kDeviceIdRequestFrame.begin(), wire::kDeviceIdRequestFrame.end());
const ByteBuffer rejection(wire::kRejectionFrame.begin(), wire::kRejectionFrame.end());

// $KORVEL_NODE_SIM (an installed node, say), else the one built with the tests.
std::string sim_path() {
    if (const char* env = std::getenv("KORVEL_NODE_SIM"); env && *env) {
        return env;
    }
#ifdef KORVEL_NODE_SIM_PATH
    return KORVEL_NODE_SIM_PATH;
#else
    return {};
#endif
}

// A plain TCP peer that splits what it reads into frames with the library's assembler.
class RawPeer {
public:
    std::uint64_t request_sent_ns = 0;  // set by whoever sends the identification request

    explicit RawPeer(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawPeer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool is_connected() const { return connected; }

    // Closes with a reset, as a peer does that leaves bytes unread.
    void reset() {
        const linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(fd);
        fd = -1;
    }

    void send(const ByteBuffer& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // The next frame (delimiter included); nothing at end of stream, reset or deadline.
    // Frames over the size limit are counted in `oversize_reports` and passed over.
    std::optional<ByteBuffer> next_frame(std::chrono::milliseconds wait = deadline) {
        const auto until = std::chrono::steady_clock::now() + wait;
        ByteBuffer frame;
        for (;;) {
            const auto status = assembler.next(frame);
            if (status == FrameAssembler::Status::Frame) {
                return frame;
            }
            if (status == FrameAssembler::Status::Oversize) {
                ++oversize_reports;
                continue;
            }
            if (!read_some(until)) {
                return std::nullopt;
            }
        }
    }

    // Reads and counts up to `frames` frames; returns how many arrived before the deadline.
    std::size_t count_frames(std::size_t frames, std::chrono::milliseconds wait = deadline) {
        const auto until = std::chrono::steady_clock::now() + wait;
        std::size_t count = 0;
        std::span<const std::uint8_t> frame;  // a view: no copy, so sanitizer builds keep up
        while (count < frames) {
            if (assembler.next(frame) == FrameAssembler::Status::Frame) {
                ++count;
            } else if (!read_some(until)) {
                break;
            }
        }
        return count;
    }

    bool ended = false;  // the node closed (end_errno 0) or reset (ECONNRESET)
    int end_errno = 0;
    bool timed_out = false;
    std::size_t oversize_reports = 0;

private:
    // One read into the assembler, waiting until `until` at most.
    bool read_some(std::chrono::steady_clock::time_point until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            timed_out = true;
            return false;
        }
        const ssize_t n = ::recv(fd, assembler.read_buffer(), assembler.read_capacity(), 0);
        if (n <= 0) {
            end_errno = n == 0 ? 0 : errno;
            ended = true;
            return false;
        }
        assembler.commit(static_cast<std::size_t>(n));
        return true;
    }

    int fd;
    bool connected = false;
    FrameAssembler assembler;
};

class NodeSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (sim_path().empty()) {
            GTEST_SKIP() << "korvel-node-sim was not built";
        }
    }
    DeviceAgnosticProtocol envelope;
};

TEST_F(NodeSimTest, RepliesToIdentificationWithModelAndIdentifier) {
    NodeSimProcess sim(sim_path(), {"--silent"});
    RawPeer peer(sim.get_port());
    ASSERT_TRUE(peer.is_connected());
    peer.send(id_request);
    // Vessira (255) with identifier 0x0102030405060708, sent least significant byte first.
    const ByteBuffer expected{0x0D, 0xB1, 0x28, 0xFE, 0xFF, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(peer.next_frame(), expected);
}

TEST_F(NodeSimTest, StreamsDataThatTheModelReadsAfterIdentification) {
    NodeSimProcess sim(sim_path(), {"--model", "strainor", "--id", "0x1122334455667788", "--records", "4", "--rate",
                                    "1000", "--count", "3"});
    RawPeer peer(sim.get_port());
    peer.send(id_request);

    const auto reply = peer.next_frame();
    ASSERT_TRUE(reply);
    const auto [header, data] = envelope.deconstruct_packet(*reply);
    EXPECT_EQ(header, wire::kDeviceIdHeader);
    EXPECT_EQ(envelope.extract_device_details(data), DeviceDetails(wire::kStrainorCode, 0x1122334455667788ULL));

    for (int i = 0; i < 3; ++i) {
        const auto frame = peer.next_frame();
        ASSERT_TRUE(frame) << "data packet " << i;
        const auto [h, d] = envelope.deconstruct_packet(*frame);
        EXPECT_EQ(h, wire::kDataHeader);
        ASSERT_EQ(d.size(), 12u);
        const TypedValueMap values = StrainorProtocol{}.interpret_data(d);
        EXPECT_EQ(values.size(), 2u);
        EXPECT_TRUE(values.count("Flowrate_LM") && values.count("Pressure_PSI"));
    }
}

TEST_F(NodeSimTest, CountsWhatItReceivesPerConnection) {
    NodeSimProcess sim(sim_path(), {"--silent"});
    {
        RawPeer peer(sim.get_port());
        ByteBuffer bytes = id_request;
        bytes.insert(bytes.end(), rejection.begin(), rejection.end());
        bytes.insert(bytes.end(), rejection.begin(), rejection.end());
        bytes.push_back(0x00);  // a lone delimiter is not a frame
        ByteBuffer broken = rejection;
        broken[3] ^= 0x01;  // the body byte changed: the CRC fails
        bytes.insert(bytes.end(), broken.begin(), broken.end());
        peer.send(bytes);
        ASSERT_TRUE(peer.next_frame());  // the reply: everything before it has been read
    }
    const auto report = sim.wait_for_line("ended", deadline);
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("(peer closed)"), std::string::npos) << *report;
    EXPECT_NE(report->find("frames_in=4 id_requests=1 rejections=2 other=0 bad_frames=1 bytes_in=21"),
              std::string::npos)
        << *report;
}

// /proc/<pid>/stat's state letter, after the name.
char process_state(const std::string& proc) {
    std::ifstream stat(proc + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= line.size() ? '?' : line[name_end + 2];
}

// Asleep in epoll_wait: between two turns of its loop, its timer armed.
bool waiting_in_epoll(const std::string& proc) {
    std::ifstream syscall_file(proc + "/syscall");
    long number = -1;
    return process_state(proc) == 'S' && static_cast<bool>(syscall_file >> number) &&
           (number == SYS_epoll_wait || number == SYS_epoll_pwait);
}

// Expirations not yet read, of the first timerfd among the process's descriptors.
unsigned long timer_ticks(const std::string& proc) {
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fdinfo")) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("ticks:", 0) == 0) {
                return std::stoul(line.substr(6));
            }
        }
    }
    return 0;
}

// Holds a process stopped (SIGSTOP) for as long as it lives.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid(pid) { ::kill(pid, SIGSTOP); }
    ~Stopped() { ::kill(pid, SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    pid_t pid;
};

// Waits until `ready` holds for the process, looking every millisecond; false at the deadline.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 1);  // pause between looks at the process's state
    }
    return true;
}

// The peer sends rejections and resets while the node is stopped with its timer due: woken,
// the node writes first, fails, and must still count what the peer sent before it went.
TEST_F(NodeSimTest, CountsWhatAResettingPeerSentBeforeItsWriteFails) {
    NodeSimProcess sim(sim_path(), {"--rate", "1000"});
    RawPeer peer(sim.get_port());
    peer.send(id_request);
    ASSERT_TRUE(peer.next_frame());  // streaming now: its timer is never more than 1 ms away
    // Stopped while it waits, and kept so until its timer has come due: woken, it sees the
    // timer before the bytes and the reset that arrive meanwhile. A stop that lands in a
    // turn of its loop is let go and tried again.
    const std::string proc = "/proc/" + std::to_string(sim.get_pid());
    bool ready = false;
    for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
        ASSERT_TRUE(wait_until([&] { return waiting_in_epoll(proc); }, 10s));
        const Stopped stopped(sim.get_pid());
        ready = wait_until([&] { return process_state(proc) == 'T' && timer_ticks(proc) > 0; }, 200ms);
        if (ready) {
            ByteBuffer bytes;
            for (int i = 0; i < 3; ++i) {
                bytes.insert(bytes.end(), rejection.begin(), rejection.end());
            }
            peer.send(bytes);
            peer.reset();
        }
    }
    ASSERT_TRUE(ready) << "the node's timer never came due while it was stopped";
    const auto report = sim.wait_for_line("ended", deadline);
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("(write failed: "), std::string::npos) << *report;
    EXPECT_NE(report->find(" id_requests=1 rejections=3 "), std::string::npos) << *report;
}

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// One fault per case: the options, then what the raw peer must see after sending the request.
struct FaultCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(RawPeer&, const DeviceAgnosticProtocol&)> check;
};

void expect_reply(RawPeer& peer, const DeviceAgnosticProtocol& envelope) {
    const auto frame = peer.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(envelope.deconstruct_packet(*frame).first, wire::kDeviceIdHeader);
}

void expect_data(RawPeer& peer, const DeviceAgnosticProtocol& envelope, int how_many) {
    for (int i = 0; i < how_many; ++i) {
        const auto frame = peer.next_frame();
        ASSERT_TRUE(frame) << "data packet " << i;
        EXPECT_EQ(envelope.deconstruct_packet(*frame).first, wire::kDataHeader);
    }
}

const FaultCase fault_cases[] = {
    {"BadCrcEverySecondPacket",
     {"--bad-crc-every", "2", "--count", "4", "--rate", "1000"},
     [](RawPeer& peer, const DeviceAgnosticProtocol& envelope) {
         expect_reply(peer, envelope);
         for (int i = 1; i <= 4; ++i) {
             const auto frame = peer.next_frame();
             ASSERT_TRUE(frame);
             if (i % 2 == 0) {
                 EXPECT_THROW(envelope.deconstruct_packet(*frame), EncodingError) << "packet " << i;
             } else {
                 EXPECT_EQ(envelope.deconstruct_packet(*frame).first, wire::kDataHeader) << "packet " << i;
             }
         }
     }},
    {"DataBeforeIdentification",
     {"--data-before-id", "3", "--silent"},
     [](RawPeer& peer, const DeviceAgnosticProtocol& envelope) {
         expect_data(peer, envelope, 3);
         expect_reply(peer, envelope);
     }},
    {"NoIdentificationStillStreams",
     {"--no-id", "--count", "2", "--rate", "1000"},
     [](RawPeer& peer, const DeviceAgnosticProtocol& envelope) { expect_data(peer, envelope, 2); }},
    {"LateIdentification",
     {"--id-delay-ms", "200", "--silent"},
     [](RawPeer& peer, const DeviceAgnosticProtocol& envelope) {
         const auto sent = std::chrono::steady_clock::now();
         expect_reply(peer, envelope);
         EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
     }},
    {"OversizeFrameAfterReply",
     {"--oversize", "--count", "1", "--rate", "1000"},
     [](RawPeer& peer, const DeviceAgnosticProtocol& envelope) {
         expect_reply(peer, envelope);
         expect_data(peer, envelope, 1);
         EXPECT_EQ(peer.oversize_reports, 1u);  // one frame over the limit, just before the data
     }},
    {"GarbageRunsIntoTheNextFrame",
     {"--garbage", "100", "--count", "2", "--rate", "1000"},
     [](RawPeer& peer, const DeviceAgnosticProtocol& envelope) {
         expect_reply(peer, envelope);
         const auto merged = peer.next_frame();
         ASSERT_TRUE(merged);
         EXPECT_GT(merged->size(), 100u);
         EXPECT_THROW(envelope.deconstruct_packet(*merged), LibraryError);
         expect_data(peer, envelope, 1);
     }},
    {"SplitAndBatchedWritesKeepFramesIntact",
     {"--split-writes", "--records", "50", "--count", "3", "--rate", "1000"},
     [](RawPeer& peer, const DeviceAgnosticProtocol& envelope) {
         expect_reply(peer, envelope);
         expect_data(peer, envelope, 3);
     }},
    {"SeveralFramesPerWrite",
     {"--frames-per-write", "4", "--count", "8", "--flood"},
     [](RawPeer& peer, const DeviceAgnosticProtocol& envelope) {
         expect_reply(peer, envelope);
         expect_data(peer, envelope, 8);
     }},
    {"OrderlyCloseAfterTwo",
     {"--close-after", "2", "--rate", "1000"},
     [](RawPeer& peer, const DeviceAgnosticProtocol& envelope) {
         expect_reply(peer, envelope);
         expect_data(peer, envelope, 2);
         EXPECT_FALSE(peer.next_frame());
         EXPECT_TRUE(peer.ended);
         EXPECT_EQ(peer.end_errno, 0);
     }},
    {"ResetAfterTwo",
     {"--reset-after", "2", "--rate", "1000"},
     [](RawPeer& peer, const DeviceAgnosticProtocol& envelope) {
         expect_reply(peer, envelope);
         expect_data(peer, envelope, 2);
         EXPECT_FALSE(peer.next_frame());
         EXPECT_TRUE(peer.ended);
         EXPECT_EQ(peer.end_errno, ECONNRESET);
     }},
    {"SilentSendsOnlyTheReply",
     {"--silent", "--rate", "1000"},
     [](RawPeer& peer, const DeviceAgnosticProtocol& envelope) {
         expect_reply(peer, envelope);
         // At this rate data would be here within a few ms; the connection stays open.
         EXPECT_FALSE(peer.next_frame(500ms));
         EXPECT_TRUE(peer.timed_out);
     }},
    {"TimestampInTheLastFourRecords",
     {"--timestamp", "--records", "2", "--count", "1"},
     [](RawPeer& peer, const DeviceAgnosticProtocol& envelope) {
         // The node may stamp its packet as soon as it has the request: before the check runs.
         const std::uint64_t before = peer.request_sent_ns;
         expect_reply(peer, envelope);
         const auto frame = peer.next_frame();
         const std::uint64_t after = monotonic_ns();
         ASSERT_TRUE(frame);
         const auto [header, data] = envelope.deconstruct_packet(*frame);
         ASSERT_EQ(data.size(), 18u);
         EXPECT_NO_THROW(VessiraProtocol{}.interpret_data(data));
         std::uint64_t stamp = 0;
         for (int part = 0; part < 4; ++part) {
             const std::size_t at = 6 + 3 * static_cast<std::size_t>(part);
             EXPECT_EQ(data[at], wire::kTemperatureFlowSubHeader);
             stamp |= static_cast<std::uint64_t>(data[at + 1] | data[at + 2] << 8) << (16 * part);
         }
         EXPECT_GE(stamp, before);
         EXPECT_LE(stamp, after);
     }},
};

class NodeSimFaultTest : public NodeSimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(NodeSimFaultTest, PeerSeesTheFault) {
    const FaultCase& c = GetParam();
    NodeSimProcess sim(sim_path(), c.args);
    RawPeer peer(sim.get_port());
    ASSERT_TRUE(peer.is_connected());
    peer.request_sent_ns = monotonic_ns();
    peer.send(id_request);
    c.check(peer, envelope);
}

INSTANTIATE_TEST_SUITE_P(Faults, NodeSimFaultTest, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(NodeSimTest, ServesManyConnectionsAtOnceAndSurvivesRudePeers) {
    NodeSimProcess sim(sim_path(), {"--count", "2", "--rate", "1000", "--quiet"});
    {
        // A peer that sends an endless frame, one that vanishes mid-reply, and one that
        // asks again and again and never reads.
        RawPeer flooder(sim.get_port());
        flooder.send(ByteBuffer(200'000, 0x42));
        RawPeer quitter(sim.get_port());
        quitter.send(id_request);
        RawPeer asker(sim.get_port());
        ByteBuffer requests;
        for (int i = 0; i < 100'000; ++i) {
            requests.insert(requests.end(), id_request.begin(), id_request.end());
        }
        asker.send(requests);
    }
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 200; ++i) {
        peers.push_back(std::make_unique<RawPeer>(sim.get_port()));
        ASSERT_TRUE(peers.back()->is_connected());
        peers.back()->send(id_request);
    }
    for (auto& peer : peers) {
        expect_reply(*peer, envelope);
        expect_data(*peer, envelope, 2);
    }
}

TEST_F(NodeSimTest, PacedStreamsKeepTheirRateOnManyConnections) {
    // 1/100 s has no exact binary form: every wake-up must still find its packet due.
    // Peers join one after another, so their streams start at scattered times.
    NodeSimProcess sim(sim_path(), {"--rate", "100", "--count", "100", "--quiet"});
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 1000; ++i) {
        peers.push_back(std::make_unique<RawPeer>(sim.get_port()));
        ASSERT_TRUE(peers.back()->is_connected());
        peers.back()->send(id_request);
        expect_reply(*peers.back(), envelope);
    }
    for (auto& peer : peers) {
        expect_data(*peer, envelope, 100);
    }
}

TEST_F(NodeSimTest, FloodSendsExactlyItsCountToAFastReader) {
    // Enough packets that the node must pause and resume flooding many times. Wave values
    // come from the node's frame cache (sensor values are built per packet, slow in a
    // sanitizer build). A few seconds normally; the bound is for sanitizer builds on a
    // loaded machine, where 30 s was seen to fall short.
    constexpr std::size_t packets = 2'000'000;
    NodeSimProcess sim(sim_path(), {"--flood", "--values", "wave", "--count", std::to_string(packets)});
    RawPeer peer(sim.get_port());
    peer.send(id_request);
    expect_reply(peer, envelope);
    EXPECT_EQ(peer.count_frames(packets, 120s), packets);
    EXPECT_FALSE(peer.next_frame(100ms));  // and nothing after the count
}

TEST_F(NodeSimTest, RefusesBadOptionsAndExitsCleanlyOnSignal) {
    EXPECT_THROW(NodeSimProcess(sim_path(), {"--records", "0"}), std::runtime_error);
    EXPECT_THROW(NodeSimProcess(sim_path(), {"--no-such-option"}), std::runtime_error);
    EXPECT_THROW(NodeSimProcess(sim_path(), {"--values", "random"}), std::runtime_error);
    EXPECT_THROW(NodeSimProcess(sim_path(), {"--set-point", "301"}), std::runtime_error);
    EXPECT_THROW(NodeSimProcess(sim_path(), {"--set-point", "nan"}), std::runtime_error);
    EXPECT_THROW(NodeSimProcess(sim_path(), {"--nodes", "0"}), std::runtime_error);
    EXPECT_THROW(NodeSimProcess(sim_path(), {"--nodes", "2", "--port", "65535"}), std::runtime_error);
    EXPECT_THROW(NodeSimProcess(sim_path(), {"--model", "vessira,"}), std::runtime_error);
    NodeSimProcess sim(sim_path(), {});
    EXPECT_EQ(sim.stop(), 0);
}

// ---- the values in the data ----

// The first `packets` data packets of a flood, read with the node's model: values per key, in order.
std::map<std::string, std::vector<double>> flood_values(std::vector<std::string> args, std::size_t packets) {
    args.insert(args.end(), {"--flood", "--count", std::to_string(packets), "--quiet"});
    NodeSimProcess sim(sim_path(), args);
    RawPeer peer(sim.get_port());
    peer.send(id_request);
    const DeviceAgnosticProtocol envelope;
    const auto reply = peer.next_frame();
    if (!reply) {
        ADD_FAILURE() << "no identification reply";
        return {};
    }
    const auto model_code = envelope.extract_device_details(envelope.deconstruct_packet(*reply).second).first;
    const VessiraProtocol vessira;
    const StrainorProtocol strainor;
    const AbstractProtocol& model =
        model_code == wire::kStrainorCode ? static_cast<const AbstractProtocol&>(strainor) : vessira;
    std::map<std::string, std::vector<double>> values;
    for (std::size_t i = 0; i < packets; ++i) {
        const auto frame = peer.next_frame();
        if (!frame) {
            ADD_FAILURE() << "data packet " << i << " missing";
            break;
        }
        for (const auto& [key, value] : model.interpret_data(envelope.deconstruct_packet(*frame).second)) {
            values[key].push_back(std::get<float>(value));
        }
    }
    return values;
}

// Each quantity with the band it must stay in and the noise one reading may add.
struct SensorCase {
    const char* name;
    std::vector<std::string> args;
    const char* key;
    double low, high;  // set point (or the range set points come from) +- the largest drift and noise
    double noise;
};

const SensorCase sensor_cases[] = {
    {"VessiraAtItsSetPoint", {"--set-point", "21.5"}, "Temperature_C", 21.5 - 1.06, 21.5 + 1.06, 0.05},
    {"VessiraSetPointFromTheId", {"--id", "7"}, "Temperature_C", 18.0 - 1.06, 26.0 + 1.06, 0.05},
    {"StrainorFlowAtItsSetPoint",
     {"--model", "strainor", "--set-point", "12"},
     "Flowrate_LM",
     12 - 0.89,
     12 + 0.89,
     0.08},
    {"StrainorPressureFromTheId", {"--model", "strainor"}, "Pressure_PSI", 20.0 - 1.54, 25.0 + 1.54, 0.03},
};

void PrintTo(const SensorCase& c, std::ostream* os) {
    *os << c.name;
}

class NodeSimSensorTest : public NodeSimTest, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(NodeSimSensorTest, StaysInItsBandDriftsSlowlyAndIsNoisy) {
    const SensorCase& c = GetParam();
    // 3,000 packets at the nominal 10 per second: five minutes of the node's time.
    const auto values = flood_values(c.args, 3000);
    ASSERT_EQ(values.count(c.key), 1u);
    const std::vector<double>& series = values.at(c.key);
    ASSERT_EQ(series.size(), 3000u);

    const auto [low, high] = std::minmax_element(series.begin(), series.end());
    EXPECT_GE(*low, c.low);
    EXPECT_LE(*high, c.high);

    // Neighbours differ by the noise and a sliver of drift, never by a jump.
    double largest_step = 0;
    std::size_t changes = 0;
    for (std::size_t i = 1; i < series.size(); ++i) {
        largest_step = std::max(largest_step, std::abs(series[i] - series[i - 1]));
        changes += series[i] != series[i - 1];
    }
    EXPECT_LE(largest_step, 2 * c.noise + 0.02);
    EXPECT_GT(changes, series.size() / 2) << "no noise";

    // Means over ten-second windows wander by far more than the noise: the drift.
    std::vector<double> means;
    for (std::size_t at = 0; at + 100 <= series.size(); at += 100) {
        means.push_back(std::accumulate(series.begin() + static_cast<std::ptrdiff_t>(at),
                                        series.begin() + static_cast<std::ptrdiff_t>(at + 100), 0.0) /
                        100);
    }
    const auto [least, most] = std::minmax_element(means.begin(), means.end());
    EXPECT_GT(*most - *least, 4 * c.noise);
}

INSTANTIATE_TEST_SUITE_P(Values, NodeSimSensorTest, ::testing::ValuesIn(sensor_cases),
                         [](const ::testing::TestParamInfo<SensorCase>& info) { return std::string(info.param.name); });

TEST_F(NodeSimTest, EachModelSendsItsQuantitiesInEveryPacket) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> keys;
    } cases[] = {
        {{}, {"Temperature_C"}},
        {{"--model", "strainor"}, {"Flowrate_LM", "Pressure_PSI"}},
        {{"--model", "strainor", "--records", "1"}, {"Flowrate_LM"}},  // flow only, as before
    };
    for (const auto& c : cases) {
        const auto values = flood_values(c.args, 20);
        std::vector<std::string> keys;
        for (const auto& [key, series] : values) {
            keys.push_back(key);
            EXPECT_EQ(series.size(), 20u) << key;
        }
        EXPECT_EQ(keys, c.keys);
    }
}

TEST_F(NodeSimTest, TheSameOptionsGiveTheSameSeriesAndAnotherSeedAnother) {
    const std::vector<std::string> base{"--model", "strainor", "--id", "0xABC"};
    std::vector<std::string> reseeded = base;
    reseeded.insert(reseeded.end(), {"--seed", "1"});
    const auto first = flood_values(base, 200);
    EXPECT_EQ(flood_values(base, 200), first);
    EXPECT_NE(flood_values(reseeded, 200), first);
}

TEST_F(NodeSimTest, WaveValuesAreTheFixedSine) {
    // 21.5 + 5 sin(2 pi n / 360) degC: packet 1 reads 21.59, packet 90 the crest.
    const auto values = flood_values({"--values", "wave"}, 360);
    const std::vector<double>& series = values.at("Temperature_C");
    ASSERT_EQ(series.size(), 360u);
    EXPECT_EQ(series[0], double{21.59f});
    EXPECT_EQ(series[89], 26.5);
    EXPECT_EQ(series[269], 16.5);
}

// ---- several nodes in one process ----

// The raw frames a peer sees from `port`: the identification reply, then `packets` data packets.
std::vector<ByteBuffer> session_frames(std::uint16_t port, std::size_t packets) {
    RawPeer peer(port);
    peer.send(id_request);
    std::vector<ByteBuffer> frames;
    for (std::size_t i = 0; i <= packets; ++i) {
        auto frame = peer.next_frame();
        if (!frame) {
            ADD_FAILURE() << "frame " << i << " missing from port " << port;
            break;
        }
        frames.push_back(std::move(*frame));
    }
    return frames;
}

// The port lines after the first: one per further node.
std::vector<std::uint16_t> all_ports(NodeSimProcess& sim, std::size_t nodes) {
    std::vector<std::uint16_t> ports{sim.get_port()};
    while (ports.size() < nodes) {
        const auto line = sim.read_line(deadline);
        if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos) {
            ADD_FAILURE() << "port line " << ports.size() << " missing";
            break;
        }
        ports.push_back(static_cast<std::uint16_t>(std::stoul(*line)));
    }
    return ports;
}

// A listening socket on 127.0.0.1:port (0: any free port); closed with the object.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;

    explicit Listener(std::uint16_t wanted) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(wanted);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
    }
    ~Listener() { ::close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
};

// A first port of `count` consecutive ones that were free a moment ago (0 if none was found).
std::uint16_t free_ports(std::uint16_t count) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const Listener probe(0);
        if (probe.port == 0 || probe.port > 65535 - count) {
            continue;
        }
        std::vector<std::unique_ptr<Listener>> held;
        for (std::uint16_t i = 1; i < count; ++i) {
            held.push_back(std::make_unique<Listener>(static_cast<std::uint16_t>(probe.port + i)));
            if (held.back()->port == 0) {
                break;
            }
        }
        if (held.size() == count - 1u && held.back()->port != 0) {
            return probe.port;
        }
    }
    return 0;
}

// Runs the node to its end (killed at the deadline) and returns its exit status and standard
// error. With `descriptor_limit`, under that limit (soft and hard, through the shell's ulimit).
std::pair<int, std::string> run_to_end(const std::vector<std::string>& args, int descriptor_limit = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {-1, "pipe2 failed"};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<std::string> argv_text{sim_path()};
    if (descriptor_limit > 0) {
        argv_text = {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptor_limit) + " && exec \"$0\" \"$@\"",
                     sim_path()};
    }
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string err;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (rc == 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);  // still serving: the test fails on its status below
            break;
        }
        char chunk[1024];
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        err.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid) {
        return {-1, "cannot run the node"};
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST_F(NodeSimTest, EachNodeHasItsOwnPortIdentifierModelAndSeries) {
    // The identifiers wrap past 2^64 - 1; the models alternate.
    constexpr std::uint64_t first_id = 0xFFFFFFFFFFFFFFFEULL;
    const char* const models[] = {"vessira", "strainor"};
    constexpr std::size_t nodes = 5;
    NodeSimProcess sim(sim_path(), {"--nodes", std::to_string(nodes), "--id", std::to_string(first_id), "--model",
                                    "vessira,strainor", "--flood", "--count", "5", "--quiet"});
    const auto ports = all_ports(sim, nodes);
    ASSERT_EQ(ports.size(), nodes);
    EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), nodes);
    for (std::size_t i = 0; i < nodes; ++i) {
        const std::uint64_t id = first_id + i;
        const auto frames = session_frames(ports[i], 5);
        ASSERT_FALSE(frames.empty());
        const auto details = envelope.extract_device_details(envelope.deconstruct_packet(frames[0]).second);
        EXPECT_EQ(details, DeviceDetails(i % 2 ? wire::kStrainorCode : wire::kVessiraCode, id)) << "node " << i;
        // Set point, noise and records as a lone node with that identifier and model has them.
        NodeSimProcess alone(sim_path(),
                             {"--id", std::to_string(id), "--model", models[i % 2], "--flood", "--count", "5"});
        EXPECT_EQ(frames, session_frames(alone.get_port(), 5)) << "node " << i;
    }
}

TEST_F(NodeSimTest, NodesTakeConsecutivePortsFromTheFirst) {
    const std::uint16_t first = free_ports(3);
    ASSERT_NE(first, 0) << "no three consecutive free ports";
    NodeSimProcess sim(sim_path(), {"--nodes", "3", "--port", std::to_string(first), "--silent"});
    EXPECT_EQ(all_ports(sim, 3), (std::vector<std::uint16_t>{first, static_cast<std::uint16_t>(first + 1),
                                                             static_cast<std::uint16_t>(first + 2)}));
}

TEST_F(NodeSimTest, RefusesToStartWhenOneOfItsPortsIsTaken) {
    const std::uint16_t first = free_ports(3);
    ASSERT_NE(first, 0) << "no three consecutive free ports";
    const Listener taken(static_cast<std::uint16_t>(first + 1));
    ASSERT_NE(taken.port, 0);
    const auto [status, err] = run_to_end({"--nodes", "3", "--port", std::to_string(first)});
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("bind 127.0.0.1:" + std::to_string(first + 1) + ": Address already in use"), std::string::npos)
        << err;
}

// More nodes than the descriptors allow (each needs its listening socket and a connection)
// would print every port and then answer no one: refused at once, naming the need.
TEST_F(NodeSimTest, RefusesMoreNodesThanItsDescriptorsServe) {
    const auto [status, err] = run_to_end({"--nodes", "60"}, 100);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err,
              "korvel-node-sim: 60 nodes need 127 descriptors (a listening socket and a connection each), but the "
              "limit is 100: raise it (ulimit -n)\n");
}

// ---- a script's nodes and packets (--script) ----

// A file holding `text`, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/korvel-script-XXXXXX";
        const int fd = ::mkstemp(name);
        path = name;
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            ADD_FAILURE() << "cannot write " << path;
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::string path;
};

const std::string two_node_script =
    "node 254 0x1122334455667788\n"
    "0 255:1200 254:14696\n"
    "0.01 255:-5 254:32767\n"
    "node 77 9\n"
    "0.005 255:-32768\n";

ByteBuffer identification_frame(std::uint8_t code, std::uint64_t id) {
    ByteBuffer body{wire::kDeviceIdHeader, code};
    for (int i = 0; i < 8; ++i) {
        body.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    }
    return envelope::frame(body);
}

// The frame of a data packet of (sub-header, reading) records.
ByteBuffer data_frame(std::initializer_list<std::pair<std::uint8_t, std::int16_t>> records) {
    ByteBuffer body{wire::kDataHeader};
    for (const auto& [sub, raw] : records) {
        const auto bits = static_cast<std::uint16_t>(raw);
        body.insert(body.end(), {sub, static_cast<std::uint8_t>(bits & 0xFF), static_cast<std::uint8_t>(bits >> 8)});
    }
    return envelope::frame(body);
}

TEST_F(NodeSimTest, ServesAScriptsNodesAndPacketsAsWrittenToEveryConnection) {
    const TempFile script(two_node_script);
    NodeSimProcess sim(sim_path(), {"--script", script.path, "--speed", "0", "--quiet"});
    const auto ports = all_ports(sim, 2);
    ASSERT_EQ(ports.size(), 2u);
    const std::vector<ByteBuffer> first{identification_frame(254, 0x1122334455667788ULL),
                                        data_frame({{255, 1200}, {254, 14696}}), data_frame({{255, -5}, {254, 32767}})};
    EXPECT_EQ(session_frames(ports[0], 2), first);
    EXPECT_EQ(session_frames(ports[0], 2), first) << "a second connection starts from the first packet";
    const std::vector<ByteBuffer> second{identification_frame(77, 9), data_frame({{255, -32768}})};
    RawPeer peer(ports[1]);
    peer.send(id_request);
    for (const ByteBuffer& expected : second) {
        EXPECT_EQ(peer.next_frame(), expected);
    }
    EXPECT_FALSE(peer.next_frame(300ms)) << "the script's end is the stream's end";
    EXPECT_FALSE(peer.ended);
}

TEST_F(NodeSimTest, LoopsAScriptWithoutEnd) {
    const TempFile script("node 255 1\n0 255:1\n0 255:2\nnode 255 2\n");
    NodeSimProcess sim(sim_path(), {"--script", script.path, "--speed", "0", "--loop", "--quiet"});
    const auto ports = all_ports(sim, 2);
    ASSERT_EQ(ports.size(), 2u);
    const auto frames = session_frames(ports[0], 6);
    ASSERT_EQ(frames.size(), 7u);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], data_frame({{255, static_cast<std::int16_t>(2 - i % 2)}})) << "packet " << i;
    }
    RawPeer quiet(ports[1]);
    quiet.send(id_request);
    EXPECT_EQ(quiet.next_frame(), identification_frame(255, 2));
    EXPECT_FALSE(quiet.next_frame(300ms)) << "a node the script gives no packets sends none, looped or not";
}

TEST_F(NodeSimTest, KeepsAScriptsOffsetsDividedByTheSpeed) {
    const TempFile script("node 255 1\n0 255:1\n0.4 255:2\n0.8 255:3\n");
    // The last packet never comes before its offset / speed; the upper bound only tells the speeds apart.
    const struct {
        const char* speed;
        double at_least, below;
    } cases[] = {{"1", 0.8, 60.0}, {"4", 0.2, 0.8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        NodeSimProcess sim(sim_path(), {"--script", script.path, "--speed", c.speed, "--quiet"});
        RawPeer peer(sim.get_port());
        const auto asked = std::chrono::steady_clock::now();  // the stream starts after this
        peer.send(id_request);
        ASSERT_EQ(peer.count_frames(4), 4u);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

TEST_F(NodeSimTest, RefusesABadScriptOrOptionsThatDoNotGoWithOne) {
    const TempFile good("node 255 1\n0 255:1\n");
    const TempFile bad("node 255 1\n0 255:1\nfast 255:2\n");
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--script", "/nonexistent/script"}, "korvel-node-sim: cannot read /nonexistent/script: No such file"},
        {{"--script", bad.path},
         "korvel-node-sim: " + bad.path +
             ": line 3: expected node, length or a packet's offset in seconds (0 or more): fast\n"},
        {{"--script", good.path, "--nodes", "2"}, "korvel-node-sim: --nodes does not go with --script"},
        {{"--script", good.path, "--flood"}, "korvel-node-sim: --flood does not go with --script"},
        {{"--script", good.path, "--speed", "-1"}, "korvel-node-sim: invalid value for --speed: -1"},
        {{"--loop"}, "korvel-node-sim: --loop needs --script"},
        {{"--speed", "2"}, "korvel-node-sim: --speed needs --script"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const auto [status, err] = run_to_end(c.args);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    }
}

}  // namespace
}  // namespace korvel
