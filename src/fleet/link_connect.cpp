// A link from its first step to its end: name lookup, non-blocking connect (each
// address in turn), the end of a link and the wait before the next attempt.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "fleet/backoff.hpp"
#include "fleet/event_loop.hpp"

namespace korvel {
namespace {

std::string connect_failure(int error) {
    return "Socket: Failed to connect to device (" + std::string(std::strerror(error)) + ")";
}

}  // namespace

void EventLoop::begin_attempt(Link& link) {
    if (link.attempt > 0) {
        link.record->reconnects.fetch_add(1, std::memory_order_relaxed);
    }
    ++link.attempt;
    link.retry_due = false;
    link.attempt_deadline = now + options.connect_timeout;
    link.next_endpoint = 0;
    link.connect_error = ECONNREFUSED;
    link.record->state.store(NodeState::Connecting);
    if (link.record->numeric) {
        link.phase = Phase::Connecting;
        connect_next(link);
    } else {
        link.phase = Phase::Resolving;
        resolver.submit(Resolver::Request{link.record->address, link.record->port,
                                          [this, id = link.id(), attempt = link.attempt](Lookup lookup) {
                                              post(Resolved{id, attempt, std::move(lookup)});
                                          }});
    }
    arm(link);
}

void EventLoop::on_resolved(Link& link, Lookup lookup) {
    if (!lookup.error.empty()) {
        end_link(link, 101, "Socket: Failed to look up host name (" + lookup.error + ")");
        return;
    }
    link.looked_up = std::move(lookup.endpoints);
    link.phase = Phase::Connecting;
    connect_next(link);
    arm(link);
}

// Tries the addresses from next_endpoint on until one connects or is in progress.
void EventLoop::connect_next(Link& link) {
    const Endpoints& endpoints = link.endpoints();
    while (link.next_endpoint < endpoints.size()) {
        const Endpoint& endpoint = endpoints[link.next_endpoint++];
        UniqueFd fd(::socket(endpoint.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            link.connect_error = errno;
            continue;
        }
        // Frames are small and whole: send each at once.
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) {
            link.socket = std::move(fd);
            on_connected(link);
            return;
        }
        if (errno == EINPROGRESS || errno == EINTR) {
            link.socket = std::move(fd);
            link.phase = Phase::Connecting;
            watch(link);
            return;
        }
        link.connect_error = errno;
    }
    link.looked_up.clear();
    end_link(link, 101, connect_failure(link.connect_error));
}

void EventLoop::on_connect_ready(Link& link) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(link.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error == 0) {
        on_connected(link);
        return;
    }
    link.connect_error = error;
    close_socket(link);
    connect_next(link);
}

void EventLoop::on_connected(Link& link) {
    link.looked_up.clear();
    link.phase = Phase::Identifying;
    link.record->state.store(NodeState::Identifying);
    link.protocol.emplace<Handshake>(now);
    queue_frame(link, std::get<Handshake>(link.protocol).request());
    watch(link);
    arm(link);
}

void EventLoop::close_socket(Link& link) {
    link.socket.reset();  // closing takes it out of the epoll set
    link.watching = 0;
    link.outbox.clear();
    link.outbox_sent = 0;
}

// A read, write or wait failed: a session reports it in order, after the packets it
// still holds; before streaming the link simply ends.
void EventLoop::io_failed(Link& link, const std::string& message) {
    close_socket(link);
    if (link.phase == Phase::Streaming) {
        Session& session = std::get<Session>(link.protocol);
        if (session.ended()) {
            return;  // its end is being handled already
        }
        session.link_failed(message);
        if (!link.stalled) {
            drain(link);
        }
        return;
    }
    end_link(link, 101, message);
}

void EventLoop::end_link(Link& link, std::int32_t code, std::string message) {
    close_socket(link);
    link.protocol.emplace<std::monostate>();
    link.phase = Phase::Waiting;
    ++link.failures;
    const auto delay = backoff_delay(link.failures, options.backoff_min, options.backoff_max, random);
    link.retry_at = now + delay;
    link.retry_due = false;
    NodeRecord& record = *link.record;
    record.streaming_link.store(0);
    record.state.store(NodeState::Waiting);
    record.set_last_error(message);
    hold(link, NodeDisconnected{code, std::move(message), std::chrono::duration<double>(delay)});
    if (!flush_held(link)) {
        stall(link);
    }
    arm(link);
}

}  // namespace korvel
