#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/unique_fd.hpp"
#include "fleet/event_sink.hpp"
#include "korvel/fleet/fleet_event.hpp"

namespace korvel {

// Whoever reserves room in the queue: woken once room has come back after it found none.
// room_available() is called with the queue's lock held, so it must only signal (set a
// flag, write an eventfd), never call back into the queue.
class RoomWaiter {
public:
    virtual void room_available() = 0;

protected:
    ~RoomWaiter() = default;
};

// The bounded queue between the event loops and the consumer, bounded both in events and
// in bytes. A loop first reserves room, then moves events in, so the queue never holds
// more than its capacity in events, and more than its byte capacity by at most one event
// per loop (a loop learns an event's size only once it has made it). A loop that got no
// room is woken (and only such a loop) once the consumer has emptied the queue down to
// half, not at every take, so stalled nodes resume in bursts.
//
// Committing does not wake the consumer: a loop publishes once it has handled what one
// wait brought (a few packets of many nodes), so the consumer is woken, and the eventfd
// made readable, once per batch worth the hand-over instead of once per read. Only when
// many events wait (half the queue, at most 4096) does a commit wake it at once. The
// eventfd is readable from a publish until the queue is empty.
class EventQueue {
public:
    using Clock = std::chrono::steady_clock;

    using Room = EventSink::Room;

    // Throws std::system_error when the eventfd cannot be made.
    EventQueue(std::size_t capacity, std::size_t byte_capacity);

    // Room for up to `wanted` events; none when the queue is full, and then `waiter` is
    // woken when room comes back.
    Room reserve(std::size_t wanted, RoomWaiter& waiter);
    // Appends `events` (no more than reserved) and gives back the unused room; `events`
    // is left empty (with the capacity of a vector used before, when there is one), so a
    // loop's batch moves in whole instead of event by event.
    void commit(std::vector<FleetEvent>& events, Room reserved);
    // Wakes the consumer (and makes the eventfd readable) when committed events wait.
    void publish();
    // The waiter is going away: it is not woken any more.
    void cancel_wait(RoomWaiter& waiter);

    // Moves up to `max` events into `out`. With none queued, waits until `deadline` (for
    // ever when none) for a publish, unless the queue is closed or gets closed meanwhile,
    // and then takes whatever is queued.
    std::size_t take(std::vector<FleetEvent>& out, std::size_t max, std::optional<Clock::time_point> deadline);

    // A removed node: its queued events go, and so do any a loop commits for it until
    // release(node) says the loop has let the node go (when `loop_has_it`).
    void forget(NodeId node, bool loop_has_it);
    void release(NodeId node);
    void release_all();  // no loop runs any more

    // One loop's way in, as the sink its links write to: a reserve that finds no room
    // has `waiter` woken once room is back; what is committed waits for publish(), which
    // the loop calls once it has handled what one wait brought.
    class Producer final : public EventSink {
    public:
        Producer(EventQueue& into, RoomWaiter& waiter) : queue(into), room_waiter(waiter) {}

        Room reserve(std::size_t wanted) override { return queue.reserve(wanted, room_waiter); }
        void commit(std::vector<FleetEvent>& events, Room room) override {
            unpublished = unpublished || !events.empty();
            queue.commit(events, room);
        }
        // Publishes what this producer committed since, if anything.
        void publish() {
            if (std::exchange(unpublished, false)) {
                queue.publish();
            }
        }

    private:
        EventQueue& queue;
        RoomWaiter& room_waiter;
        bool unpublished = false;
    };

    // A closed queue does not wait in take(); closing wakes every waiting consumer.
    void set_open(bool open);

    int fileno() const { return ready_fd.get(); }
    std::size_t size() const;
    std::size_t bytes() const;
    std::size_t capacity() const { return limit; }
    std::size_t byte_capacity() const { return byte_limit; }

private:
    // With `mutex` held.
    bool mark_ready(bool ready);  // true when that changed it
    void wake_waiters();          // once there is room again for those who found none

    const std::size_t limit;
    const std::size_t byte_limit;
    const std::size_t signal_at;  // events that wake the consumer without a publish
    UniqueFd ready_fd;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable filled;
    std::deque<std::vector<FleetEvent>> batches;  // in order; the first may be partly taken
    std::size_t front_taken = 0;                  // events taken from batches.front()
    std::size_t queued = 0;                       // events in `batches`, not yet taken
    std::size_t queued_bytes = 0;                 // their footprints
    std::vector<std::vector<FleetEvent>> spare;   // emptied batches, kept for their capacity
    Room reserved;
    std::unordered_set<NodeId> forgotten;  // removed nodes a loop may still commit for
    std::vector<RoomWaiter*> waiters;      // found the queue full; not yet woken
    bool open = false;
    std::uint64_t closings = 0;  // lets a waiting take() see a close even after a reopen
    bool fd_ready = false;       // published (or many wait) and not yet all taken
};

}  // namespace korvel
