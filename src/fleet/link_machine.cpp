#include "fleet/link_machine.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "core/async_failure.hpp"
#include "korvel/fleet/backoff.hpp"
#include "korvel/protocol/models.hpp"

namespace korvel {
namespace {

// Slots taken from the queue at a time while a session's events are moved in.
constexpr std::size_t kDrainChunk = 1024;
// A node that takes none of what is sent to it must not make the loop hold more.
constexpr std::size_t kMaxOutbox = 1024 * 1024;
// Sent bytes at the front of the outbox are dropped once there are this many.
constexpr std::size_t kOutboxCompactAt = 64 * 1024;

DisconnectReason connect_reason(int error) {
    return error == ECONNREFUSED ? DisconnectReason::Refused : DisconnectReason::ConnectFailed;
}

}  // namespace

LinkMachine::LinkMachine(std::shared_ptr<const NodeAddress> node, LinkContext& shared, LinkStatus carried)
    : where(std::move(node)), context(shared), shown(std::move(carried)) {}

// ---- inputs ----

void LinkMachine::start(Instant at) {
    now = at;
    begin_attempt();
}

void LinkMachine::resolved(std::uint64_t attempt, Lookup lookup, Instant at) {
    if (current != Phase::Resolving || attempt != attempts) {
        return;  // an attempt that has ended already
    }
    now = at;
    if (!lookup.error.empty()) {
        end_link(AsyncErrorCode::SOCKET_FAILURE, message_of(DisconnectReason::LookupFailed, lookup.error),
                 DisconnectReason::LookupFailed);
        return;
    }
    looked_up = std::move(lookup.endpoints);
    current = Phase::Connecting;
    connect_next();
    arm();
}

void LinkMachine::connected(Instant at) {
    if (current != Phase::Connecting) {
        return;
    }
    now = at;
    looked_up.clear();
    current = Phase::Identifying;
    shown.state = NodeState::Identifying;
    outbox.clear();
    outbox_sent = 0;
    protocol.emplace<Handshake>(now.steady);
    queue_frame(std::get<Handshake>(protocol).request());
    arm();
}

void LinkMachine::connect_failed(int error, Instant at) {
    if (current != Phase::Connecting) {
        return;
    }
    now = at;
    connect_error = error;
    close_socket();
    connect_next();
    arm();
}

void LinkMachine::received(std::span<const std::uint8_t> bytes, Instant at) {
    now = at;
    if (current == Phase::Identifying) {
        std::get<Handshake>(protocol).receive(bytes, now.steady);
        check_handshake();
    } else if (current == Phase::Streaming && open) {
        std::get<Session>(protocol).receive(bytes, now.steady);
        drain();
    }
    arm();
}

void LinkMachine::read_ended(Instant at) {
    now = at;
    io_failed(DisconnectReason::Closed);
    arm();
}

void LinkMachine::read_failed(Instant at) {
    now = at;
    io_failed(DisconnectReason::ReadFailed);
    arm();
}

void LinkMachine::written(std::size_t count, bool failed, Instant at) {
    now = at;
    if (!open) {
        // Closed after the write was asked for: what went, went; the rest is dropped.
        outbox.clear();
        outbox_sent = 0;
        return;
    }
    outbox_sent += count;
    if (failed) {
        io_failed(DisconnectReason::SendFailed);
    } else if (!has_output()) {
        outbox.clear();
        outbox_sent = 0;
    } else if (outbox.size() - outbox_sent > kMaxOutbox) {
        io_failed(DisconnectReason::NotReading);
    } else if (outbox_sent >= kOutboxCompactAt) {
        outbox.erase(outbox.begin(), outbox.begin() + static_cast<std::ptrdiff_t>(outbox_sent));
        outbox_sent = 0;
    }
    arm();
}

void LinkMachine::watch_failed(int error, Instant at) {
    now = at;
    io_failed(DisconnectReason::WatchFailed, std::strerror(error));
    arm();
}

// Only the latest timer asked for counts; an earlier one that fires finds it superseded.
void LinkMachine::timer(Clock::time_point when, Instant at) {
    if (when != armed) {
        return;
    }
    now = at;
    armed = Clock::time_point::max();
    on_timer();
    arm();
}

void LinkMachine::room(Instant at) {
    if (!waits_for_room) {
        return;
    }
    now = at;
    waits_for_room = false;
    resume();
}

void LinkMachine::send(std::uint64_t link, const ByteBuffer& frame, Instant at) {
    if (current == Phase::Streaming && attempts == link && open) {
        now = at;
        queue_frame(frame);
    }
}

void LinkMachine::fail_unexpectedly(const char* what, Instant at) {
    now = at;
    // The driver drops what the broken input asked for: ask again for what must happen.
    armed = Clock::time_point::max();
    open = false;
    if (waits_for_room) {
        emit(link_action::WaitForRoom{});
    }
    try {
        emit(link_action::Close{});  // whether or not this knew of an open socket
        if (current != Phase::Waiting) {
            end_link(AsyncErrorCode::UNEXPECTED_SYSTEM_ERR, unexpected_message(what), DisconnectReason::Unexpected);
        }
        arm();
    } catch (const std::exception&) {
        // Out of memory even for that: the link stays closed until its timer retries it.
        current = Phase::Waiting;
        retry_due = false;
        retry_at = now.steady + context.options.backoff_max;
        arm();
    }
}

void LinkMachine::stop() {
    close_socket();
    protocol.emplace<std::monostate>();
    current = Phase::Waiting;
    held.clear();
    waits_for_room = false;
    retry_due = true;  // never retried: the node has left
    armed = Clock::time_point::max();
}

Interest LinkMachine::interest() const {
    if (!open) {
        return {};
    }
    if (current == Phase::Connecting) {
        return {false, true};
    }
    // A stalled node is not read: TCP flow control reaches it.
    const bool reading = !waits_for_room && (current == Phase::Identifying || current == Phase::Streaming);
    return {reading, has_output()};
}

std::span<const std::uint8_t> LinkMachine::output() const {
    return {outbox.data() + outbox_sent, outbox.size() - outbox_sent};
}

// ---- connecting: lookup, each address in turn, the end of a link and the backoff ----

void LinkMachine::begin_attempt() {
    if (attempts > 0) {
        ++shown.reconnects;
    }
    ++attempts;
    retry_due = false;
    attempt_deadline = now.steady + context.options.connect_timeout;
    next_endpoint = 0;
    connect_error = ECONNREFUSED;
    shown.state = NodeState::Connecting;
    current = where->numeric ? Phase::Connecting : Phase::Resolving;
    arm();
    if (current == Phase::Connecting) {
        connect_next();
    } else {
        emit(link_action::Resolve{attempts});
    }
}

// Asks for the next address; the answer may come back at once, as a further input.
void LinkMachine::connect_next() {
    const Endpoints& addresses = endpoints();
    if (next_endpoint < addresses.size()) {
        current = Phase::Connecting;
        open = true;
        emit(link_action::Connect{addresses[next_endpoint++]});
        return;
    }
    looked_up.clear();
    const DisconnectReason reason = connect_reason(connect_error);
    end_link(AsyncErrorCode::SOCKET_FAILURE, message_of(reason, std::strerror(connect_error)), reason);
}

void LinkMachine::on_timer() {
    switch (current) {
        case Phase::Resolving:
        case Phase::Connecting:
            if (now.steady >= attempt_deadline) {
                const bool looking_up = current == Phase::Resolving;
                close_socket();
                const DisconnectReason reason =
                    looking_up ? DisconnectReason::LookupTimedOut : DisconnectReason::ConnectTimedOut;
                end_link(AsyncErrorCode::SOCKET_FAILURE, message_of(reason, "timed out"), reason);
            }
            break;
        case Phase::Identifying:
            std::get<Handshake>(protocol).tick(now.steady);
            check_handshake();
            break;
        case Phase::Streaming:
            // A stalled node is not the node's fault: its clock waits with it.
            if (!waits_for_room && open) {
                std::get<Session>(protocol).tick(now.steady);
                drain();
            }
            break;
        case Phase::Waiting:
            if (now.steady >= retry_at && !retry_due) {
                if (held.empty()) {
                    begin_attempt();
                } else {
                    retry_due = true;  // begins once its events are in the queue
                }
            }
            break;
    }
}

LinkMachine::Clock::time_point LinkMachine::next_deadline() const {
    switch (current) {
        case Phase::Resolving:
        case Phase::Connecting:
            return attempt_deadline;
        case Phase::Identifying:
            return std::get<Handshake>(protocol).deadline();
        case Phase::Streaming:
            if (waits_for_room || !open) {
                return Clock::time_point::max();
            }
            return std::get<Session>(protocol).deadline();
        case Phase::Waiting:
            return retry_due ? Clock::time_point::max() : retry_at;
    }
    return Clock::time_point::max();
}

// Only an earlier deadline asks for a timer; a later one is found when the earlier timer
// fires, so a streaming node costs no timer operation per packet.
void LinkMachine::arm() {
    const Clock::time_point when = next_deadline();
    if (when < armed) {
        armed = when;
        emit(link_action::Arm{when});
    }
}

// The output is kept until the driver reports the write asked for before the close.
void LinkMachine::close_socket() {
    if (open) {
        open = false;
        emit(link_action::Close{});
    }
}

// A read, write or wait failed: a session reports it in order, after the packets it
// still holds; before streaming the link simply ends.
void LinkMachine::io_failed(DisconnectReason reason, std::string_view detail) {
    close_socket();
    std::string message = message_of(reason, detail);
    if (current == Phase::Streaming) {
        Session& session = std::get<Session>(protocol);
        if (session.ended()) {
            return;  // its end is being handled already
        }
        session.link_failed(message, reason);
        if (!waits_for_room) {
            drain();
        }
        return;
    }
    if (current != Phase::Waiting) {
        end_link(AsyncErrorCode::SOCKET_FAILURE, std::move(message), reason);
    }
}

void LinkMachine::end_link(AsyncErrorCode code, std::string message, DisconnectReason reason) {
    close_socket();
    protocol.emplace<std::monostate>();
    current = Phase::Waiting;
    ++failures;
    const auto delay =
        backoff_delay(failures, context.options.backoff_min, context.options.backoff_max, context.random);
    retry_at = now.steady + delay;
    retry_due = false;
    shown.streaming_link = 0;
    shown.state = NodeState::Waiting;
    shown.last_error = message;
    shown.reason = reason;
    ++shown.ends;
    hold(NodeDisconnected{code_of(code), std::move(message), std::chrono::duration<double>(delay), reason});
    if (!flush_held()) {
        stall();
    }
    arm();
}

// ---- identified and streaming: the session's events into the queue ----

void LinkMachine::check_handshake() {
    const Handshake& handshake = std::get<Handshake>(protocol);
    switch (handshake.status()) {
        case Handshake::Status::Pending:
            break;
        case Handshake::Status::Identified:
            begin_streaming();
            break;
        case Handshake::Status::Failed:
            end_link(AsyncErrorCode::LIBRARY_FATAL, handshake.failure(), handshake.failure_reason());
            break;
    }
}

void LinkMachine::begin_streaming() {
    Handshake& handshake = std::get<Handshake>(protocol);
    const DeviceType type = device_type_of(handshake.device_code());
    const std::uint64_t unique_id = handshake.unique_id();
    Session session = handshake.into_session(now.steady, context.options.inactivity_limit);
    protocol.emplace<Session>(std::move(session));
    current = Phase::Streaming;
    failures = 0;
    device_type = type;
    shown.device_type = type;
    shown.unique_id = unique_id;
    shown.streaming_link = attempts;
    shown.state = NodeState::Streaming;
    hold(NodeConnected{type, unique_id});
    drain();  // frames that came with the reply
}

// Moves held events, then the session's, into the queue until the session has none
// left, the queue is full (the link stalls) or the session ends (the link ends).
void LinkMachine::drain() {
    if (!flush_held()) {
        stall();
        return;
    }
    if (current != Phase::Streaming) {
        return;
    }
    Session& session = std::get<Session>(protocol);
    std::vector<FleetEvent>& staged = context.staged;
    Session::Event event;
    for (;;) {
        const EventSink::Room room = context.sink.reserve(kDrainChunk);
        if (room.events == 0) {
            stall();
            return;
        }
        std::uint64_t packets = 0;
        std::uint64_t bad = 0;
        std::size_t bytes = 0;
        std::optional<Session::End> end;
        while (staged.size() < room.events && bytes < room.bytes && session.next(event)) {
            if (auto* packet = std::get_if<Session::Packet>(&event)) {
                // Built in place: this runs once per packet.
                FleetEvent& made = staged.emplace_back();
                made.node = id();
                made.time = now.wall;
                NodePacket& delivered = made.what.emplace<NodePacket>();
                delivered.header = packet->header;
                delivered.data.assign(std::move(packet->data));
                delivered.device_type = device_type;
                bytes += footprint(made);
                ++packets;
            } else if (auto* warning = std::get_if<Session::Warning>(&event)) {
                if (open) {
                    outbox.insert(outbox.end(), warning->rejection.begin(), warning->rejection.end());
                }
                staged.push_back(FleetEvent{id(), now.wall, NodeWarning{warning->code, std::move(warning->message)}});
                bytes += footprint(staged.back());
                ++bad;
            } else {
                end = std::move(std::get<Session::End>(event));
                bad += end->code == code_of(AsyncErrorCode::LIBRARY_FATAL) ? 1 : 0;
                break;
            }
        }
        const bool maybe_more = !end && (staged.size() == room.events || bytes >= room.bytes);
        shown.packets += packets;
        shown.bad_frames += bad;
        context.sink.commit(staged, room);
        if (end) {
            if (open && has_output()) {
                emit(link_action::Write{});  // the rejections that came before the end
            }
            end_link(static_cast<AsyncErrorCode>(end->code), end->message, end->reason);
            return;
        }
        if (!maybe_more) {
            break;
        }
    }
    if (open && has_output()) {
        emit(link_action::Write{});
    }
}

bool LinkMachine::flush_held() {
    std::vector<FleetEvent>& staged = context.staged;
    while (!held.empty()) {
        const EventSink::Room room = context.sink.reserve(held.size());
        if (room.events == 0) {
            return false;
        }
        std::size_t count = 0;
        for (std::size_t bytes = 0; count < room.events && bytes < room.bytes; ++count) {
            bytes += footprint(held[count]);
        }
        const auto end = held.begin() + static_cast<std::ptrdiff_t>(count);
        staged.assign(std::make_move_iterator(held.begin()), std::make_move_iterator(end));
        held.erase(held.begin(), end);
        context.sink.commit(staged, room);
    }
    return true;
}

// The queue is full: the node is not read (TCP flow control reaches it) until the
// consumer has made room. The session is held meanwhile: time the fleet holds a link
// back is not the node's silence, however long the consumer takes.
void LinkMachine::stall() {
    if (!waits_for_room) {
        waits_for_room = true;
        emit(link_action::WaitForRoom{});
    }
    if (auto* session = std::get_if<Session>(&protocol)) {
        session->hold(now.steady);
    }
}

void LinkMachine::resume() {
    if (auto* session = std::get_if<Session>(&protocol)) {
        session->release(now.steady);
    }
    drain();
    if (!waits_for_room && current == Phase::Waiting && retry_due) {
        begin_attempt();
    }
    arm();
}

void LinkMachine::queue_frame(std::span<const std::uint8_t> frame) {
    if (!open) {
        return;
    }
    outbox.insert(outbox.end(), frame.begin(), frame.end());
    emit(link_action::Write{});
}

void LinkMachine::hold(Event what) {
    held.push_back(FleetEvent{id(), now.wall, std::move(what)});
}

}  // namespace korvel
