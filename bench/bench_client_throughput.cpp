// Receive throughput of DeviceClient against a simulated node that sends as fast as it
// can, each figure beside its baseline in the same run (the machines are shared):
//  - 1 KiB frames: the client's listener with a C++ handler that counts, beside a plain
//    loop that reads the same stream from the same node and discards it;
//  - one-record frames: packets per second through the client, beside
//    deconstruct_packet alone decoding frames captured from the same stream.
// Each iteration runs the baseline, then the client; a warm-up share of every phase is
// left out of the timing so that bytes already queued in the socket buffers do not count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/client/device_client.hpp"
#include "korvel/client/event_handler.hpp"
#include "korvel/protocol/device_agnostic_protocol.hpp"
#include "korvel/protocol/frame_assembler.hpp"
#include "korvel/protocol/wire.hpp"
#include "sim_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::ByteBuffer;
using korvel::testing::NodeSimProcess;

constexpr std::size_t kReadSize = 64 * 1024;  // as the client reads
constexpr auto kPhaseDeadline = std::chrono::seconds(120);
const ByteBuffer kIdRequest(korvel::wire::kDeviceIdRequestFrame.begin(), korvel::wire::kDeviceIdRequestFrame.end());

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Counts delivered packets; timestamps the window [warm, warm + measured).
class Meter : public korvel::IEventHandler {
public:
    void arm(std::uint64_t warm, std::uint64_t measured) {
        std::lock_guard lock(mutex);
        packets = 0;
        start_at = warm;
        end_at = warm + measured;
        finished = false;
        failure.clear();
    }

    void on_data(korvel::DeviceClient*, std::int32_t header, const ByteBuffer&) override {
        if (header != korvel::wire::kDataHeader) {
            return;
        }
        ++packets;
        if (packets == start_at) {
            t0 = Clock::now();
        } else if (packets == end_at) {
            t1 = Clock::now();
            std::lock_guard lock(mutex);
            finished = true;
            done.notify_one();
        }
    }
    void on_warning(korvel::DeviceClient*, std::int32_t, const std::string& message) override {
        std::lock_guard lock(mutex);
        failure = "warning: " + message;
    }
    void on_fatal(korvel::DeviceClient*, std::int32_t, const std::string& message) override {
        std::lock_guard lock(mutex);
        failure = "fatal: " + message;
        finished = true;
        done.notify_one();
    }

    // Seconds for the measured window, or an error text.
    double wait(std::string& error) {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, kPhaseDeadline, [&] { return finished; })) {
            error = "no data within the deadline";
            return 0;
        }
        if (!failure.empty()) {
            error = failure;
            return 0;
        }
        return seconds(t1 - t0);
    }

private:
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string failure;
    std::uint64_t packets = 0;
    std::uint64_t start_at = 0;
    std::uint64_t end_at = 0;
    Clock::time_point t0{};
    Clock::time_point t1{};
};

// One node flooding two connections: a raw socket and a DeviceClient. Only the phase
// being measured reads; the other connection stays blocked by TCP flow control.
// Floods use wave values, whose frames the node builds once: the node must outrun the client.
struct FloodPair {
    explicit FloodPair(const std::vector<std::string>& node_args)
        : node(korvel::bench::node_sim_path(), node_args),
          raw_fd(korvel::bench::connect_loopback(node.get_port())),
          client("127.0.0.1", node.get_port()),
          meter(std::make_shared<Meter>()),
          buffer(kReadSize) {
        if (raw_fd < 0 || ::send(raw_fd, kIdRequest.data(), kIdRequest.size(), MSG_NOSIGNAL) < 0) {
            throw std::runtime_error("raw connection failed");
        }
        client.connect();
        client.assign_receive_handler(meter);
    }
    ~FloodPair() { ::close(raw_fd); }

    // Reads and discards `warm` bytes, then times `measured` more.
    double raw_read(std::uint64_t warm, std::uint64_t measured) {
        std::uint64_t total = 0;
        Clock::time_point t0{};
        while (total < warm + measured) {
            const ssize_t n = ::recv(raw_fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                throw std::runtime_error("raw read failed");
            }
            total += static_cast<std::uint64_t>(n);
            if (t0 == Clock::time_point{} && total >= warm) {
                t0 = Clock::now();
                measured_raw = total;
            }
        }
        measured_raw = total - measured_raw;
        return seconds(Clock::now() - t0);
    }

    // Packets delivered to the handler: skips `warm`, times `measured`.
    double client_receive(std::uint64_t warm, std::uint64_t measured, std::string& error) {
        meter->arm(warm, measured);
        client.start_listening();
        const double s = meter->wait(error);
        client.stop_listening();
        return s;
    }

    // Whole frames from the raw connection (after what it has read so far).
    std::vector<ByteBuffer> capture(std::size_t how_many) {
        std::vector<ByteBuffer> frames;
        korvel::FrameAssembler assembler;
        ByteBuffer frame;
        bool aligned = false;  // the first frame may be the tail of one
        while (frames.size() < how_many) {
            const ssize_t n = ::recv(raw_fd, assembler.read_buffer(), assembler.read_capacity(), 0);
            if (n <= 0) {
                throw std::runtime_error("raw read failed");
            }
            assembler.commit(static_cast<std::size_t>(n));
            while (frames.size() < how_many && assembler.next(frame) == korvel::FrameAssembler::Status::Frame) {
                if (aligned) {
                    frames.push_back(frame);
                }
                aligned = true;
            }
        }
        return frames;
    }

    NodeSimProcess node;
    int raw_fd;
    korvel::DeviceClient client;
    std::shared_ptr<Meter> meter;
    ByteBuffer buffer;
    std::uint64_t measured_raw = 0;
};

double mean_size(const std::vector<ByteBuffer>& frames) {
    double total = 0;
    for (const auto& f : frames) {
        total += static_cast<double>(f.size());
    }
    return total / static_cast<double>(frames.size());
}

// 338 records: a 1,015-byte body, about 1 KiB on the wire.
void BM_Client_1KiB_vs_RawRead(benchmark::State& state) {
    FloodPair pair({"--flood", "--values", "wave", "--records", "338", "--quiet"});
    // The node cycles through 360 different frames: this sample gives their exact mean size.
    const double frame_bytes = mean_size(pair.capture(720));
    constexpr std::uint64_t kWarmBytes = 32ull << 20;
    constexpr std::uint64_t kMeasuredBytes = 256ull << 20;
    const auto warm_packets = static_cast<std::uint64_t>(kWarmBytes / frame_bytes);
    const auto measured_packets = static_cast<std::uint64_t>(kMeasuredBytes / frame_bytes);

    double raw_bytes = 0, raw_time = 0, client_bytes = 0, client_time = 0;
    for (auto _ : state) {
        raw_time += pair.raw_read(kWarmBytes, kMeasuredBytes);
        raw_bytes += static_cast<double>(pair.measured_raw);
        std::string error;
        const double t = pair.client_receive(warm_packets, measured_packets, error);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        client_time += t;
        client_bytes += static_cast<double>(measured_packets) * frame_bytes;
        state.SetIterationTime(t);
    }
    const double raw_rate = raw_bytes / raw_time;
    const double client_rate = client_bytes / client_time;
    state.counters["frame_bytes"] = frame_bytes;
    state.counters["raw_MBps"] = raw_rate / 1e6;
    state.counters["client_MBps"] = client_rate / 1e6;
    state.counters["ratio"] = client_rate / raw_rate;
}
BENCHMARK(BM_Client_1KiB_vs_RawRead)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// One record per packet: 8-byte frames.
void BM_Client_OneRecord_vs_Decode(benchmark::State& state) {
    FloodPair pair({"--flood", "--values", "wave", "--records", "1", "--quiet"});
    const std::vector<ByteBuffer> frames = pair.capture(4096);
    const korvel::DeviceAgnosticProtocol envelope;
    constexpr std::uint64_t kWarmPackets = 2'000'000;
    constexpr std::uint64_t kMeasuredPackets = 4'000'000;

    double decode_time = 0, client_time = 0, decoded = 0, delivered = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::uint64_t i = 0; i < kMeasuredPackets; ++i) {
            auto packet = envelope.deconstruct_packet(frames[i % frames.size()]);
            benchmark::DoNotOptimize(packet);
        }
        decode_time += seconds(Clock::now() - t0);
        decoded += static_cast<double>(kMeasuredPackets);

        std::string error;
        const double t = pair.client_receive(kWarmPackets, kMeasuredPackets, error);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        client_time += t;
        delivered += static_cast<double>(kMeasuredPackets);
        state.SetIterationTime(t);
    }
    const double decode_rate = decoded / decode_time;
    const double client_rate = delivered / client_time;
    state.counters["frame_bytes"] = mean_size(frames);
    state.counters["decode_Mpps"] = decode_rate / 1e6;
    state.counters["client_Mpps"] = client_rate / 1e6;
    state.counters["ratio"] = client_rate / decode_rate;
}
BENCHMARK(BM_Client_OneRecord_vs_Decode)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
