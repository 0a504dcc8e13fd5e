#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel/core/device_type.hpp"
#include "korvel/core/disconnect_reason.hpp"
#include "korvel/fleet/fleet_event.hpp"
#include "korvel/protocol/session.hpp"

namespace korvel {

// How the loops learn of the sockets: epoll readiness, or io_uring, whose kernel-side
// receive hands over the bytes (no readiness report and no read call per packet). Auto
// takes io_uring where the library was built with it and the kernel allows it. The
// environment variable KORVEL_FLEET_BACKEND=epoll|io_uring overrides this option; a
// kernel that refuses io_uring gets epoll, without an error.
enum class FleetBackend { Auto, Epoll, IoUring };

// "auto", "epoll", "io_uring".
const char* to_string(FleetBackend backend);

// No option takes a longer duration (about 31 years): longer would be no wait at all,
// and a clock's ticks must still hold it once added to the time.
inline constexpr std::chrono::seconds kLongestWait{1'000'000'000};

struct FleetOptions {
    // From the first connection attempt (name lookup included) to the TCP connection.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);
    // The wait before reconnecting doubles from backoff_min up to backoff_max after each
    // failed link, and starts again from backoff_min once a node has identified itself.
    std::chrono::steady_clock::duration backoff_min = std::chrono::milliseconds(500);
    std::chrono::steady_clock::duration backoff_max = std::chrono::seconds(30);
    // A streaming node that delivers no packet for this long is dropped (and connected
    // again): its link is taken for dead. Before its first packet it has 5 s more. Time
    // the fleet holds a node back (its queue full) does not count.
    std::chrono::steady_clock::duration inactivity_limit = Session::kDefaultInactivityLimit;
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
    std::uint64_t packets = 0;                         // delivered to the queue
    std::uint64_t bad_frames = 0;                      // frames that could not be used
    std::uint64_t reconnects = 0;                      // connection attempts after the first
    std::string last_error;                            // why the last link ended; empty when none has
    DisconnectReason reason = DisconnectReason::None;  // the same, as a value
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

}  // namespace korvel
