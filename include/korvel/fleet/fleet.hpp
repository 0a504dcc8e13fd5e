#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/fleet/fleet_event.hpp"
#include "korvel/fleet/fleet_options.hpp"
#include "korvel/fleet/readings.hpp"

namespace korvel {

// Many nodes served by a few event-loop threads (epoll or io_uring, see FleetBackend),
// each node kept connected:
// connect with a timeout, identify, stream through a Session, and after any end of the
// link wait a backoff and connect again, for as long as the node is in the fleet.
// Events are pulled in batches with poll(); a bounded queue between the loops and the
// consumer pushes back on the nodes (through TCP flow control) instead of dropping.
//
// Every member may be called from any thread. The destructor stops the fleet.
class Fleet {
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::invalid_argument for a zero timeout, inactivity limit, queue size, queue
    // bytes or thread count, for backoff_min of zero or above backoff_max, a negative
    // max_latency, or any duration above kLongestWait.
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
