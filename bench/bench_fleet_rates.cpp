// The fleet's loop at ordinary rates against the least a loop must do, in turn, in one
// run: N strainor nodes (with timestamps) at R packets/s each, served by one
// korvel-node-sim, read first by a Fleet whose consumer (this program's main thread)
// only drains poll(), then by a minimal epoll loop that only reads and splits at 0x00.
// Reported: CPU per packet of the fleet's loop thread (and of the consumer), of the
// minimal loop's thread, and their ratio. Each phase makes its own connections; the
// phases alternate over the rounds and the median of the per-round ratios is given,
// since the machine is shared. A plain program, not a Google Benchmark: each phase is
// one window of a set length.
//
//   bench_fleet_rates [--sim PATH] [--nodes 1000] [--rate 100] [--seconds 10]
//                     [--warmup 2] [--rounds 3]
//
// Without --sim: $KORVEL_NODE_SIM, else the korvel-node-sim built beside this program.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "korvel/fleet/fleet.hpp"
#include "sim_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::testing::NodeSimProcess;

constexpr std::uint8_t kIdRequest[] = {0x04, 0xFA, 0x02, 0xFE, 0x00};

struct Options {
    std::string sim;
    int nodes = 1000;
    double rate = 100;
    double seconds = 10;
    double warmup = 2;
    int rounds = 3;
};

// Seconds. The total is exact (the scheduler's account); user and system come from
// clock ticks, so they only split it.
struct Cpu {
    double total = 0;
    double user = 0;
    double sys = 0;
};

Cpu operator-(Cpu a, Cpu b) {
    return {a.total - b.total, a.user - b.user, a.sys - b.sys};
}

// The named thread of this process, from /proc (the fleet's thread is not ours to ask
// directly).
Cpu named_thread_cpu(const std::string& name) {
    const std::string dir = korvel::bench::named_thread_dir(name);
    std::ifstream stat_file(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is the 3rd field, utime the
    // 14th and stime the 15th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) {
        rest >> field;
    }
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return Cpu{static_cast<double>(korvel::bench::thread_dir_cpu_ns(dir)) * 1e-9, utime / tick, stime / tick};
}

Cpu this_thread_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto secs = [](timeval tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return {static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9, secs(usage.ru_utime),
            secs(usage.ru_stime)};
}

struct Phase {
    double delivered = 0;  // packets per wall-clock second
    Cpu loop;              // per packet, seconds
    Cpu consumer;          // the fleet's only
    double per_poll = 0;   // the fleet's only
};

Phase per_packet(std::uint64_t packets, double wall, Cpu loop, Cpu consumer, std::uint64_t polls) {
    const auto n = static_cast<double>(std::max<std::uint64_t>(packets, 1));
    return {n / wall,
            {loop.total / n, loop.user / n, loop.sys / n},
            {consumer.total / n, consumer.user / n, consumer.sys / n},
            n / static_cast<double>(std::max<std::uint64_t>(polls, 1))};
}

Clock::duration secs(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

Phase run_fleet(std::uint16_t port, const Options& o) {
    korvel::Fleet fleet;
    for (int i = 0; i < o.nodes; ++i) {
        fleet.add("127.0.0.1", port);
    }
    fleet.start();
    std::vector<korvel::FleetEvent> batch;
    std::uint64_t packets = 0, polls = 0;
    const auto drain = [&](Clock::time_point until) {
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            batch.clear();
            fleet.poll(batch, until - now);
            ++polls;
            for (const auto& event : batch) {
                packets += std::holds_alternative<korvel::NodePacket>(event.what) ? 1 : 0;
            }
        }
    };
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (fleet.stats().streaming < static_cast<std::size_t>(o.nodes)) {
        if (Clock::now() > deadline) {
            throw std::runtime_error("the fleet's nodes did not all stream");
        }
        drain(Clock::now() + std::chrono::milliseconds(200));
    }
    drain(Clock::now() + secs(o.warmup));
    const auto t0 = Clock::now();
    const std::uint64_t packets0 = packets, polls0 = polls;
    const Cpu loop0 = named_thread_cpu("korvel-fleet"), consumer0 = this_thread_cpu();
    drain(t0 + secs(o.seconds));
    const Cpu loop = named_thread_cpu("korvel-fleet") - loop0, consumer = this_thread_cpu() - consumer0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    fleet.stop();
    return per_packet(packets - packets0, wall, loop, consumer, polls - polls0);
}

// What any loop must do: wait on every socket at once, read what is ready, find the
// frames' ends. Level-triggered, one read per ready socket per wait.
Phase run_epoll(std::uint16_t port, const Options& o) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    std::vector<std::uint32_t> frames_of(static_cast<std::size_t>(o.nodes), 0);
    for (int i = 0; i < o.nodes; ++i) {
        const int fd = korvel::bench::connect_loopback(port);
        if (fd < 0 || ::send(fd, kIdRequest, sizeof kIdRequest, MSG_NOSIGNAL) != sizeof kIdRequest) {
            throw std::runtime_error("raw connection failed");
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        fds.push_back(fd);
    }
    std::vector<std::uint8_t> buffer(65536);
    std::vector<epoll_event> ready(1024);
    std::uint64_t frames = 0, waits = 0;
    const auto loop = [&](Clock::time_point until) {
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), static_cast<int>(ms));
            ++waits;
            for (int k = 0; k < n; ++k) {
                const std::uint32_t i = ready[static_cast<std::size_t>(k)].data.u32;
                const ssize_t got = ::recv(fds[i], buffer.data(), buffer.size(), 0);
                if (got <= 0) {
                    continue;
                }
                // Every 0x00 ends a frame; a frame cut by the read ends in the next one.
                const std::uint8_t* p = buffer.data();
                const std::uint8_t* const end = p + got;
                while (const void* zero = std::memchr(p, 0, static_cast<std::size_t>(end - p))) {
                    p = static_cast<const std::uint8_t*>(zero) + 1;
                    ++frames;
                    ++frames_of[i];
                }
            }
        }
    };
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    // Streaming: the identification reply and at least one data packet.
    while (std::any_of(frames_of.begin(), frames_of.end(), [](std::uint32_t f) { return f < 2; })) {
        if (Clock::now() > deadline) {
            throw std::runtime_error("the raw connections did not all stream");
        }
        loop(Clock::now() + std::chrono::milliseconds(200));
    }
    loop(Clock::now() + secs(o.warmup));
    const auto t0 = Clock::now();
    const std::uint64_t frames0 = frames, waits0 = waits;
    const Cpu cpu0 = this_thread_cpu();
    loop(t0 + secs(o.seconds));
    const Cpu cpu = this_thread_cpu() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const int fd : fds) {
        ::close(fd);
    }
    ::close(ep);
    return per_packet(frames - frames0, wall, cpu, {}, waits - waits0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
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
        } else if (key == "--rate") {
            o.rate = std::stod(value);
        } else if (key == "--seconds") {
            o.seconds = std::stod(value);
        } else if (key == "--warmup") {
            o.warmup = std::stod(value);
        } else if (key == "--rounds") {
            o.rounds = std::stoi(value);
        } else {
            throw std::invalid_argument("unknown option " + key);
        }
    }
    if (o.sim.empty()) {
        o.sim = korvel::bench::node_sim_path();
    }
    if (o.nodes < 1 || o.rate <= 0 || o.seconds <= 0 || o.warmup < 0 || o.rounds < 1) {
        throw std::invalid_argument("--nodes, --rate, --seconds and --rounds must be positive");
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        korvel::bench::raise_descriptor_limit();
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", o.rate);
        NodeSimProcess node(o.sim, {"--model", "strainor", "--rate", rate, "--timestamp", "--quiet"});
        std::printf("%d strainor nodes x %s packets/s (offered %.0f/s), %d rounds of %g s after %g s warm-up\n",
                    o.nodes, rate, o.nodes * o.rate, o.rounds, o.seconds, o.warmup);
        std::printf("%-6s %-14s %12s %9s %9s %9s %10s %10s\n", "round", "loop", "delivered/s", "user µs", "sys µs",
                    "CPU µs", "consumer", "pkts/wait");
        std::map<std::string, std::vector<Phase>> runs;
        std::vector<double> ratios;
        for (int round = 0; round < o.rounds; ++round) {
            std::map<std::string, Phase> got;
            const bool fleet_first = round % 2 == 0;
            for (const bool fleet : {fleet_first, !fleet_first}) {
                const std::string name = fleet ? "fleet" : "epoll";
                const Phase p = fleet ? run_fleet(node.get_port(), o) : run_epoll(node.get_port(), o);
                std::printf("%-6d %-14s %12.0f %9.3f %9.3f %9.3f %10.3f %10.1f\n", round + 1,
                            fleet ? "Fleet" : "minimal epoll", p.delivered, p.loop.user * 1e6, p.loop.sys * 1e6,
                            p.loop.total * 1e6, p.consumer.total * 1e6, p.per_poll);
                std::fflush(stdout);
                got[name] = p;
                runs[name].push_back(p);
            }
            ratios.push_back(got["fleet"].loop.total / got["epoll"].loop.total);
        }
        const auto med = [&](const std::string& name, auto field) {
            std::vector<double> v;
            for (const Phase& p : runs[name]) {
                v.push_back(field(p));
            }
            return median(v);
        };
        const auto loop_us = [](const Phase& p) { return p.loop.total * 1e6; };
        std::printf(
            "medians: Fleet loop thread %.3f µs CPU/packet (consumer draining poll() %.3f µs), "
            "minimal epoll loop %.3f µs; Fleet loop / minimal loop = %.2f (rounds:",
            med("fleet", loop_us), med("fleet", [](const Phase& p) { return p.consumer.total * 1e6; }),
            med("epoll", loop_us), median(ratios));
        for (const double r : ratios) {
            std::printf(" %.2f", r);
        }
        std::printf(")\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_fleet_rates: %s\n", e.what());
        return 1;
    }
}
