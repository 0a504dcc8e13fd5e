#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frames.hpp"
#include "options.hpp"
#include "connection.hpp"
#include "core/unique_fd.hpp"

namespace korvel::sim {

// One thread, one epoll set: the listening socket, a signalfd for SIGINT/SIGTERM,
// a timerfd for everything scheduled, and every connection.
class Server {
public:
    // Binds 127.0.0.1:port and listens. SIGINT and SIGTERM must already be blocked
    // in the calling thread. Throws std::runtime_error when any of this fails.
    explicit Server(const Options& options);

    std::uint16_t get_port() const { return port; }

    // Serves until SIGINT or SIGTERM; returns the exit status.
    int run();

private:
    using Wake = std::pair<Clock::time_point, std::uint64_t>;

    void accept_all(Clock::time_point now);
    void on_connection_event(std::uint64_t id, std::uint32_t events, Clock::time_point now);
    void on_timer(Clock::time_point now);
    void settle(Connection& connection);  // after any call into a connection
    void end_connection(std::uint64_t id);
    void arm_timer();
    void report_live(Clock::time_point now);
    void stop_all();

    const Options& options;
    FrameFactory frames;
    UniqueFd listener;
    UniqueFd epoll;
    UniqueFd signals;
    UniqueFd timer;
    UniqueFd spare;  // released to accept (and drop) a connection when descriptors run out
    std::uint16_t port = 0;

    struct Entry {
        std::unique_ptr<Connection> connection;
        bool watching_out = false;
        Clock::time_point armed_at = Clock::time_point::max();
    };
    std::unordered_map<std::uint64_t, Entry> open_connections;
    std::priority_queue<Wake, std::vector<Wake>, std::greater<>> wakes;
    std::uint64_t next_id = first_connection_id;
    ByteBuffer scratch;

    Counters totals;
    std::uint64_t connections = 0;
    std::uint64_t refused = 0;
    std::uint64_t live_printed = 0;
    Clock::time_point next_live{};
    Clock::time_point armed = Clock::time_point::min();  // what the timerfd holds

    static constexpr std::uint64_t listener_key = 1;
    static constexpr std::uint64_t signal_key = 2;
    static constexpr std::uint64_t timer_key = 3;
    static constexpr std::uint64_t first_connection_id = 16;
};

}  // namespace korvel::sim
