// Many clients in one process: N DeviceClients connected to one simulated node and
// listening at once, each receiving --count data packets at a modest rate. Checks that
// every client gets exactly its packets, and reports the resident memory each client
// adds (VmRSS growth divided by the number of clients).
//
//   bench_client_scale [--clients 1000] [--rate 10] [--count 50]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvel/client/device_client.hpp"
#include "korvel/client/event_handler.hpp"
#include "korvel/protocol/wire.hpp"
#include "sim_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The counters are atomic because main reads them while packets may still arrive; relaxed order is
// enough because each one is only read as a count and never used to order other data.
class PacketCounter : public korvel::IEventHandler {
public:
    // Only packets with the data header count toward `count`; any other header goes to `others`,
    // which is printed but does not fail the run.
    void on_data(korvel::DeviceClient*, std::int32_t header, const korvel::ByteBuffer&) override {
        if (header == korvel::wire::kDataHeader) {
            packets.fetch_add(1, std::memory_order_relaxed);
        } else {
            others.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void on_warning(korvel::DeviceClient*, std::int32_t, const std::string&) override {
        warnings.fetch_add(1, std::memory_order_relaxed);
    }
    // The message goes to stderr so the cause of a failure is visible, and any fatal makes the
    // check at the end fail.
    void on_fatal(korvel::DeviceClient*, std::int32_t, const std::string& message) override {
        std::fprintf(stderr, "on_fatal: %s\n", message.c_str());
        fatals.fetch_add(1, std::memory_order_relaxed);
    }

    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> others{0};
    std::atomic<std::uint64_t> warnings{0};
    std::atomic<std::uint64_t> fatals{0};
};

// Takes the value after the first occurrence of `name`. A flag given as the last argument has no
// value and falls back. Text that is not a number reads as 0, so `--count x` gives 0.
std::uint64_t option(int argc, char** argv, const std::string& name, std::uint64_t fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) {
            return std::strtoull(argv[i + 1], nullptr, 10);
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t clients = option(argc, argv, "--clients", 1000);
    const std::uint64_t rate = option(argc, argv, "--rate", 10);
    const std::uint64_t count = option(argc, argv, "--count", 50);
    korvel::bench::raise_descriptor_limit();

    // The node sends `count` packets at `rate` per second to each connection it accepts.
    korvel::testing::NodeSimProcess node(korvel::bench::node_sim_path(),
                                         {"--rate", std::to_string(rate), "--count", std::to_string(count), "--quiet"});
    const auto port = static_cast<std::int32_t>(node.get_port());

    // One client made and dropped first, so one-time costs (the first thread, the
    // allocator's first arenas) are not put on the account of every client.
    {
        korvel::DeviceClient warm("127.0.0.1", port);
        warm.connect();
        warm.assign_receive_handler(std::make_shared<PacketCounter>());
        warm.start_listening();
    }
    // The baseline is taken after the warm-up client is destroyed, so its one-time costs fall
    // before the measurement.
    const long rss_before = korvel::bench::vm_rss_kib();

    std::vector<std::unique_ptr<korvel::DeviceClient>> devices;
    std::vector<std::shared_ptr<PacketCounter>> counters;
    devices.reserve(clients);
    counters.reserve(clients);
    // Connecting covers the whole sequential loop: each client connects and starts listening
    // before the next is made.
    const auto connect_start = Clock::now();
    for (std::uint64_t i = 0; i < clients; ++i) {
        auto device = std::make_unique<korvel::DeviceClient>("127.0.0.1", port);
        device->connect();
        auto counter = std::make_shared<PacketCounter>();
        device->assign_receive_handler(counter);
        device->start_listening();
        devices.push_back(std::move(device));
        counters.push_back(std::move(counter));
    }
    const double connect_s = std::chrono::duration<double>(Clock::now() - connect_start).count();

    // Every client must reach exactly `count`; the node sends no more than that.
    const auto deadline = Clock::now() + std::chrono::seconds(count / rate + 60);
    std::uint64_t complete = 0;
    long rss_peak = rss_before;
    // The deadline allows the nominal send time plus 60 s, in whole seconds; for example, count 50
    // and rate 10 give 50 / 10 + 60 = 65 s. The loop ends early once every client has at least
    // `count` packets.
    while (Clock::now() < deadline) {
        complete = 0;
        for (const auto& c : counters) {
            complete += c->packets.load() >= count ? 1 : 0;
        }
        // The peak is sampled on every 100 ms poll, so the per-client figure uses the highest
        // resident set seen while packets were delivered, not only the final one.
        rss_peak = std::max(rss_peak, korvel::bench::vm_rss_kib());
        if (complete == clients) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling a report, not synchronising
    }
    const long rss_after = korvel::bench::vm_rss_kib();
    rss_peak = std::max(rss_peak, rss_after);

    std::uint64_t exact = 0, warnings = 0, fatals = 0, others = 0, delivered = 0;
    for (const auto& c : counters) {
        // A client with more than `count` packets passed the `>=` test in the polling loop but is
        // not counted as exact here, so extra packets fail the check.
        exact += c->packets.load() == count ? 1 : 0;
        delivered += c->packets.load();
        warnings += c->warnings.load();
        fatals += c->fatals.load();
        others += c->others.load();
    }
    std::uint64_t still_listening = 0;
    // A client whose listener has stopped, after a fatal for instance, fails the check even if its
    // packets arrived.
    for (const auto& d : devices) {
        still_listening += d->is_listening() ? 1 : 0;
    }

    // For example, 20,000 KiB before and a peak of 148,000 KiB with 1000 clients gives 128.0 KiB
    // per client, exactly the goal.
    const double per_client_kib = static_cast<double>(rss_peak - rss_before) / static_cast<double>(clients);
    std::printf("clients=%llu rate=%llu/s count=%llu connect_all=%.2fs\n", static_cast<unsigned long long>(clients),
                static_cast<unsigned long long>(rate), static_cast<unsigned long long>(count), connect_s);
    std::printf(
        "delivered=%llu of %llu; clients with exactly %llu: %llu; listening: %llu; warnings=%llu fatals=%llu "
        "other_headers=%llu\n",
        static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(clients * count),
        static_cast<unsigned long long>(count), static_cast<unsigned long long>(exact),
        static_cast<unsigned long long>(still_listening), static_cast<unsigned long long>(warnings),
        static_cast<unsigned long long>(fatals), static_cast<unsigned long long>(others));
    std::printf("VmRSS before=%ld KiB peak=%ld KiB growth per client=%.1f KiB (goal <= 128)\n", rss_before, rss_peak,
                per_client_kib);

    const auto stop_start = Clock::now();
    // Only the clients are destroyed and timed; their handlers stay alive in `counters`.
    devices.clear();
    std::printf("destroying all clients: %.2fs; VmRSS after=%ld KiB\n",
                std::chrono::duration<double>(Clock::now() - stop_start).count(), korvel::bench::vm_rss_kib());
    // Success needs every client exact and still listening, with no warnings or fatals; other
    // headers do not count against it.
    const bool ok = exact == clients && fatals == 0 && warnings == 0 && still_listening == clients;
    std::printf("%s\n", ok ? "all packets delivered" : "DELIVERY CHECK FAILED");
    return ok ? 0 : 1;
}
