#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fleet/endpoint.hpp"
#include "fleet/event_queue.hpp"
#include "fleet/link.hpp"
#include "fleet/node_record.hpp"
#include "fleet/resolver.hpp"
#include "fleet/unique_fd.hpp"
#include "korvel/fleet/fleet.hpp"

namespace korvel {

// One event-loop thread and the nodes it serves: an epoll set with every node's socket
// and an eventfd through which other threads hand it commands. Timers are a heap of
// deadlines, one live entry per node, turned into epoll_wait's timeout, so a loop whose
// nodes are silent sleeps until the next deadline.
//
// The link lifecycle lives in link_connect.cpp (lookup, connect, end of a link, backoff)
// and link_stream.cpp (handshake, session, reads, writes, the queue).
class EventLoop : private RoomWaiter {
public:
    using Clock = std::chrono::steady_clock;

    // One read per ready node and wake-up: small enough that a stalled node's undelivered
    // events stay few, large enough that a flood costs few system calls.
    static constexpr std::size_t kReadSize = 16 * 1024;

    // Throws std::system_error when the epoll set or the eventfd cannot be made.
    EventLoop(const FleetOptions& options, EventQueue& queue, Resolver& resolver, unsigned index);
    ~EventLoop();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void start();
    void request_stop();
    // Waits for the thread; every link is closed when it returns.
    void join();

    // Thread-safe: queued for the loop's thread.
    void add(std::shared_ptr<NodeRecord> record);
    void remove(NodeId node);
    void send(NodeId node, std::uint64_t link, ByteBuffer frame);

private:
    struct Add {
        std::shared_ptr<NodeRecord> record;
    };
    struct Remove {
        NodeId node;
    };
    struct Send {
        NodeId node;
        std::uint64_t link;
        ByteBuffer frame;
    };
    struct Resolved {
        NodeId node;
        std::uint64_t attempt;
        Lookup lookup;
    };
    using Command = std::variant<Add, Remove, Send, Resolved>;

    struct TimerEntry {
        Clock::time_point when;
        NodeId node;
        bool operator>(const TimerEntry& other) const { return when > other.when; }
    };

    // event_loop.cpp: the thread, commands, timers and the epoll set.
    void room_available() override;  // from the queue, with its lock held
    void signal_wake();
    void post(Command command);
    void run();
    int wait_timeout() const;
    void on_wake();
    void execute(Command& command);
    void on_room();
    void run_timers();
    void on_timer(Link& link);
    Clock::time_point next_deadline(const Link& link) const;
    void arm(Link& link);
    void watch(Link& link);
    Link* find(NodeId node);
    void close_all();

    // Runs one step of a link's work; a failure that is no protocol or socket failure
    // (running out of memory, say) ends the link with code 999 instead of the thread.
    template <typename Step>
    void guarded(Link& link, Step&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            fail_unexpectedly(link, e.what());
        }
    }
    void fail_unexpectedly(Link& link, const char* what);

    // link_connect.cpp
    void begin_attempt(Link& link);
    void on_resolved(Link& link, Lookup lookup);
    void connect_next(Link& link);
    void on_connect_ready(Link& link);
    void on_connected(Link& link);
    void close_socket(Link& link);
    void io_failed(Link& link, const std::string& message);
    // `message` is taken by value: it may come from the protocol state this ends.
    void end_link(Link& link, std::int32_t code, std::string message);

    // link_stream.cpp
    void on_socket_event(Link& link, std::uint32_t events);
    void on_readable(Link& link);
    void check_handshake(Link& link);
    void begin_streaming(Link& link);
    void drain(Link& link);
    bool flush_held(Link& link);
    void stall(Link& link);
    void resume(Link& link);
    void queue_frame(Link& link, const ByteBuffer& frame);
    void write_out(Link& link);
    void hold(Link& link, decltype(FleetEvent::what) what);

    const FleetOptions options;
    EventQueue& queue;
    Resolver& resolver;
    UniqueFd epoll;
    UniqueFd wake;
    std::thread thread;

    // Shared with other threads.
    std::mutex inbox_mutex;  // guards `inbox`
    std::vector<Command> inbox;
    std::atomic<bool> wake_pending{false};  // `wake` has been written and not yet read
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> room_flag{false};

    // The loop's own; only its thread touches these.
    std::unordered_map<NodeId, std::unique_ptr<Link>> links;
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers;
    std::vector<NodeId> stalled_links;
    std::vector<FleetEvent> staged;
    std::unique_ptr<std::uint8_t[]> read_buffer;
    std::minstd_rand random;
    Clock::time_point now{};
    std::chrono::system_clock::time_point wall_now{};
};

}  // namespace korvel
