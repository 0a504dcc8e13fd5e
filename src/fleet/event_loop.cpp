/*
 * Runs one loop thread that owns a set of node links. Other threads queue Add, Remove and Send
 * commands in a mutex-guarded inbox and write the eventfd, and the loop drains that inbox whenever
 * epoll reports the eventfd. Each pass waits in epoll_wait with a timeout taken from the earliest
 * timer, stamps `now` and `wall_now` once, dispatches ready sockets by the node id held in the
 * epoll data, then fires the due timers. Every per-link step runs through guarded(), so an
 * exception ends that link and not the thread. Room notices from the event queue arrive as a flag
 * plus a wake, and they resume stalled links.
 */
#include "fleet/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "core/background_thread.hpp"

namespace korvel {
namespace {

// Node ids and the eventfd share epoll's data word, and this value is what tells the eventfd apart
// from sockets.
constexpr std::uint64_t kWakeKey = 0;  // node handles start at 1
// Caps the events taken per epoll_wait; any other ready sockets are reported on the next pass.
constexpr int kMaxEvents = 256;

}  // namespace

// Each loop's generator is seeded with a random_device draw plus the loop's index, so loops built
// together get different seeds.
EventLoop::EventLoop(const FleetOptions& fleet_options, EventQueue& events, Resolver& names, unsigned index)
    : options(fleet_options),
      queue(events),
      resolver(names),
      epoll(::epoll_create1(EPOLL_CLOEXEC)),
      wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      random(std::random_device{}() + index) {
    if (!epoll || !wake) {
        throw std::system_error(errno, std::generic_category(), "event loop");
    }
    epoll_event entry{};
    // Level-triggered, so a nonzero counter keeps reporting until on_wake reads it.
    entry.events = EPOLLIN;
    entry.data.u64 = kWakeKey;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &entry) != 0) {
        throw std::system_error(errno, std::generic_category(), "event loop");
    }
}

// Stops and joins before the members are destroyed, since the thread uses them through `this`.
EventLoop::~EventLoop() {
    request_stop();
    join();
}

void EventLoop::start() {
    thread = start_background_thread("korvel-fleet", [this] { run(); });
}

void EventLoop::request_stop() {
    stop_requested.store(true);
    signal_wake();
}

// The queue is told to forget this loop as a waiter only after the thread has ended, so
// room_available() is never called on a loop being destroyed.
void EventLoop::join() {
    if (thread.joinable()) {
        thread.join();
    }
    queue.cancel_wait(*this);
}

void EventLoop::add(std::shared_ptr<NodeRecord> record) {
    post(Add{std::move(record)});
}

void EventLoop::remove(NodeId node) {
    post(Remove{node});
}

void EventLoop::send(NodeId node, std::uint64_t link, ByteBuffer frame) {
    post(Send{node, link, std::move(frame)});
}

void EventLoop::room_available() {
    room_flag.store(true);
    signal_wake();
}

// Pushes under the lock and wakes outside it; on_wake takes the whole inbox at once.
void EventLoop::post(Command command) {
    {
        const std::lock_guard lock(inbox_mutex);
        inbox.push_back(std::move(command));
    }
    signal_wake();
}

// One write per batch of wake-ups: the loop clears the flag before it reads the inbox.
void EventLoop::signal_wake() {
    // Only the caller that flips wake_pending from false to true writes, so many posts between two
    // wake-ups cost one write; the counter's value never matters.
    if (!wake_pending.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
}

void EventLoop::run() {
    // Allocated without zeroing, since each read fills the bytes before they are used.
    read_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadSize);
    epoll_event ready[kMaxEvents];
    while (!stop_requested.load()) {
        // A negative count, such as on EINTR, skips the event loop below and only runs timers.
        const int count = ::epoll_wait(epoll.get(), ready, kMaxEvents, wait_timeout());
        // Taken once per pass, so every handler and timer in the pass sees the same time.
        now = Clock::now();
        wall_now = std::chrono::system_clock::now();
        for (int i = 0; i < count; ++i) {
            const NodeId key = ready[i].data.u64;
            if (key == kWakeKey) {
                on_wake();
            } else if (Link* link = find(key)) {
                // A node removed earlier in this batch is simply not found.
                guarded(*link, [&] { on_socket_event(*link, ready[i].events); });
            }
        }
        // Runs after the events, so a timer sees the state those events left and any deadlines
        // they armed.
        run_timers();
    }
    close_all();
}

// Example: an earliest deadline 2.3 ms away gives 3 after ceil, so the wait never returns before
// it. A deadline already passed gives 0, and no timers gives -1, which blocks until an event.
int EventLoop::wait_timeout() const {
    if (timers.empty()) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.top().when - Clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    // Clamps deadlines too far off for epoll_wait's int milliseconds.
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

void EventLoop::on_wake() {
    std::uint64_t value = 0;
    // Reading resets the eventfd counter, so level-triggered epoll stops reporting it.
    [[maybe_unused]] const ssize_t n = ::read(wake.get(), &value, sizeof value);
    // A command posted after this store writes the eventfd again, so it is handled on a later wake
    // even if it misses the swap below.
    wake_pending.store(false);
    std::vector<Command> commands;
    {
        const std::lock_guard lock(inbox_mutex);
        // The lock is held only for the swap; execute runs without it, so posting threads never
        // block behind command handling.
        commands.swap(inbox);
    }
    for (Command& command : commands) {
        execute(command);
    }
    // Exchanged, so one notice resumes the stalled links once, however many room_available calls
    // came in.
    if (room_flag.exchange(false)) {
        on_room();
    }
}

// A command acts only if its link still exists. Send and Resolved also need a matching phase and
// attempt number, so commands meant for an earlier attempt are dropped.
void EventLoop::execute(Command& command) {
    if (auto* add = std::get_if<Add>(&command)) {
        const NodeId id = add->record->id;
        // A second Add for an id already present is ignored, and its record is released with the
        // unused Link.
        auto [entry, inserted] = links.try_emplace(id, std::make_unique<Link>(std::move(add->record)));
        if (inserted) {
            Link& link = *entry->second;
            guarded(link, [&] { begin_attempt(link); });
        }
    } else if (auto* remove = std::get_if<Remove>(&command)) {
        // Closing the socket takes it out of the epoll set; stale timer entries, stalled
        // entries and events of this batch find no link and are skipped.
        links.erase(remove->node);
        // Lets the queue accept commits for this id again, now that the loop holds no link for it.
        queue.release(remove->node);
    } else if (auto* send = std::get_if<Send>(&command)) {
        Link* link = find(send->node);
        if (link != nullptr && link->phase == Phase::Streaming && link->attempt == send->link && link->socket) {
            guarded(*link, [&] { queue_frame(*link, send->frame); });
        }
    } else if (auto* resolved = std::get_if<Resolved>(&command)) {
        Link* link = find(resolved->node);
        if (link != nullptr && link->phase == Phase::Resolving && link->attempt == resolved->attempt) {
            guarded(*link, [&] { on_resolved(*link, std::move(resolved->lookup)); });
        }
    }
}

// Swapped out before the walk, so anything added to stalled_links during resume() goes into the
// fresh vector.
void EventLoop::on_room() {
    std::vector<NodeId> waiting;
    waiting.swap(stalled_links);
    for (const NodeId id : waiting) {
        Link* link = find(id);
        // The stalled check skips ids listed twice and links no longer stalled.
        if (link != nullptr && link->stalled) {
            link->stalled = false;
            guarded(*link, [&] { resume(*link); });
        }
    }
}

void EventLoop::run_timers() {
    while (!timers.empty() && timers.top().when <= now) {
        const TimerEntry entry = timers.top();
        timers.pop();
        Link* link = find(entry.node);
        // Example: armed at 5, the deadline moves to 3, which pushes a second entry and sets armed
        // to 3. When entry 5 fires later it no longer matches and is dropped.
        if (link == nullptr || link->armed != entry.when) {
            continue;  // superseded by an earlier entry, or the node is gone
        }
        // Reset to max, so the arm() below pushes whatever finite deadline is left.
        link->armed = Clock::time_point::max();
        guarded(*link, [&] {
            on_timer(*link);
            arm(*link);
        });
    }
}

void EventLoop::on_timer(Link& link) {
    switch (link.phase) {
        case Phase::Resolving:
        case Phase::Connecting:
            if (now >= link.attempt_deadline) {
                const bool looking_up = link.phase == Phase::Resolving;
                // The phase is read before the socket closes. Both timeouts report code 101, and
                // only the message tells a lookup timeout from a connect timeout.
                close_socket(link);
                end_link(link, 101,
                         looking_up ? "Socket: Failed to look up host name (timed out)"
                                    : "Socket: Failed to connect to device (timed out)");
            }
            break;
        case Phase::Identifying:
            std::get<Handshake>(link.protocol).tick(now);
            check_handshake(link);
            break;
        case Phase::Streaming:
            // A stalled node is not the node's fault: its clock waits with it.
            if (!link.stalled && link.socket) {
                std::get<Session>(link.protocol).tick(now);
                drain(link);
            }
            break;
        case Phase::Waiting:
            // Once retry_due is set, next_deadline gives no deadline, so this timer does not fire
            // again during this wait.
            if (now >= link.retry_at && !link.retry_due) {
                if (link.held.empty()) {
                    begin_attempt(link);
                } else {
                    link.retry_due = true;  // begins once its events are in the queue
                }
            }
            break;
    }
}

// max stands for no deadline: arm() compares with `<`, so it never pushes max.
EventLoop::Clock::time_point EventLoop::next_deadline(const Link& link) const {
    switch (link.phase) {
        case Phase::Resolving:
        case Phase::Connecting:
            return link.attempt_deadline;
        case Phase::Identifying:
            return std::get<Handshake>(link.protocol).deadline();
        case Phase::Streaming:
            if (link.stalled || !link.socket) {
                return Clock::time_point::max();
            }
            return std::get<Session>(link.protocol).deadline();
        case Phase::Waiting:
            return link.retry_due ? Clock::time_point::max() : link.retry_at;
    }
    return Clock::time_point::max();
}

// Only an earlier deadline adds an entry; a later one is found when the earlier entry
// fires, so a streaming node costs no heap operation per packet.
void EventLoop::arm(Link& link) {
    const Clock::time_point when = next_deadline(link);
    if (when < link.armed) {
        link.armed = when;
        timers.push(TimerEntry{when, link.id()});
    }
}

// Builds the interest set from the phase, the stall and any pending output. epoll_ctl is called
// only when that set differs from `watching`, which records what is registered, with 0 meaning the
// socket is not in the set.
void EventLoop::watch(Link& link) {
    std::uint32_t wanted = 0;
    if (link.socket) {
        // While connecting, only writability matters, because it reports that the connect has
        // completed.
        if (link.phase == Phase::Connecting) {
            wanted = EPOLLOUT;
        } else {
            // A stalled link stops reading, so its data waits in the socket while the queue is
            // full.
            if (!link.stalled && (link.phase == Phase::Identifying || link.phase == Phase::Streaming)) {
                wanted |= EPOLLIN;
            }
            if (link.has_output()) {
                wanted |= EPOLLOUT;
            }
        }
    }
    if (wanted == link.watching) {
        return;
    }
    epoll_event entry{};
    entry.events = wanted;
    entry.data.u64 = link.id();
    // A socket with nothing to wait for leaves the set: errors and hang-ups are always
    // reported, and a stalled node's could not be handled without reading.
    const int operation = wanted == 0 ? EPOLL_CTL_DEL : link.watching == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(epoll.get(), operation, link.socket.get(), &entry) != 0) {
        // On failure `watching` keeps its old value.
        io_failed(link, "Socket: Cannot wait for the socket (" + std::string(std::strerror(errno)) + ")");
        return;
    }
    link.watching = wanted;
}

Link* EventLoop::find(NodeId node) {
    const auto found = links.find(node);
    return found == links.end() ? nullptr : found->second.get();
}

void EventLoop::fail_unexpectedly(Link& link, const char* what) {
    try {
        close_socket(link);
        // A link already in Waiting is only closed; it is not ended a second time.
        if (link.phase != Phase::Waiting) {
            end_link(link, 999, std::string("Unexpected System Error: ") + what);
        }
    } catch (const std::exception&) {
        // Out of memory even for that: the link stays closed until its timer retries it.
        link.phase = Phase::Waiting;
        // Retries after the longest backoff with no report, since building the report already
        // failed.
        link.retry_at = now + options.backoff_max;
        arm(link);
    }
}

// Destroying the links closes their sockets; the timer heap is reset by assigning an empty one,
// since priority_queue has no clear().
void EventLoop::close_all() {
    links.clear();
    stalled_links.clear();
    timers = {};
}

}  // namespace korvel
