#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/endpoint.hpp"
#include "fleet/event_sink.hpp"
#include "fleet/link_status.hpp"
#include "fleet/node_address.hpp"
#include "fleet/poller.hpp"
#include "korvel/core/async_error_code.hpp"
#include "korvel/core/byte_buffer.hpp"
#include "korvel/fleet/fleet_options.hpp"
#include "korvel/fleet/fleet_event.hpp"
#include "korvel/protocol/handshake.hpp"
#include "korvel/protocol/session.hpp"

namespace korvel {

// Where a node's link stands.
enum class Phase {
    Resolving,    // a host name lookup is on its way
    Connecting,   // a connect is in progress
    Identifying,  // the handshake runs
    Streaming,    // the session runs; its socket may already be closed while its last
                  // events wait for room in the queue
    Waiting,      // until retry_at
};

// When an input happens: the loop's clock for deadlines, the wall clock for events.
struct Instant {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;
};

// What a link asks its driver to do, in the order asked.
namespace link_action {
struct Resolve {  // look the node's host name up; answer with resolved(attempt, ...)
    std::uint64_t attempt;
};
struct Connect {  // open a socket and connect it; answer connected() or connect_failed(),
    Endpoint to;  // or nothing while the connect is in progress (then watch writable)
};
struct Write {};  // send what output() holds; answer written()
struct Close {};  // close the socket, if one is open
struct Arm {      // call timer(when) at `when`
    std::chrono::steady_clock::time_point when;
};
struct WaitForRoom {};  // call room() once the queue has room again
}  // namespace link_action
using LinkAction = std::variant<link_action::Resolve, link_action::Connect, link_action::Write, link_action::Close,
                                link_action::Arm, link_action::WaitForRoom>;

// What the links of one loop share: the fleet's settings, the queue, the backoff's
// random source and buffers reused from input to input, so a packet costs no allocation.
struct LinkContext {
    LinkContext(const FleetOptions& fleet_options, EventSink& events, std::minstd_rand& source)
        : options(fleet_options), sink(events), random(source) {}

    const FleetOptions& options;
    EventSink& sink;
    std::minstd_rand& random;
    std::vector<LinkAction> actions;  // appended to by every input; the driver empties it
    std::vector<FleetEvent> staged;   // a batch on its way into the sink
};

// One node's link from lookup to its end and the wait before the next attempt, with no
// descriptor, clock or thread: inputs (with the time) go in, actions come out in
// context.actions, events go into the sink; its status() is plain fields for the
// driver to publish.
// What to watch the socket for is interest(). Inputs that do not fit the phase (a stale
// lookup, a timer superseded by an earlier one) are ignored. Not thread-safe.
class LinkMachine {
public:
    using Clock = std::chrono::steady_clock;

    // `carried`: the status an earlier link of the node left (its counts go on).
    LinkMachine(std::shared_ptr<const NodeAddress> node, LinkContext& context, LinkStatus carried = {});

    // Inputs.
    void start(Instant now);
    void resolved(std::uint64_t attempt, Lookup lookup, Instant now);
    void connected(Instant now);
    void connect_failed(int error, Instant now);  // errno of the address tried
    void received(std::span<const std::uint8_t> bytes, Instant now);
    void read_ended(Instant now);  // the node closed its end
    void read_failed(Instant now);
    void written(std::size_t count, bool failed, Instant now);  // `count` bytes of output() went
    void watch_failed(int error, Instant now);
    void timer(Clock::time_point when, Instant now);
    void room(Instant now);
    // A frame from the application for link `link` (an attempt number).
    void send(std::uint64_t link, const ByteBuffer& frame, Instant now);
    // Something that is no protocol or socket failure (running out of memory, say) broke
    // an input: the link ends with code 999 instead of the loop.
    void fail_unexpectedly(const char* what, Instant now);
    // The node leaves its loop: the socket closes and nothing more happens.
    void stop();

    NodeId id() const { return where->id; }
    const NodeAddress& node() const { return *where; }
    const LinkStatus& status() const { return shown; }
    Phase phase() const { return current; }
    std::uint64_t attempt() const { return attempts; }
    bool stalled() const { return waits_for_room; }
    Interest interest() const;
    std::span<const std::uint8_t> output() const;

private:
    using Event = decltype(FleetEvent::what);

    void begin_attempt();
    const Endpoints& endpoints() const { return where->numeric ? *where->numeric : looked_up; }
    void connect_next();
    void on_timer();
    Clock::time_point next_deadline() const;
    void arm();
    void close_socket();
    void io_failed(DisconnectReason reason, std::string_view detail = {});
    // `message` is taken by value: it may come from the protocol state this ends.
    void end_link(AsyncErrorCode code, std::string message, DisconnectReason reason);
    void check_handshake();
    void begin_streaming();
    void drain();
    bool flush_held();
    void stall();
    void resume();
    void queue_frame(std::span<const std::uint8_t> frame);
    bool has_output() const { return outbox_sent < outbox.size(); }
    void hold(Event what);
    template <typename Action>
    void emit(Action action) {
        context.actions.emplace_back(std::move(action));
    }

    std::shared_ptr<const NodeAddress> where;
    LinkContext& context;
    LinkStatus shown;
    Instant now{};  // of the input being handled

    Phase current = Phase::Waiting;
    bool open = false;           // a socket is open (or asked for with Connect)
    std::uint64_t attempts = 0;  // connection attempts so far; numbers the current link
    unsigned failures = 0;       // failed links since the last identification
    Endpoints looked_up;         // a host name's addresses for this attempt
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
    bool waits_for_room = false;   // reads nothing until the queue has room

    Clock::time_point armed = Clock::time_point::max();  // the timer asked for that counts
};

}  // namespace korvel
