#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "fleet/unique_fd.hpp"
#include "korvel/fleet/fleet_event.hpp"

namespace korvel {

// The bounded queue between the event loops and the consumer. A loop first reserves
// room, then moves at most that many events in, so the queue never holds more than its
// capacity even with several loops. A loop that got no room is called back (through
// on_room) once the consumer has emptied the queue down to half, not at every take, so
// stalled nodes resume in bursts. An eventfd is readable exactly while events wait.
class EventQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::system_error when the eventfd cannot be made.
    explicit EventQueue(std::size_t capacity);

    // Set before any loop runs: called (without the queue's lock) when room has come back
    // for a loop that found none.
    void on_room(std::function<void()> callback);

    // Up to `wanted` slots for the calling loop; 0 when the queue is full.
    std::size_t reserve(std::size_t wanted);
    // Appends `events` (no more than `reserved`) and gives back the unused slots;
    // `events` is left empty (with the capacity of a vector used before, when there is
    // one), so a loop's batch moves in whole instead of event by event.
    void commit(std::vector<FleetEvent>& events, std::size_t reserved);

    // Moves up to `max` events into `out`, waiting until `deadline` (for ever when
    // none) for the first, unless the queue is closed or gets closed meanwhile.
    std::size_t take(std::vector<FleetEvent>& out, std::size_t max, std::optional<Clock::time_point> deadline);

    // A removed node: its queued events go, and so do any a loop commits for it until
    // release(node) says the loop has let the node go (when `loop_has_it`).
    void forget(NodeId node, bool loop_has_it);
    void release(NodeId node);
    void release_all();  // no loop runs any more

    // A closed queue does not wait in take(); closing wakes every waiting consumer.
    void set_open(bool open);

    int fileno() const { return ready_fd.get(); }
    std::size_t size() const;
    std::size_t capacity() const { return limit; }

private:
    // With `mutex` held.
    void mark_ready(bool ready);
    bool room_check();  // true (once) when a loop waits for room and there is enough

    const std::size_t limit;
    UniqueFd ready_fd;
    std::function<void()> room_callback;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable filled;
    std::deque<std::vector<FleetEvent>> batches;  // in order; the first may be partly taken
    std::size_t front_taken = 0;                  // events taken from batches.front()
    std::size_t queued = 0;                       // events in `batches`, not yet taken
    std::vector<std::vector<FleetEvent>> spare;   // emptied batches, kept for their capacity
    std::size_t reserved = 0;
    std::unordered_set<NodeId> forgotten;  // removed nodes a loop may still commit for
    bool room_wanted = false;
    bool open = false;
    std::uint64_t closings = 0;  // lets a waiting take() see a close even after a reopen
    bool fd_ready = false;
};

}  // namespace korvel
