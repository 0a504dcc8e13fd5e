#include "fleet/fleet_loop.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <span>
#include <utility>

#include "fleet/poller_choice.hpp"

namespace korvel {

FleetLoop::FleetLoop(const FleetOptions& fleet_options, EventQueue& events, Resolver& names, unsigned index)
    : options(fleet_options),
      queue(events),
      resolver(names),
      producer(events, *this),
      random(std::random_device{}() + index),
      context(options, sink, random),
      loop(make_poller(options.backend, serving), *this, options.max_latency / 2) {}

FleetLoop::~FleetLoop() {
    request_stop();
    join();
}

void FleetLoop::start() {
    loop.start("korvel-fleet");
}

void FleetLoop::request_stop() {
    loop.request_stop();
}

void FleetLoop::join() {
    loop.join();
    queue.cancel_wait(*this);
}

void FleetLoop::add(std::shared_ptr<NodeRecord> record) {
    loop.post([this, record = std::move(record)]() mutable { added(std::move(record)); });
}

void FleetLoop::remove(NodeId node) {
    loop.post([this, node] { removed(node); });
}

void FleetLoop::send(NodeId node, std::uint64_t link, ByteBuffer frame) {
    loop.post([this, node, link, frame = std::move(frame)] {
        if (Link* found = find(node)) {
            drive(*found, [&](LinkMachine& machine) { machine.send(link, frame, instant()); });
        }
    });
}

// ---- commands ----

void FleetLoop::added(std::shared_ptr<NodeRecord> record) {
    const NodeId id = record->id;
    auto [entry, inserted] = links.try_emplace(id, std::make_unique<Link>(std::move(record), context));
    if (inserted) {
        drive(*entry->second, [&](LinkMachine& machine) { machine.start(instant()); });
    }
}

// Stale timers, stalled entries and ready events of this batch find no link and are skipped.
void FleetLoop::removed(NodeId node) {
    if (Link* link = find(node)) {
        drive(*link, [](LinkMachine& machine) { machine.stop(); });
        links.erase(node);
    }
    queue.release(node);
}

void FleetLoop::resolved(NodeId node, std::uint64_t attempt, Lookup lookup) {
    if (Link* link = find(node)) {
        drive(*link, [&](LinkMachine& machine) { machine.resolved(attempt, std::move(lookup), instant()); });
    }
}

// ---- the loop's handler ----

void FleetLoop::on_ready(const PollEvent& event) {
    Link* link = find(event.key);
    if (link == nullptr) {
        return;  // removed earlier in this batch
    }
    const bool bytes = !event.received.empty() || event.ended || event.error != 0;
    if (link->machine.phase() == Phase::Connecting) {
        if (event.writable) {
            check_connect(*link);  // connected, or failed
        }
        return;
    }
    if (event.writable) {
        drive(*link, [&](LinkMachine&) { send_output(*link); });  // a failure shows as a failed send
    }
    if (bytes && link->socket) {
        take_over(*link, event);
    }
}

void FleetLoop::on_timer(std::uint64_t key, Loop::Clock::time_point when) {
    if (Link* link = find(key)) {
        drive(*link, [&](LinkMachine& machine) { machine.timer(when, instant()); });
    }
}

void FleetLoop::on_woken() {
    if (!room_flag.exchange(false)) {
        return;
    }
    std::vector<NodeId> waiting;
    waiting.swap(stalled_links);
    for (const NodeId id : waiting) {
        if (Link* link = find(id)) {
            drive(*link, [&](LinkMachine& machine) { machine.room(instant()); });
        }
    }
}

void FleetLoop::on_handled() {
    producer.publish();
}

void FleetLoop::on_stopped() {
    for (auto& [id, link] : links) {
        close_socket(*link);  // now, not when the poller goes: a receive in flight holds it
    }
    links.clear();
    stalled_links.clear();
}

void FleetLoop::room_available() {
    room_flag.store(true);
    loop.wake();
}

// ---- doing what a machine asks ----

void FleetLoop::fail_unexpectedly(Link& link, const char* what) {
    context.actions.clear();  // what the broken input asked for; the machine asks again
    try {
        link.machine.fail_unexpectedly(what, instant());
        perform(link);
    } catch (const std::exception&) {
        context.actions.clear();
        close_socket(link);
    }
}

void FleetLoop::close_socket(Link& link) {
    if (link.socket) {
        loop.sockets().forget(link.socket.get());
    }
    link.socket.reset();
    link.watching = {};
}

// An action may feed the machine an answer at once (a connect that succeeds or fails
// straight away, a write); what that asks for is appended and done in turn.
void FleetLoop::perform(Link& link) {
    do {
        for (std::size_t i = 0; i < context.actions.size(); ++i) {
            const LinkAction action = std::move(context.actions[i]);  // appending may move the rest
            perform(link, action);
        }
        context.actions.clear();
        sync_interest(link);  // a failure to watch is an input too
    } while (!context.actions.empty());
}

void FleetLoop::perform(Link& link, const LinkAction& action) {
    if (const auto* connect_to = std::get_if<link_action::Connect>(&action)) {
        connect(link, connect_to->to);
    } else if (std::holds_alternative<link_action::Write>(action)) {
        send_output(link);
    } else if (std::holds_alternative<link_action::Close>(action)) {
        close_socket(link);
    } else if (const auto* arm = std::get_if<link_action::Arm>(&action)) {
        loop.add_timer(link.machine.id(), arm->when);
    } else if (std::holds_alternative<link_action::WaitForRoom>(action)) {
        stalled_links.push_back(link.machine.id());
    } else if (const auto* resolve = std::get_if<link_action::Resolve>(&action)) {
        submit_lookup(link.machine, resolve->attempt);
    }
}

// The result comes back through the inbox, which the resolver's thread holds on to:
// should the loop be gone by then, the result is dropped with the inbox, never run.
void FleetLoop::submit_lookup(const LinkMachine& machine, std::uint64_t attempt) {
    const NodeAddress& node = machine.node();
    resolver.submit(Resolver::Request{node.address, node.port,
                                      [inbox = loop.shared_inbox(), this, id = node.id, attempt](Lookup lookup) {
                                          inbox->post([this, id, attempt, lookup = std::move(lookup)]() mutable {
                                              resolved(id, attempt, std::move(lookup));
                                          });
                                      }});
}

void FleetLoop::connect(Link& link, const Endpoint& to) {
    UniqueFd fd(::socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        link.machine.connect_failed(errno, instant());
        return;
    }
    // Frames are small and whole: send each at once.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.address), to.length);
    const int error = result == 0 ? 0 : errno;
    if (result == 0 || error == EINPROGRESS || error == EINTR) {
        close_socket(link);
        link.socket = std::move(fd);
        link.watching = {};
        if (result == 0) {
            link.machine.connected(instant());
        }
        return;
    }
    link.machine.connect_failed(error, instant());
}

void FleetLoop::check_connect(Link& link) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(link.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    drive(link, [&](LinkMachine& machine) {
        if (error == 0) {
            machine.connected(instant());
        } else {
            machine.connect_failed(error, instant());
        }
    });
}

// Sends what the machine has until the socket takes no more, and tells it how much went.
void FleetLoop::send_output(Link& link) {
    if (!link.socket) {
        return;
    }
    const std::span<const std::uint8_t> output = link.machine.output();
    std::size_t total = 0;
    bool failed = false;
    while (total < output.size()) {
        const ssize_t sent = ::send(link.socket.get(), output.data() + total, output.size() - total, MSG_NOSIGNAL);
        if (sent > 0) {
            total += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            failed = true;
            break;
        }
    }
    link.machine.written(total, failed, instant());
}

// Bytes the poller read for the link, or how its reading ended.
void FleetLoop::take_over(Link& link, const PollEvent& event) {
    drive(link, [&](LinkMachine& machine) {
        if (!event.received.empty()) {
            machine.received(event.received, Instant{loop.now(), std::chrono::system_clock::now()});
        } else if (event.ended) {
            machine.read_ended(instant());
        } else {
            machine.read_failed(instant());
        }
    });
}

// A link that is not streaming yet is read while others wait for room: its handshake
// reply is small, and its clock runs.
void FleetLoop::sync_interest(Link& link) {
    Interest wanted = link.socket ? link.machine.interest() : Interest{};
    wanted.always = wanted.receive && link.machine.phase() != Phase::Streaming;
    if (wanted == link.watching) {
        return;
    }
    const int error = loop.sockets().watch(link.socket.get(), link.machine.id(), wanted);
    if (error != 0) {
        link.machine.watch_failed(error, instant());
        return;
    }
    link.watching = wanted;
}

FleetLoop::Link* FleetLoop::find(NodeId node) {
    const auto found = links.find(node);
    return found == links.end() ? nullptr : found->second.get();
}

}  // namespace korvel
