// The fleet's event loop decoding one-record packets from a flooding simulated node,
// beside deconstruct_packet alone on frames captured from the same stream, in the same
// run. The loop's rate is counted per second of its own thread's CPU time (it shares
// two cores with the node and the consumer) and, for reference, per wall-clock second
// as the consumer sees it. While the baseline runs nobody polls: the fleet's queue fills
// and its loop stops reading, so the two phases do not compete. The phases alternate
// many times and the median of the per-round ratios is reported: the machine is shared.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/fleet/fleet.hpp"
#include "korvel/protocol/device_agnostic_protocol.hpp"
#include "sim_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::ByteBuffer;
using korvel::bench::thread_cpu_ns;
using korvel::testing::NodeSimProcess;

const ByteBuffer kIdRequest{0x04, 0xFA, 0x02, 0xFE, 0x00};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double own_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Whole frames from a raw connection to the node (after its identification reply).
std::vector<ByteBuffer> capture(std::uint16_t port, std::size_t how_many) {
    const int fd = korvel::bench::connect_loopback(port);
    if (fd < 0 || ::send(fd, kIdRequest.data(), kIdRequest.size(), MSG_NOSIGNAL) < 0) {
        throw std::runtime_error("raw connection failed");
    }
    std::vector<ByteBuffer> frames;
    ByteBuffer partial;
    std::vector<std::uint8_t> buffer(65536);
    bool first = true;  // the identification reply
    while (frames.size() < how_many) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            throw std::runtime_error("raw read failed");
        }
        for (ssize_t i = 0; i < n && frames.size() < how_many; ++i) {
            partial.push_back(buffer[static_cast<std::size_t>(i)]);
            if (buffer[static_cast<std::size_t>(i)] == 0) {
                if (!first) {
                    frames.push_back(partial);
                }
                first = false;
                partial.clear();
            }
        }
    }
    ::close(fd);
    return frames;
}

void BM_Fleet_OneRecord_vs_Decode(benchmark::State& state) {
    NodeSimProcess node(korvel::bench::node_sim_path(), {"--flood", "--records", "1", "--quiet"});
    const std::vector<ByteBuffer> frames = capture(node.get_port(), 4096);
    const korvel::DeviceAgnosticProtocol envelope;
    korvel::Fleet fleet;
    fleet.add("127.0.0.1", node.get_port());
    fleet.start();
    constexpr std::uint64_t kWarmPackets = 300'000;
    constexpr std::uint64_t kMeasuredPackets = 2'000'000;

    std::vector<korvel::FleetEvent> batch;
    std::vector<double> ratios;
    std::vector<double> wall_ratios;
    double decode_rate_sum = 0, loop_rate_sum = 0;
    for (auto _ : state) {
        const double c0 = own_cpu_seconds();
        for (std::uint64_t i = 0; i < kMeasuredPackets / 2; ++i) {
            auto packet = envelope.deconstruct_packet(frames[i % frames.size()]);
            benchmark::DoNotOptimize(packet);
        }
        const double decode_rate = static_cast<double>(kMeasuredPackets / 2) / (own_cpu_seconds() - c0);

        std::uint64_t packets = 0;
        std::uint64_t cpu0 = 0;
        Clock::time_point t0{};
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (packets < kWarmPackets + kMeasuredPackets) {
            if (Clock::now() > deadline) {
                state.SkipWithError("the fleet delivered too little");
                return;
            }
            batch.clear();
            fleet.poll(batch, std::chrono::seconds(1));
            for (const auto& event : batch) {
                packets += std::holds_alternative<korvel::NodePacket>(event.what) ? 1 : 0;
            }
            if (t0 == Clock::time_point{} && packets >= kWarmPackets) {
                t0 = Clock::now();
                cpu0 = thread_cpu_ns("korvel-fleet");
                packets = kWarmPackets;  // count the window from here
            }
        }
        const double wall = seconds(Clock::now() - t0);
        const double loop_cpu = static_cast<double>(thread_cpu_ns("korvel-fleet") - cpu0) * 1e-9;
        const double loop_rate = static_cast<double>(kMeasuredPackets) / loop_cpu;
        ratios.push_back(loop_rate / decode_rate);
        wall_ratios.push_back(static_cast<double>(kMeasuredPackets) / wall / decode_rate);
        decode_rate_sum += decode_rate;
        loop_rate_sum += loop_rate;
        state.SetIterationTime(wall);
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const auto rounds = static_cast<double>(ratios.size());
    state.counters["decode_Mpps"] = decode_rate_sum / rounds / 1e6;
    state.counters["loop_Mpps_per_cpu_s"] = loop_rate_sum / rounds / 1e6;
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["ratio_wall"] = median(wall_ratios);
}
BENCHMARK(BM_Fleet_OneRecord_vs_Decode)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
