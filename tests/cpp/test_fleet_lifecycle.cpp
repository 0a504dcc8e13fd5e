// Stopping and destroying a fleet from every state its nodes can be in, from several
// threads at once, with a consumer waiting; and starting it again.

#include <arpa/inet.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "fake_node.hpp"
#include "fleet_test_support.hpp"
#include "korvel/fleet/fleet.hpp"

namespace korvel {
namespace {

using testing::NodeSimProcess;
using namespace test;

// A port whose accept queue is full: connects to it hang until they time out.
class HangingPort {
public:
    HangingPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        number = ntohs(address.sin_port);
    }
    ~HangingPort() {
        ::close(filler);
        ::close(listener);
    }
    HangingPort(const HangingPort&) = delete;
    HangingPort& operator=(const HangingPort&) = delete;
    std::uint16_t port() const { return number; }

private:
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t number = 0;
};

struct Nodes {
    NodeSimProcess flooding{sim_path(), {"--flood", "--quiet"}};
    NodeSimProcess silent_id{sim_path(), {"--no-id", "--silent", "--quiet"}};
    RefusingPort refusing;
    HangingPort hanging;
};

// Each state, reached and then left by stop() and destruction, or by destruction alone.
struct StateCase {
    const char* name;
    std::function<bool(Fleet&, EventLog&, NodeId)> reach;  // false: the state was not reached
    bool start = true;
};

const StateCase kStates[] = {
    {"never_started", [](Fleet&, EventLog&, NodeId) { return true; }, false},
    {"streaming", [](Fleet&, EventLog& log, NodeId node) { return log.wait_for<NodePacket>(node, 10); }},
    {"stalled_on_a_full_queue",
     [](Fleet& fleet, EventLog&, NodeId) {
         const auto deadline = std::chrono::steady_clock::now() + kFleetWait;
         while (fleet.stats().queued < fleet.stats().queue_size) {
             if (std::chrono::steady_clock::now() > deadline) {
                 return false;
             }
             std::this_thread::yield();
         }
         return true;
     }},
    {"identifying",
     [](Fleet& fleet, EventLog&, NodeId node) {
         const auto deadline = std::chrono::steady_clock::now() + kFleetWait;
         while (fleet.status(node).state != NodeState::Identifying) {
             if (std::chrono::steady_clock::now() > deadline) {
                 return false;
             }
             std::this_thread::yield();
         }
         return true;
     }},
    {"waiting_after_refusal", [](Fleet&, EventLog& log, NodeId node) { return log.wait_for<NodeDisconnected>(node); }},
    {"connecting",
     [](Fleet& fleet, EventLog&, NodeId node) { return fleet.status(node).state == NodeState::Connecting; }},
};

class FleetLifecycle : public ::testing::TestWithParam<StateCase> {
protected:
    // The node each state needs.
    std::uint16_t port_for(const Nodes& nodes) const {
        const std::string name = GetParam().name;
        if (name == "identifying") {
            return nodes.silent_id.get_port();
        }
        if (name == "waiting_after_refusal") {
            return static_cast<std::uint16_t>(nodes.refusing.port());
        }
        if (name == "connecting") {
            return nodes.hanging.port();
        }
        return nodes.flooding.get_port();
    }
};

TEST_P(FleetLifecycle, StopsAndIsDestroyedFromTheState) {
    Nodes nodes;
    for (const bool stop_first : {true, false}) {
        for (int round = 0; round < 3; ++round) {
            FleetOptions options = quick_options();
            options.queue_size = 64;
            options.connect_timeout = 10s;
            options.backoff_min = 5s;  // a refused node stays waiting
            options.backoff_max = 5s;
            auto fleet = std::make_unique<Fleet>(options);
            const NodeId node = fleet->add("127.0.0.1", port_for(nodes));
            fleet->add("127.0.0.1", nodes.flooding.get_port());
            if (GetParam().start) {
                fleet->start();
            }
            EventLog log(*fleet);
            ASSERT_TRUE(GetParam().reach(*fleet, log, node));
            if (stop_first) {
                // A consumer waits in poll() meanwhile: the stop must release it.
                std::thread consumer([&fleet] {
                    std::vector<FleetEvent> out;
                    while (fleet->poll(out, std::nullopt) > 0) {
                        out.clear();
                    }
                });
                fleet->stop();
                consumer.join();
                EXPECT_FALSE(fleet->running());
                EXPECT_EQ(fleet->status(node).state, GetParam().start ? NodeState::Waiting : NodeState::Connecting);
            }
            fleet.reset();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(States, FleetLifecycle, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FleetLifecycleRaces, StopFromSeveralThreadsAtOnce) {
    NodeSimProcess sim(sim_path(), {"--flood", "--quiet"});
    for (int round = 0; round < 5; ++round) {
        Fleet fleet(quick_options());
        for (int i = 0; i < 4; ++i) {
            fleet.add("127.0.0.1", sim.get_port());
        }
        fleet.start();
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 4; ++i) {
            stoppers.emplace_back([&] { fleet.stop(); });
        }
        // Meanwhile the application keeps using it.
        for (int i = 0; i < 50; ++i) {
            fleet.stats();
            fleet.add("127.0.0.1", sim.get_port());
            try {
                fleet.send_packet(1, {0xFD});
            } catch (const std::exception&) {
            }
        }
        for (auto& stopper : stoppers) {
            stopper.join();
        }
        EXPECT_FALSE(fleet.running());
    }
}

TEST(FleetLifecycleRaces, StartsAgainAfterStop) {
    NodeSimProcess sim(sim_path(), {"--rate", "200", "--quiet"});
    Fleet fleet(quick_options());
    const NodeId node = fleet.add("127.0.0.1", sim.get_port());
    EventLog log(fleet);
    for (int run = 1; run <= 3; ++run) {
        fleet.start();
        fleet.start();  // no effect while running
        ASSERT_TRUE(log.wait_until([&](const EventLog& l) {
            return l.count<NodeConnected>(node) == static_cast<std::size_t>(run) && l.story(node).back() == 'P';
        }));
        fleet.stop();
        fleet.stop();
        EXPECT_EQ(fleet.status(node).state, NodeState::Waiting);
        log.wait_until([](const EventLog&) { return false; }, 50ms);  // takes what was queued
    }
    EXPECT_EQ(log.story(node), "CPCPCP");  // a stop is no disconnection
}

// Leaves exactly `count` descriptors free: the limit is lowered and every number under
// it but `count` taken. Returns one of those taken, or -1 when that cannot be arranged.
int leave_free_descriptors(int count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    std::vector<int> taken;
    for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO)) {
        taken.push_back(fd);
    }
    if (errno != EMFILE || taken.size() <= static_cast<std::size_t>(count)) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        ::close(taken[taken.size() - 1 - static_cast<std::size_t>(i)]);
    }
    return taken.front();
}

// The kind of poller this process holds: "io_uring", "epoll" or "" (none), by the
// anonymous inodes among its descriptors.
std::string poller_kind() {
    std::string kind;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target == "anon_inode:[io_uring]") {
            return "io_uring";
        }
        if (target == "anon_inode:[eventpoll]") {
            kind = "epoll";
        }
    }
    return kind;
}

// With too few descriptors, start() fails cleanly and the fleet can start later; with just
// enough it starts, and backend() names the poller that serves, also when io_uring was
// chosen and refused. Not under UBSan: it checks a virtual call whose (vtable, type) pair
// it has not cached by reading the object through a pipe, and with no descriptor free it
// reports any object, a fully built one too, as having an invalid vptr (a false report:
// the case below makes the same calls fail there).
TEST(FleetLifecycle, StartsWithFewDescriptorsOrFailsCleanly) {
#ifdef KORVEL_UBSAN
    GTEST_SKIP() << "UBSan needs free descriptors to check a virtual call";
#endif
    struct Case {
        int free;
        bool starts;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, true}}) {
        const ChildOutcome outcome = run_in_child(
            [&] {
                Fleet fleet(quick_options());
                fleet.add("127.0.0.1", 9);
                const int spare = leave_free_descriptors(c.free);
                if (spare < 0) {
                    std::fprintf(stderr, "cannot leave %d descriptors free\n", c.free);
                    return 2;
                }
                try {
                    fleet.start();
                } catch (const std::system_error& e) {
                    if (c.starts || fleet.running()) {
                        std::fprintf(stderr, "start() failed: %s\n", e.what());
                        return 3;
                    }
                    return 0;
                }
                if (!c.starts) {
                    std::fprintf(stderr, "started with %d descriptors free\n", c.free);
                    return 4;
                }
                ::close(spare);  // to list the descriptors
                const std::string serving = poller_kind();
                fleet.stop();
                if (serving != to_string(fleet.backend())) {
                    std::fprintf(stderr, "backend() says %s, %s serves\n", to_string(fleet.backend()), serving.c_str());
                    return 5;
                }
                return 0;
            },
            kFleetWait);
        EXPECT_TRUE(outcome.in_time) << c.free << " free";
        EXPECT_EQ(outcome.status, 0) << c.free << " free; signal " << outcome.signal;
    }
}

// Makes the system calls in `refused` fail with EMFILE in this process from now on, as
// they do when descriptors run out, while every other call (a sanitizer's pipe) works.
bool refuse_with_emfile(const std::vector<int>& refused) {
    std::vector<sock_filter> program{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                                     BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                                     BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                                     BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (const int call : refused) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// The descriptors start() makes, refused one kind at a time: it fails cleanly when the
// loop's poller or wake-up cannot be made, and serves with epoll (saying so) when only the
// ring cannot. Runs in every build, the sanitizers' included.
TEST(FleetLifecycle, StartFailsCleanlyWhenItsDescriptorsAreRefused) {
    struct Case {
        const char* name;
        std::vector<int> refused;
        bool starts;
    };
    const std::vector<Case> cases{
        {"the ring", {__NR_io_uring_setup}, true},
        {"the wake-up", {__NR_eventfd2}, false},
        {"every poller", {__NR_io_uring_setup, __NR_epoll_create1}, false},
    };
    for (const Case& c : cases) {
        const ChildOutcome outcome = run_in_child(
            [&] {
                Fleet fleet(quick_options());
                fleet.add("127.0.0.1", 9);
                const FleetBackend chosen = fleet.backend();
                if (!refuse_with_emfile(c.refused)) {
                    std::fprintf(stderr, "cannot install the filter\n");
                    return 2;
                }
                try {
                    fleet.start();
                } catch (const std::system_error& e) {
                    return !c.starts && !fleet.running() ? 0 : 3;
                }
                if (!c.starts) {
                    return 4;
                }
                const bool says_epoll = fleet.backend() == FleetBackend::Epoll;
                fleet.stop();
                if (!says_epoll) {
                    std::fprintf(stderr, "chosen %s, backend() says %s with no ring\n", to_string(chosen),
                                 to_string(fleet.backend()));
                    return 5;
                }
                return 0;
            },
            kFleetWait);
        EXPECT_TRUE(outcome.in_time) << c.name;
        EXPECT_EQ(outcome.status, 0) << c.name << " refused; signal " << outcome.signal;
    }
}

}  // namespace
}  // namespace korvel
