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

// One thread, one epoll set: a listening socket per node, a signalfd for SIGINT/SIGTERM,
// a timerfd for everything scheduled, and every connection.
class Server {
public:
    // Binds 127.0.0.1 for each of options.nodes nodes and listens. SIGINT and SIGTERM
    // must already be blocked in the calling thread. Throws std::runtime_error when any
    // of this fails, a port already taken among them.
    // With a script, the nodes are the script's (see node_options); it must outlive the server.
    explicit Server(const Options& options, const Script* script = nullptr);

    // The nodes' ports, in node order.
    std::vector<std::uint16_t> get_ports() const;

    // Serves until SIGINT or SIGTERM; returns the exit status.
    int run();

private:
    using Wake = std::pair<Clock::time_point, std::uint64_t>;

    // One simulated node: its own options (port, identifier, model), frames and socket.
    struct Node {
        Options options;
        FrameFactory frames;
        UniqueFd listener;
        std::uint16_t port = 0;
        std::size_t open = 0;  // its connections now, for --max-connections

        explicit Node(const Options& given) : options(given), frames(options) {}
    };

    void listen_on(Node& node);
    void accept_all(Node& node, Clock::time_point now);
    void on_connection_event(std::uint64_t id, std::uint32_t events, Clock::time_point now);
    void on_timer(Clock::time_point now);
    void settle(Connection& connection);  // after any call into a connection
    void end_connection(std::uint64_t id);
    void arm_timer();
    void report_live(Clock::time_point now);
    void stop_all();

    const Options& options;
    std::vector<std::unique_ptr<Node>> nodes;  // connections hold references into them
    UniqueFd epoll;
    UniqueFd signals;
    UniqueFd timer;
    UniqueFd spare;  // released to accept (and drop) a connection when descriptors run out

    struct Entry {
        std::unique_ptr<Connection> connection;
        Node* node = nullptr;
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

    static constexpr std::uint64_t signal_key = 2;
    static constexpr std::uint64_t timer_key = 3;
    static constexpr std::uint64_t first_connection_id = 16;
    static constexpr std::uint64_t first_listener_key = 1ULL << 62;  // + node index; above any connection id
};

}  // namespace korvel::sim
