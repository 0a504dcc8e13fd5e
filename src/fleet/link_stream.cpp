// A connected link: reads fed to the handshake and then the session, the session's
// events moved into the queue (or held while it is full), frames written out whole.

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include "fleet/event_loop.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel {
namespace {

// Slots taken from the queue at a time while a session's events are moved in.
constexpr std::size_t kDrainChunk = 1024;
// A node that takes none of what is sent to it must not make the loop hold more.
constexpr std::size_t kMaxOutbox = 1024 * 1024;
// Sent bytes at the front of the outbox are dropped once there are this many.
constexpr std::size_t kOutboxCompactAt = 64 * 1024;

DeviceType device_type_for(std::uint8_t code) {
    switch (code) {
        case wire::kVessiraCode:
            return DeviceType::VESSIRA;
        case wire::kStrainorCode:
            return DeviceType::STRAINOR;
        default:
            return DeviceType::UNKNOWN;
    }
}

}  // namespace

void EventLoop::on_socket_event(Link& link, std::uint32_t events) {
    if (link.phase == Phase::Connecting) {
        on_connect_ready(link);  // writable, or failed (EPOLLERR)
        arm(link);
        return;
    }
    const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if ((events & EPOLLOUT) != 0 || (failed && (link.watching & EPOLLIN) == 0)) {
        write_out(link);  // a failure shows as a failed send
    }
    if (link.socket && (link.watching & EPOLLIN) != 0 && ((events & EPOLLIN) != 0 || failed)) {
        on_readable(link);  // a failure shows as a failed read, after the bytes before it
    }
    arm(link);
}

void EventLoop::on_readable(Link& link) {
    const ssize_t count = ::recv(link.socket.get(), read_buffer.get(), kReadSize, 0);
    if (count == 0) {
        io_failed(link, "Socket: Connection closed by peer.");
        return;
    }
    if (count < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            io_failed(link, "Socket: Error occured during read.");
        }
        return;
    }
    wall_now = std::chrono::system_clock::now();
    const std::span<const std::uint8_t> bytes(read_buffer.get(), static_cast<std::size_t>(count));
    if (link.phase == Phase::Identifying) {
        std::get<Handshake>(link.protocol).receive(bytes, now);
        check_handshake(link);
    } else {
        std::get<Session>(link.protocol).receive(bytes, now);
        drain(link);
    }
}

void EventLoop::check_handshake(Link& link) {
    const Handshake& handshake = std::get<Handshake>(link.protocol);
    switch (handshake.status()) {
        case Handshake::Status::Pending:
            break;
        case Handshake::Status::Identified:
            begin_streaming(link);
            break;
        case Handshake::Status::Failed:
            end_link(link, 200, handshake.failure());
            break;
    }
}

void EventLoop::begin_streaming(Link& link) {
    Handshake& handshake = std::get<Handshake>(link.protocol);
    const DeviceType type = device_type_for(handshake.device_code());
    const std::uint64_t unique_id = handshake.unique_id();
    Session session = handshake.into_session(now);
    link.protocol.emplace<Session>(std::move(session));
    link.phase = Phase::Streaming;
    link.failures = 0;
    link.device_type = type;
    NodeRecord& record = *link.record;
    record.device_type.store(type);
    record.unique_id.store(unique_id);
    record.streaming_link.store(link.attempt);
    record.state.store(NodeState::Streaming);
    hold(link, NodeConnected{type, unique_id});
    drain(link);  // frames that came with the reply
}

// Moves held events, then the session's, into the queue until the session has none
// left, the queue is full (the link stalls) or the session ends (the link ends).
void EventLoop::drain(Link& link) {
    if (!flush_held(link)) {
        stall(link);
        return;
    }
    if (link.phase != Phase::Streaming) {
        return;
    }
    Session& session = std::get<Session>(link.protocol);
    NodeRecord& record = *link.record;
    Session::Event event;
    for (;;) {
        const EventQueue::Room room = queue.reserve(kDrainChunk, *this);
        if (room.events == 0) {
            stall(link);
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
                made.node = link.id();
                made.time = wall_now;
                NodePacket& delivered = made.what.emplace<NodePacket>();
                delivered.header = packet->header;
                delivered.data.assign(std::move(packet->data));
                delivered.device_type = link.device_type;
                bytes += footprint(made);
                ++packets;
            } else if (auto* warning = std::get_if<Session::Warning>(&event)) {
                if (link.socket) {
                    link.outbox.insert(link.outbox.end(), warning->rejection.begin(), warning->rejection.end());
                }
                staged.push_back(
                    FleetEvent{link.id(), wall_now, NodeWarning{warning->code, std::move(warning->message)}});
                bytes += footprint(staged.back());
                ++bad;
            } else {
                end = std::move(std::get<Session::End>(event));
                bad += end->code == 200 ? 1 : 0;
                break;
            }
        }
        const bool maybe_more = !end && (staged.size() == room.events || bytes >= room.bytes);
        record.packets.fetch_add(packets, std::memory_order_relaxed);
        record.bad_frames.fetch_add(bad, std::memory_order_relaxed);
        queue.commit(staged, room);
        if (end) {
            write_out(link);  // the rejections that came before the end
            end_link(link, end->code, end->message);
            return;
        }
        if (!maybe_more) {
            break;
        }
    }
    if (link.has_output()) {
        write_out(link);  // may fail the link, which drains again
    } else {
        watch(link);
    }
}

bool EventLoop::flush_held(Link& link) {
    while (!link.held.empty()) {
        const EventQueue::Room room = queue.reserve(link.held.size(), *this);
        if (room.events == 0) {
            return false;
        }
        std::size_t count = 0;
        for (std::size_t bytes = 0; count < room.events && bytes < room.bytes; ++count) {
            bytes += footprint(link.held[count]);
        }
        const auto end = link.held.begin() + static_cast<std::ptrdiff_t>(count);
        staged.assign(std::make_move_iterator(link.held.begin()), std::make_move_iterator(end));
        link.held.erase(link.held.begin(), end);
        queue.commit(staged, room);
    }
    return true;
}

// The queue is full: the node is not read (TCP flow control reaches it) until the
// consumer has made room. The session is held meanwhile: time the fleet holds a link
// back is not the node's silence, however long the consumer takes.
void EventLoop::stall(Link& link) {
    if (!link.stalled) {
        link.stalled = true;
        stalled_links.push_back(link.id());
    }
    if (auto* session = std::get_if<Session>(&link.protocol)) {
        session->hold(now);
    }
    watch(link);
}

void EventLoop::resume(Link& link) {
    if (auto* session = std::get_if<Session>(&link.protocol)) {
        session->release(now);
    }
    drain(link);
    if (!link.stalled && link.phase == Phase::Waiting && link.retry_due) {
        begin_attempt(link);
    }
    watch(link);
    arm(link);
}

void EventLoop::queue_frame(Link& link, const ByteBuffer& frame) {
    if (!link.socket) {
        return;
    }
    link.outbox.insert(link.outbox.end(), frame.begin(), frame.end());
    write_out(link);
}

void EventLoop::write_out(Link& link) {
    while (link.socket && link.has_output()) {
        const ssize_t sent = ::send(link.socket.get(), link.outbox.data() + link.outbox_sent,
                                    link.outbox.size() - link.outbox_sent, MSG_NOSIGNAL);
        if (sent > 0) {
            link.outbox_sent += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            io_failed(link, "Socket: Error occured when sending packet.");
            return;
        }
    }
    if (!link.has_output()) {
        link.outbox.clear();
        link.outbox_sent = 0;
    } else if (link.outbox.size() - link.outbox_sent > kMaxOutbox) {
        io_failed(link, "Socket: Node does not take what is sent to it.");
        return;
    } else if (link.outbox_sent >= kOutboxCompactAt) {
        link.outbox.erase(link.outbox.begin(), link.outbox.begin() + static_cast<std::ptrdiff_t>(link.outbox_sent));
        link.outbox_sent = 0;
    }
    watch(link);
}

void EventLoop::hold(Link& link, decltype(FleetEvent::what) what) {
    link.held.push_back(FleetEvent{link.id(), wall_now, std::move(what)});
}

}  // namespace korvel
