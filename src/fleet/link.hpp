#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "fleet/endpoint.hpp"
#include "fleet/node_record.hpp"
#include "fleet/unique_fd.hpp"
#include "korvel/core/byte_buffer.hpp"
#include "korvel/fleet/fleet_event.hpp"
#include "korvel/protocol/handshake.hpp"
#include "korvel/protocol/session.hpp"

namespace korvel {

// Where a node's link stands, as its loop sees it.
enum class Phase {
    Resolving,    // the resolver is looking the host name up
    Connecting,   // a non-blocking connect is in progress
    Identifying,  // the handshake runs
    Streaming,    // the session runs; its socket may already be closed while its last
                  // events wait for room in the queue
    Waiting,      // until retry_at
};

// One node inside its loop: the socket, the protocol state and what is on its way in
// and out. Only the loop's thread touches it.
struct Link {
    using Clock = std::chrono::steady_clock;

    explicit Link(std::shared_ptr<NodeRecord> node) : record(std::move(node)) {}

    NodeId id() const { return record->id; }
    const Endpoints& endpoints() const { return record->numeric ? *record->numeric : looked_up; }
    bool has_output() const { return outbox_sent < outbox.size(); }

    std::shared_ptr<NodeRecord> record;
    Phase phase = Phase::Waiting;
    UniqueFd socket;
    std::uint32_t watching = 0;  // epoll events registered for `socket`; 0: not in the set

    std::uint64_t attempt = 0;  // connection attempts so far; numbers the current link
    unsigned failures = 0;      // failed links since the last identification
    Endpoints looked_up;        // a host name's addresses for this attempt
    std::size_t next_endpoint = 0;
    int connect_error = 0;  // errno of the last address that failed
    Clock::time_point attempt_deadline{};
    Clock::time_point retry_at{};
    bool retry_due = false;  // retry_at has passed, but earlier events still wait for room

    std::variant<std::monostate, Handshake, Session> protocol;
    DeviceType device_type = DeviceType::UNKNOWN;

    ByteBuffer outbox;  // whole frames, in the order they are to go out
    std::size_t outbox_sent = 0;

    std::vector<FleetEvent> held;  // made, not yet in the queue (it was full)
    bool stalled = false;          // waits for room in the queue; reads nothing meanwhile

    Clock::time_point armed = Clock::time_point::max();  // the timer entry that counts
};

}  // namespace korvel
