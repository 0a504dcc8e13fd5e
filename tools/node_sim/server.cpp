/*
 * A single-threaded epoll server that stands up one loopback listener per simulated node and
 * serves every accepted connection through its Connection object. Each epoll key selects the
 * handler: 2 is the signalfd, 3 the timerfd, 16 and up are connection ids, and 2^62 plus an index
 * is a node's listener. After every call into a connection, settle() updates its epoll interest,
 * queues its next wake-up or ends it. One timerfd, armed at the earliest queued wake-up or live
 * report, drives all scheduled work. SIGINT or SIGTERM ends all connections and prints the totals.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "script.hpp"

namespace korvel::sim {
namespace {

// Size of the one scratch buffer that every connection's on_readable call reads into.
constexpr std::size_t read_chunk = 64 * 1024;
constexpr auto live_interval = std::chrono::seconds(1);

// errno is read here, so this must be called straight after the failing call, before anything else
// can overwrite it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The key stored in data.u64 is what run() gets back and uses to choose the handler; op defaults
// to adding the descriptor, and settle() passes EPOLL_CTL_MOD.
void watch(int epoll_fd, int fd, std::uint32_t events, std::uint64_t key, int op = EPOLL_CTL_ADD) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (::epoll_ctl(epoll_fd, op, fd, &ev) < 0) {
        fail("epoll_ctl");
    }
}

// Printed on stdout, not stderr, and flushed at once so that a reader on a pipe sees each line as
// the connection ends.
void print_report(const Connection& s) {
    const Counters& c = s.get_counters();
    std::printf(
        "connection %llu ended (%s): frames_in=%llu id_requests=%llu rejections=%llu other=%llu "
        "bad_frames=%llu bytes_in=%llu data_sent=%llu bytes_out=%llu\n",
        static_cast<unsigned long long>(s.get_id()), s.get_end_reason().c_str(),
        static_cast<unsigned long long>(c.frames_in), static_cast<unsigned long long>(c.id_requests),
        static_cast<unsigned long long>(c.rejections), static_cast<unsigned long long>(c.other_frames),
        static_cast<unsigned long long>(c.bad_frames), static_cast<unsigned long long>(c.bytes_in),
        static_cast<unsigned long long>(c.data_sent), static_cast<unsigned long long>(c.bytes_out));
    std::fflush(stdout);
}

}  // namespace

// The nodes are created and bound before the epoll set exists, so a taken port throws before
// anything else is opened. They are held by unique_ptr because connections keep references to a
// node's options and frames, and those addresses must not move when the vector grows.
Server::Server(const Options& options, const Script* script) : options(options), scratch(read_chunk) {
    const std::size_t count = script != nullptr ? script->nodes.size() : options.nodes;
    for (std::uint32_t i = 0; i < count; ++i) {
        nodes.push_back(
            std::make_unique<Node>(script != nullptr ? node_options(options, *script, i) : node_options(options, i)));
        listen_on(*nodes.back());
    }

    epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) {
        fail("epoll_create1");
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    signals = UniqueFd(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals) {
        fail("signalfd");
    }
    timer = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer) {
        fail("timerfd_create");
    }
    // If this open fails, spare stays empty and accept_all simply skips its out-of-descriptors
    // path.
    spare = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        watch(epoll.get(), nodes[i]->listener.get(), EPOLLIN, first_listener_key + i);
    }
    watch(epoll.get(), signals.get(), EPOLLIN, signal_key);
    watch(epoll.get(), timer.get(), EPOLLIN, timer_key);
}

void Server::listen_on(Node& node) {
    node.listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!node.listener) {
        fail("socket");
    }
    const int one = 1;
    ::setsockopt(node.listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // With port 0 the kernel picks a free port; getsockname below reads back the one actually
    // bound.
    addr.sin_port = htons(node.options.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(node.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        fail("bind 127.0.0.1:" + std::to_string(node.options.port));
    }
    // A thousand clients may connect in one burst; the kernel caps this at somaxconn.
    if (::listen(node.listener.get(), 4096) < 0) {
        fail("listen");
    }
    socklen_t len = sizeof addr;
    if (::getsockname(node.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        fail("getsockname");
    }
    node.port = ntohs(addr.sin_port);
}

std::vector<std::uint16_t> Server::get_ports() const {
    std::vector<std::uint16_t> ports;
    ports.reserve(nodes.size());
    for (const auto& node : nodes) {
        ports.push_back(node->port);
    }
    return ports;
}

// arm_timer runs before each wait so the timerfd always matches the wake queue. Every event in one
// batch shares the same `now`.
int Server::run() {
    std::vector<epoll_event> events(256);
    if (options.live) {
        next_live = Clock::now() + live_interval;
    }
    for (;;) {
        arm_timer();
        const int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("epoll_wait");
        }
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < n; ++i) {
            const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
            const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
            // The rest of the batch is dropped; stop_all ends every open connection regardless.
            if (key == signal_key) {
                stop_all();
                return 0;
            }
            // Listener keys start at 2^62, far above any connection id, so this one comparison
            // separates listeners from connections.
            if (key >= first_listener_key) {
                accept_all(*nodes[key - first_listener_key], now);
            } else if (key == timer_key) {
                // Reading drains the expiration count; otherwise the timerfd stays readable and
                // epoll_wait returns at once.
                std::uint64_t expirations = 0;
                [[maybe_unused]] const ssize_t r = ::read(timer.get(), &expirations, sizeof expirations);
                armed = Clock::time_point::min();  // spent: the same time must be armed anew
                on_timer(now);
            } else {
                on_connection_event(key, what, now);
            }
        }
    }
}

void Server::accept_all(Node& node, Clock::time_point now) {
    for (;;) {
        // Accepts until the backlog is empty (EAGAIN), so one readiness event takes in a whole
        // burst of clients.
        UniqueFd fd(::accept4(node.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // Example: at the descriptor limit, accept4 fails with EMFILE; closing /dev/null frees
            // one slot, the pending client is accepted into it and closed, and /dev/null is
            // reopened for the next time.
            if ((errno == EMFILE || errno == ENFILE) && spare) {
                // Out of descriptors: take the connection with the spare one and drop it,
                // or the listener stays readable and the loop spins.
                spare.reset();
                UniqueFd dropped(::accept4(node.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                dropped.reset();
                spare = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                ++refused;
                std::fprintf(stderr, "korvel-node-sim: out of descriptors, connection refused\n");
                continue;
            }
            return;  // EAGAIN, or a failure that the next readiness retries
        }
        // A max_connections of 0 means no limit. On continue, fd goes out of scope and the socket
        // closes.
        if (options.max_connections != 0 && node.open >= options.max_connections) {
            ++refused;
            continue;  // closing it is the refusal
        }
        const int one = 1;
        // Frames go out as written, so split and timestamped writes mean what they say.
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Ids only increase and are never reused, so a queued wake-up for a connection that has
        // ended finds no entry.
        const std::uint64_t id = next_id++;
        // Kept before fd is moved into the Connection, which then owns the descriptor.
        const int raw = fd.get();
        auto connection = std::make_unique<Connection>(id, std::move(fd), node.options, node.frames, now);
        watch(epoll.get(), raw, EPOLLIN, id);
        ++connections;
        ++node.open;
        Entry& entry = open_connections[id];
        entry.connection = std::move(connection);
        entry.node = &node;
    }
}

// An id can be missing when an earlier event in the same batch ended that connection.
void Server::on_connection_event(std::uint64_t id, std::uint32_t events, Clock::time_point now) {
    const auto it = open_connections.find(id);
    if (it == open_connections.end()) {
        return;
    }
    Connection& s = *it->second.connection;
    // Input, hang-up and error all go to on_readable. EPOLLOUT alone advances pending output; when
    // it comes together with input, the write waits for a later turn.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        s.on_readable(now, scratch);
    } else if (events & EPOLLOUT) {
        s.advance(now);
    }
    settle(s);
}

void Server::on_timer(Clock::time_point now) {
    // Take what is due first: wake-ups that these calls schedule wait for the next turn
    // of the loop, so no connection can keep this one going round on its own.
    std::vector<std::uint64_t> due;
    while (!wakes.empty() && wakes.top().first <= now) {
        const auto [when, id] = wakes.top();
        wakes.pop();
        const auto it = open_connections.find(id);
        if (it != open_connections.end()) {
            // Only the wake-up matching armed_at clears it. An older, superseded entry for the
            // same id must leave the pending one recorded.
            if (it->second.armed_at == when) {
                it->second.armed_at = Clock::time_point::max();
            }
            due.push_back(id);
        }
    }
    // Checked again because advancing one connection can lead to another being ended before its
    // turn.
    for (const std::uint64_t id : due) {
        const auto it = open_connections.find(id);
        if (it != open_connections.end()) {
            it->second.connection->advance(now);
            settle(*it->second.connection);
        }
    }
    if (options.live && now >= next_live) {
        report_live(now);
    }
}

// Must follow every call into a connection: it is the only place that ends a finished connection,
// changes EPOLLOUT interest and queues wake-ups.
void Server::settle(Connection& s) {
    const std::uint64_t id = s.get_id();
    Entry& entry = open_connections.at(id);
    if (s.finished()) {
        end_connection(id);
        return;
    }
    // EPOLL_CTL_MOD is issued only when the need to write changes, not on every event.
    if (s.wants_write() != entry.watching_out) {
        entry.watching_out = s.wants_write();
        watch(epoll.get(), s.get_fd(), EPOLLIN | (entry.watching_out ? EPOLLOUT : 0u), id, EPOLL_CTL_MOD);
    }
    // A wake-up is queued only if it is earlier than the one already pending. Example: pending at
    // 5 s, new wake at 7 s is not queued; at 5 s advance runs, and this settle queues 7 s.
    if (const auto wake = s.next_wake(); wake && *wake < entry.armed_at) {
        entry.armed_at = *wake;
        wakes.emplace(*wake, id);
    }
}

// Its wake-ups stay in the heap; on_timer discards them because the id is no longer found.
void Server::end_connection(std::uint64_t id) {
    const auto it = open_connections.find(id);
    if (it == open_connections.end()) {
        return;
    }
    const Connection& s = *it->second.connection;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, s.get_fd(), nullptr);
    totals += s.get_counters();
    if (!options.quiet) {
        print_report(s);
    }
    --it->second.node->open;
    open_connections.erase(it);  // closes the socket
}

// The heap top can belong to a connection that has already ended; the timer then fires early and
// on_timer just discards that entry.
void Server::arm_timer() {
    Clock::time_point next = Clock::time_point::max();
    if (!wakes.empty()) {
        next = wakes.top().first;
    }
    if (options.live && next_live < next) {
        next = next_live;
    }
    // Skips the syscall when the timerfd already holds this time; run() sets armed to min after an
    // expiry to force re-arming.
    if (next == armed) {
        return;
    }
    armed = next;
    itimerspec setting{};
    if (next != Clock::time_point::max()) {
        // TFD_TIMER_ABSTIME with CLOCK_MONOTONIC requires that Clock counts from the monotonic
        // clock's epoch. When next is max, the zeroed setting disarms the timer.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
        // A zero value would disarm the timer; the clock's epoch is long past anyway.
        setting.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        setting.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) {
            setting.it_value.tv_nsec = 1;
        }
    }
    if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &setting, nullptr) < 0) {
        fail("timerfd_settime");
    }
}

// Adds the ended connections' totals to the live ones, so the count never drops when a connection
// closes, and prints only when it changes. The next report is timed from now, not from the
// previous schedule.
void Server::report_live(Clock::time_point now) {
    next_live = now + live_interval;
    std::uint64_t rejections = totals.rejections;
    for (const auto& [id, entry] : open_connections) {
        rejections += entry.connection->get_counters().rejections;
    }
    if (rejections != live_printed) {
        live_printed = rejections;
        std::fprintf(stderr, "rejections: %llu\n", static_cast<unsigned long long>(rejections));
    }
}

void Server::stop_all() {
    // The ids are copied first because end_connection erases map entries, which would invalidate a
    // loop over the map itself.
    std::vector<std::uint64_t> ids;
    ids.reserve(open_connections.size());
    for (const auto& [id, entry] : open_connections) {
        ids.push_back(id);
    }
    for (const std::uint64_t id : ids) {
        // The reason given here shows up in each connection's report line.
        open_connections.at(id).connection->finish("node stopped");
        end_connection(id);
    }
    // connections and refused count every accept over the whole run, not only the ones still open.
    std::printf(
        "total: connections=%llu refused=%llu frames_in=%llu id_requests=%llu rejections=%llu other=%llu "
        "bad_frames=%llu bytes_in=%llu data_sent=%llu bytes_out=%llu\n",
        static_cast<unsigned long long>(connections), static_cast<unsigned long long>(refused),
        static_cast<unsigned long long>(totals.frames_in), static_cast<unsigned long long>(totals.id_requests),
        static_cast<unsigned long long>(totals.rejections), static_cast<unsigned long long>(totals.other_frames),
        static_cast<unsigned long long>(totals.bad_frames), static_cast<unsigned long long>(totals.bytes_in),
        static_cast<unsigned long long>(totals.data_sent), static_cast<unsigned long long>(totals.bytes_out));
    std::fflush(stdout);
}

}  // namespace korvel::sim
