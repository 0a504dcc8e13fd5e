#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/core/device_type.hpp"
#include "korvel/fleet/fleet_event.hpp"
#include "korvel/fleet/readings.hpp"

namespace korvel {

// How the loops learn of the sockets: epoll readiness, or io_uring, whose kernel-side
// receive hands over the bytes (no readiness report and no read call per packet). Auto
// takes io_uring where the library was built with it and the kernel allows it. The
// environment variable KORVEL_FLEET_BACKEND=epoll|io_uring overrides this option; a
// kernel that refuses io_uring gets epoll, without an error.
enum class FleetBackend { Auto, Epoll, IoUring };

// "auto", "epoll", "io_uring".
const char* to_string(FleetBackend backend);

struct FleetOptions {
    // From the first connection attempt (name lookup included) to the TCP connection.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);
    // The wait before reconnecting doubles from backoff_min up to backoff_max after each
    // failed link, and starts again from backoff_min once a node has identified itself.
    std::chrono::steady_clock::duration backoff_min = std::chrono::milliseconds(500);
    std::chrono::steady_clock::duration backoff_max = std::chrono::seconds(30);
    // Events waiting for the consumer at most; when they are this many the loops stop
    // reading from the nodes until the consumer catches up.
    std::size_t queue_size = 65536;
    // Bytes the waiting events may take at most (each counts a fixed size, about 80
    // bytes, plus its data and text), so that nodes sending large frames cannot fill
    // memory either. Each loop thread may go past it by one event.
    std::size_t queue_bytes = 64 * 1024 * 1024;
    // Event-loop threads; nodes are spread over them.
    unsigned threads = 1;
    // The longest a packet may wait inside the fleet before poll() can take it, when the
    // loops keep up. Under load the loops then wait up to half of it between two reads
    // of the sockets, so that each read carries more packets and the consumer is woken
    // for larger batches: less CPU per packet for that much more latency. Zero reads and
    // wakes the consumer as soon as possible (most CPU per packet at many small nodes).
    // The default keeps the 99th percentile near 10 ms at 1,000 nodes x 100 packets/s.
    std::chrono::steady_clock::duration max_latency = std::chrono::milliseconds(10);
    FleetBackend backend = FleetBackend::Auto;
};

enum class NodeState {
    Connecting,   // looking up the name or making the TCP connection
    Identifying,  // connected, waiting for the identification reply
    Streaming,    // identified; packets flow
    Waiting,      // the link ended; waiting to try again (or the fleet is stopped)
};

// "connecting", "identifying", "streaming", "waiting".
const char* to_string(NodeState state);

struct NodeStatus {
    NodeId node = 0;
    std::string address;
    std::uint16_t port = 0;
    NodeState state = NodeState::Connecting;
    DeviceType device_type = DeviceType::UNKNOWN;  // of the last identification
    std::uint64_t unique_id = 0;
    std::uint64_t packets = 0;     // delivered to the queue
    std::uint64_t bad_frames = 0;  // frames that could not be used
    std::uint64_t reconnects = 0;  // connection attempts after the first
    std::string last_error;        // why the last link ended; empty when none has
};

struct FleetStats {
    std::size_t nodes = 0;
    std::size_t streaming = 0;
    std::uint64_t packets = 0;
    std::uint64_t bad_frames = 0;
    std::uint64_t reconnects = 0;
    std::size_t queued = 0;  // events waiting for the consumer
    std::size_t queue_size = 0;
    std::size_t queued_bytes = 0;  // what they take, as queue_bytes counts it
    std::size_t queue_bytes = 0;
};

// Many nodes served by a few event-loop threads (epoll), each node kept connected:
// connect with a timeout, identify, stream through a Session, and after any end of the
// link wait a backoff and connect again, for as long as the node is in the fleet.
// Events are pulled in batches with poll(); a bounded queue between the loops and the
// consumer pushes back on the nodes (through TCP flow control) instead of dropping.
//
// Every member may be called from any thread. The destructor stops the fleet.
class Fleet {
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::invalid_argument for a zero timeout, queue size, queue bytes or thread
    // count, for backoff_min of zero or above backoff_max, or a negative max_latency.
    explicit Fleet(FleetOptions options = {});
    ~Fleet();

    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // A node at a host name (looked up afresh at each connection attempt) or an IPv4 or
    // IPv6 literal. Connects at once when the fleet runs. Throws std::invalid_argument
    // for an empty address, one holding a NUL byte, or port 0.
    NodeId add(const std::string& address, std::uint16_t port);

    // Closes the node's link and forgets the node: poll() hands out none of its events
    // from now on, not even those already queued. Throws std::out_of_range for a node
    // that is not in the fleet.
    void remove(NodeId node);

    // Starts the loop threads (again, after stop()). Does nothing when running.
    void start();
    // Closes every link and joins the loop threads; queued events stay for poll().
    // Does nothing when not running.
    void stop();
    bool running() const;

    // Moves up to `max_events` events into `out` (appended), waiting up to `timeout`
    // (for ever when empty) for the first. Returns at once with none when the fleet is
    // not running and none are queued, and when stop() is called meanwhile.
    std::size_t poll(std::vector<FleetEvent>& out, std::optional<Clock::duration> timeout,
                     std::size_t max_events = 4096);

    // Takes events as poll() does and appends them to `out`: the values of data packets
    // to its columns, every other event to its events(), in order. Returns the number of
    // events taken.
    std::size_t poll_readings(ReadingBatch& out, std::optional<Clock::duration> timeout, std::size_t max_events = 4096);

    // A descriptor that is readable while events wait (for select, epoll, asyncio).
    int fileno() const;

    // The backend the loops of the last start() use (epoll when io_uring was chosen but
    // its ring could not be made); before the first start(), the one chosen. Never Auto.
    FleetBackend backend() const;

    // Throw std::out_of_range for a node that is not in the fleet.
    NodeStatus status(NodeId node) const;
    std::vector<NodeId> nodes() const;  // in the order they were added
    FleetStats stats() const;

    // Frames `body` (header byte, then data) and sends it to the node as one whole
    // frame. Throws std::invalid_argument for an empty body, std::out_of_range for an
    // unknown node and LogicError when the node is not streaming. A frame for a link that
    // ends before it is written is dropped.
    void send_packet(NodeId node, const ByteBuffer& body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace korvel
