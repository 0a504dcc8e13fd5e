// What a fleet holds while its consumer has stopped: N nodes send ~900-byte frames
// (korvel-node-sim --rate R --records 300), the fleet's queue is limited to --queue-bytes.
// The consumer takes events until every node streams, stops for --pause seconds (the
// nodes' sockets fill), takes half of the queue (the stalled nodes are read again, each
// finding its socket full), and stops for good. Once the resident set has stopped growing,
// reported: its growth since before start(), what the queue holds, and what is left per
// node beyond the queue (the links' own state included, about 2 KiB a node). Each backend
// in a fresh child process, so that memory freed by one run cannot hide what the next takes.
//
//   bench_fleet_memory [--sim PATH] [--nodes 2000] [--rate 50] [--queue-bytes 1048576]
//                      [--pause 3] [--settle 3] [--backend epoll|io_uring|both]
//
// Without --sim: $KORVEL_NODE_SIM, else the korvel-node-sim built beside this program.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/fleet/fleet.hpp"
#include "sim_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::testing::NodeSimProcess;

struct Options {
    std::string sim;
    int nodes = 2000;
    std::size_t queue_bytes = 1024 * 1024;
    double rate = 50;   // packets/s per node
    double pause = 3;   // seconds the consumer first stops
    double settle = 3;  // seconds without growth that count as settled
    std::vector<korvel::FleetBackend> backends{korvel::FleetBackend::Epoll, korvel::FleetBackend::IoUring};
};

// Polls (discarding) until `done` or the deadline.
template <typename Done>
void drain_until(korvel::Fleet& fleet, Clock::time_point deadline, Done done) {
    std::vector<korvel::FleetEvent> discarded;
    while (!done()) {
        if (Clock::now() > deadline) {
            throw std::runtime_error("timed out: " + std::to_string(fleet.stats().streaming) + " nodes streaming");
        }
        discarded.clear();
        fleet.poll(discarded, std::chrono::milliseconds(10));
    }
}

// One measurement, in this process.
int measure(const Options& o, korvel::FleetBackend backend) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", o.rate);
    NodeSimProcess node(o.sim, {"--rate", rate, "--records", "300", "--quiet"});
    korvel::FleetOptions options;
    options.queue_bytes = o.queue_bytes;
    options.backend = backend;
    korvel::Fleet fleet(options);
    for (int i = 0; i < o.nodes; ++i) {
        fleet.add("127.0.0.1", node.get_port());
    }
    const long before = korvel::bench::vm_rss_kib();
    const auto started = Clock::now();
    fleet.start();
    const auto deadline = started + std::chrono::seconds(300);
    // Brought up with a consumer; then it stops for --pause seconds while the nodes' sockets
    // fill, takes half of the queue, and stops for good: every node that is read then
    // finds its socket full.
    drain_until(fleet, deadline, [&] { return fleet.stats().streaming == static_cast<std::size_t>(o.nodes); });
    ::usleep(static_cast<useconds_t>(o.pause * 1e6));
    drain_until(fleet, deadline, [&] { return fleet.stats().queued_bytes <= o.queue_bytes / 2; });
    // Settled: no growth of more than 1% over --settle seconds.
    long rss = korvel::bench::vm_rss_kib();
    auto last_growth = Clock::now();
    while (Clock::now() - last_growth < std::chrono::duration<double>(o.settle) && Clock::now() < deadline) {
        ::usleep(250'000);  // a benchmark's sampling interval
        const long now = korvel::bench::vm_rss_kib();
        if (static_cast<double>(now - rss) > 0.01 * static_cast<double>(rss - before) + 64) {
            rss = now;
            last_growth = Clock::now();
        }
    }
    rss = korvel::bench::vm_rss_kib();
    const korvel::FleetStats stats = fleet.stats();
    const double growth = static_cast<double>(rss - before);
    const double queued = static_cast<double>(stats.queued_bytes) / 1024;
    std::printf("%-9s %7d %12.0f %12.0f %12.0f %10.2f %10.2f\n", korvel::to_string(fleet.backend()), o.nodes, growth,
                queued, static_cast<double>(o.queue_bytes) / 1024, growth / o.nodes, (growth - queued) / o.nodes);
    std::fflush(stdout);
    return 0;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (i + 1 >= argc) {
            throw std::invalid_argument("no value after " + key);
        }
        const std::string value = argv[++i];
        if (key == "--sim") {
            o.sim = value;
        } else if (key == "--nodes") {
            o.nodes = std::stoi(value);
        } else if (key == "--queue-bytes") {
            o.queue_bytes = std::stoul(value);
        } else if (key == "--rate") {
            o.rate = std::stod(value);
        } else if (key == "--pause") {
            o.pause = std::stod(value);
        } else if (key == "--settle") {
            o.settle = std::stod(value);
        } else if (key == "--backend") {
            if (value == "epoll") {
                o.backends = {korvel::FleetBackend::Epoll};
            } else if (value == "io_uring") {
                o.backends = {korvel::FleetBackend::IoUring};
            } else if (value != "both") {
                throw std::invalid_argument("--backend is epoll, io_uring or both");
            }
        } else {
            throw std::invalid_argument("unknown option " + key);
        }
    }
    if (o.sim.empty()) {
        o.sim = korvel::bench::node_sim_path();
    }
    if (o.nodes < 1 || o.queue_bytes == 0 || o.settle <= 0 || o.rate <= 0 || o.pause < 0) {
        throw std::invalid_argument("--nodes, --queue-bytes, --rate and --settle must be positive");
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        korvel::bench::raise_descriptor_limit();
        std::printf("%d nodes x %g packets/s of ~900-byte frames, queue_bytes %zu, consumer stalled\n", o.nodes, o.rate,
                    o.queue_bytes);
        std::printf("%-9s %7s %12s %12s %12s %10s %10s\n", "backend", "nodes", "RSS +KiB", "queued KiB", "queue_bytes",
                    "KiB/node", "beyond q");
        std::fflush(stdout);
        int failures = 0;
        for (const korvel::FleetBackend backend : o.backends) {
            const pid_t child = ::fork();
            if (child == 0) {
                try {
                    ::_exit(measure(o, backend));
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "bench_fleet_memory: %s\n", e.what());
                    ::_exit(1);
                }
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_fleet_memory: %s\n", e.what());
        return 2;
    }
}
