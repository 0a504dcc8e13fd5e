// Idle listening clients in one process: N DeviceClients connected to one simulated node
// that sends each of them one packet and then nothing. Reports the time to connect and
// start listening on all of them, the CPU the process uses while they all wait (what an
// idle listener costs), threads and resident memory per client, and the time to destroy
// them all.
//
//   bench_client_idle [--clients 1000] [--quiet 10]
//
// --quiet is the measured interval in seconds; keep it well under the 60 s after which
// an idle link counts as dead.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvel/client/device_client.hpp"
#include "korvel/client/event_handler.hpp"
#include "sim_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class Counter : public korvel::IEventHandler {
public:
    void on_data(korvel::DeviceClient*, std::int32_t, const korvel::ByteBuffer&) override { packets.fetch_add(1); }
    void on_warning(korvel::DeviceClient*, std::int32_t, const std::string&) override { failures.fetch_add(1); }
    void on_fatal(korvel::DeviceClient*, std::int32_t, const std::string&) override { failures.fetch_add(1); }

    std::atomic<int> packets{0};
    std::atomic<int> failures{0};
};

std::uint64_t option(int argc, char** argv, const std::string& name, std::uint64_t fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) {
            return std::strtoull(argv[i + 1], nullptr, 10);
        }
    }
    return fallback;
}

// Each client holds a socket and, while it listens, a wake-up descriptor; the node holds
// one per client too. Raising the hard limit needs privilege; without it the soft limit
// goes as high as it may.
void raise_descriptor_limit(std::uint64_t clients) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(3 * clients + 256);
    if (limit.rlim_max < wanted) {
        rlimit raised{wanted, wanted};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            return;
        }
    }
    korvel::bench::raise_descriptor_limit();
}

long status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == name) {
            long value = 0;
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

struct Usage {
    double cpu_s;
    long switches;  // voluntary context switches: a thread that blocks after waking
};

Usage usage() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_nvcsw};
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t clients = option(argc, argv, "--clients", 1000);
    const std::uint64_t quiet_s = option(argc, argv, "--quiet", 10);
    raise_descriptor_limit(clients);

    korvel::testing::NodeSimProcess node(korvel::bench::node_sim_path(), {"--rate", "1000", "--count", "1", "--quiet"});
    const auto port = static_cast<std::int32_t>(node.get_port());
    {
        // One-time costs (the first thread, the allocator's first arenas) are not charged
        // to every client.
        korvel::DeviceClient warm("127.0.0.1", port);
        warm.connect();
        warm.assign_receive_handler(std::make_shared<Counter>());
        warm.start_listening();
    }
    const long rss_before = status_field("VmRSS:");
    const long threads_before = status_field("Threads:");

    std::vector<std::unique_ptr<korvel::DeviceClient>> devices;
    std::vector<std::shared_ptr<Counter>> counters;
    devices.reserve(clients);
    counters.reserve(clients);
    const auto connect_start = Clock::now();
    try {
        for (std::uint64_t i = 0; i < clients; ++i) {
            auto device = std::make_unique<korvel::DeviceClient>("127.0.0.1", port);
            device->connect();
            auto counter = std::make_shared<Counter>();
            device->assign_receive_handler(counter);
            device->start_listening();
            devices.push_back(std::move(device));
            counters.push_back(std::move(counter));
        }
    } catch (const std::exception& e) {
        std::printf("stopped at %zu clients: %s\n", devices.size(), e.what());
    }
    const double connect_s = std::chrono::duration<double>(Clock::now() - connect_start).count();

    // Quiet from here: every client has had its one packet.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::size_t served = 0;
    while (Clock::now() < deadline) {
        served = 0;
        for (const auto& c : counters) {
            served += c->packets.load() >= 1 ? 1 : 0;
        }
        if (served == counters.size()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling a report
    }

    const Usage before = usage();
    std::this_thread::sleep_for(std::chrono::seconds(quiet_s));  // the interval measured
    const Usage after = usage();
    const long rss = status_field("VmRSS:");
    const long threads = status_field("Threads:");
    int failures = 0;
    for (const auto& c : counters) {
        failures += c->failures.load();
    }

    const double n = static_cast<double>(devices.size());
    const double quiet = static_cast<double>(quiet_s);
    std::printf("clients=%zu connect_and_listen=%.2fs served=%zu failures=%d\n", devices.size(), connect_s, served,
                failures);
    std::printf("idle %llus: cpu=%.3f%% of a core, %.0f wake-ups/s (voluntary switches)\n",
                static_cast<unsigned long long>(quiet_s), 100.0 * (after.cpu_s - before.cpu_s) / quiet,
                static_cast<double>(after.switches - before.switches) / quiet);
    std::printf("threads=+%ld (%.2f per client) VmRSS=+%ld KiB (%.1f KiB per client)\n", threads - threads_before,
                static_cast<double>(threads - threads_before) / n, rss - rss_before,
                static_cast<double>(rss - rss_before) / n);

    const auto stop_start = Clock::now();
    devices.clear();
    std::printf("teardown=%.2fs\n", std::chrono::duration<double>(Clock::now() - stop_start).count());
    return failures == 0 && served == counters.size() && counters.size() == clients ? 0 : 1;
}
