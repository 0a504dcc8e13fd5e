/*
 * Implements the bounded, mutex-guarded hand-over between the loop threads and the consumer. Loops
 * reserve room, which is counted in `reserved` until commit returns it, then commit whole batches
 * onto a deque and publish. take() moves events out, swapping whole batches when it can.
 * `fd_ready` mirrors whether the eventfd counter is nonzero, and the condition variable is
 * notified when it turns true. Producers that found no room wait in `waiters` until takes or drops
 * bring usage down to half, and forget() drops a node's events now and, through `forgotten`,
 * filters its later commits.
 */
#include "fleet/event_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

namespace korvel {

namespace {

// Emptied batches kept for reuse; a few are enough for one loop per thread.
constexpr std::size_t kSpareBatches = 16;
// A consumer is woken at once, without waiting for the loop's publish, when this many
// events wait (or half the queue, when that is fewer): as many as one poll() takes.
constexpr std::size_t kSignalAtMost = 4096;

// Sums footprint() over a range; the same sums are added and subtracted, so queued_bytes stays
// exact.
template <typename Iterator>
std::size_t footprints(Iterator first, Iterator last) {
    std::size_t total = 0;
    for (; first != last; ++first) {
        total += footprint(*first);
    }
    return total;
}

}  // namespace

// Example: capacity 100 gives signal_at 50, capacity 100000 gives 4096, and capacity 1 gives 1,
// because the clamp keeps it above 0.
EventQueue::EventQueue(std::size_t capacity, std::size_t byte_capacity)
    : limit(capacity),
      byte_limit(byte_capacity),
      signal_at(std::clamp<std::size_t>(capacity / 2, 1, kSignalAtMost)),
      ready_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!ready_fd) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

EventQueue::Room EventQueue::reserve(std::size_t wanted, RoomWaiter& waiter) {
    const std::lock_guard lock(mutex);
    const std::size_t used_bytes = queued_bytes + reserved.bytes;
    // Event room is the smaller of `wanted` and the free count. Byte room is everything free,
    // since event sizes are unknown until the events exist. Example: limit 10, 6 queued, 3
    // reserved and 5 wanted gives 1 event.
    const Room room{std::min(wanted, limit - queued - reserved.events),
                    used_bytes < byte_limit ? byte_limit - used_bytes : 0};
    if (room.events == 0 || room.bytes == 0) {
        // A waiter is listed at most once, so it is woken once per stall however often it retries.
        if (std::find(waiters.begin(), waiters.end(), &waiter) == waiters.end()) {
            waiters.push_back(&waiter);
        }
        return {};
    }
    reserved.events += room.events;
    reserved.bytes += room.bytes;
    return room;
}

void EventQueue::commit(std::vector<FleetEvent>& batch, Room room) {
    bool woke = false;
    {
        const std::lock_guard lock(mutex);
        // The whole reservation is returned, whatever part was used; what the batch really holds
        // is counted into `queued` below.
        reserved.events -= room.events;
        reserved.bytes -= room.bytes;
        if (!batch.empty() && !forgotten.empty()) {
            // Drops events for nodes that forget() marked, so a loop still holding a removed node
            // cannot refill the queue with it.
            std::erase_if(batch, [&](const FleetEvent& event) { return forgotten.contains(event.node); });
        }
        if (!batch.empty()) {
            queued += batch.size();
            queued_bytes += footprints(batch.begin(), batch.end());
            batches.push_back(std::move(batch));
            // Cleared after the move so the caller's vector is surely empty, then replaced by a
            // spare with capacity if one exists.
            batch.clear();
            if (!spare.empty()) {
                batch = std::move(spare.back());
                spare.pop_back();
            }
            // mark_ready returns false when the fd was already readable, so the notify happens
            // only on that change.
            if (queued >= signal_at) {
                woke = mark_ready(true);  // worth waking for now, and the loops may soon stall
            }
        }
        // Room another loop reserved and did not use may be all the room there was.
        wake_waiters();
    }
    // Notified after the lock is released, so woken consumers do not block on it at once.
    if (woke) {
        filled.notify_all();
    }
}

void EventQueue::publish() {
    bool woke = false;
    {
        const std::lock_guard lock(mutex);
        woke = queued > 0 && mark_ready(true);
    }
    if (woke) {
        filled.notify_all();
    }
}

void EventQueue::cancel_wait(RoomWaiter& waiter) {
    const std::lock_guard lock(mutex);
    std::erase(waiters, &waiter);
}

std::size_t EventQueue::take(std::vector<FleetEvent>& out, std::size_t max, std::optional<Clock::time_point> deadline) {
    std::size_t count = 0;
    std::unique_lock lock(mutex);
    const std::uint64_t closings_at_entry = closings;
    // Events committed but not yet published are taken too when the consumer comes by
    // itself; it only sleeps when there are none, until a publish, a close or its deadline.
    const auto woken = [&] { return fd_ready || !open || closings != closings_at_entry; };
    if (queued == 0) {
        if (deadline) {
            filled.wait_until(lock, *deadline, woken);
        } else {
            filled.wait(lock, woken);
        }
    }
    // After a timeout or close with nothing queued, this loop does not run and take returns 0.
    while (count < max && !batches.empty()) {
        std::vector<FleetEvent>& front = batches.front();
        const std::size_t n = std::min(front.size() - front_taken, max - count);
        // The swap needs the batch untouched and within `max`, and `out` empty, so that swapping
        // loses none of out's events.
        if (front_taken == 0 && n == front.size() && out.empty()) {
            out.swap(front);  // the whole batch at once; `front` gets out's empty storage
            queued_bytes -= footprints(out.begin(), out.end());
        } else {
            // Otherwise a slice is moved, and front_taken tracks it. Example: with a batch of 10
            // and max 4, calls take 4, then 4, then 2, and the batch goes.
            const auto first = front.begin() + static_cast<std::ptrdiff_t>(front_taken);
            const auto last = first + static_cast<std::ptrdiff_t>(n);
            queued_bytes -= footprints(first, last);
            out.insert(out.end(), std::make_move_iterator(first), std::make_move_iterator(last));
            front_taken += n;
        }
        count += n;
        // front.empty() covers the swapped case, where front now holds out's old empty storage.
        if (front_taken == front.size() || front.empty()) {
            front.clear();
            // At most kSpareBatches vectors are kept; a batch not kept frees its memory when
            // popped.
            if (spare.size() < kSpareBatches) {
                spare.push_back(std::move(front));
            }
            batches.pop_front();
            front_taken = 0;
        }
    }
    queued -= count;
    if (queued == 0) {
        mark_ready(false);
    }
    // Runs on every take, but wake_waiters returns early until usage has fallen to half.
    wake_waiters();
    return count;
}

void EventQueue::forget(NodeId node, bool loop_has_it) {
    const std::lock_guard lock(mutex);
    // Only a node a loop still holds needs its later commits filtered.
    if (loop_has_it) {
        forgotten.insert(node);
    }
    std::size_t dropped = 0;
    for (auto batch = batches.begin(); batch != batches.end(); ++batch) {
        // In the first batch, the events before front_taken are already taken; only the later ones
        // are filtered.
        const auto first = batch->begin() + static_cast<std::ptrdiff_t>(batch == batches.begin() ? front_taken : 0);
        const auto kept =
            std::remove_if(first, batch->end(), [&](const FleetEvent& event) { return event.node == node; });
        dropped += static_cast<std::size_t>(batch->end() - kept);
        queued_bytes -= footprints(kept, batch->end());
        batch->erase(kept, batch->end());
    }
    std::erase_if(batches, [](const std::vector<FleetEvent>& batch) { return batch.empty(); });
    // If filtering removed every untaken event of the first batch, only taken events are left, so
    // the batch is spent and goes.
    if (!batches.empty() && front_taken >= batches.front().size()) {
        batches.pop_front();
        front_taken = 0;
    }
    if (batches.empty()) {
        front_taken = 0;
    }
    queued -= dropped;
    if (queued == 0) {
        mark_ready(false);
    }
    // Dropping events may free enough room for stalled loops.
    wake_waiters();
}

void EventQueue::release(NodeId node) {
    const std::lock_guard lock(mutex);
    forgotten.erase(node);
}

void EventQueue::release_all() {
    const std::lock_guard lock(mutex);
    forgotten.clear();
}

void EventQueue::set_open(bool now_open) {
    {
        const std::lock_guard lock(mutex);
        // Only a change from open to closed counts, so repeated closes do not bump `closings`.
        if (open && !now_open) {
            ++closings;
        }
        open = now_open;
    }
    filled.notify_all();
}

std::size_t EventQueue::size() const {
    const std::lock_guard lock(mutex);
    return queued;
}

std::size_t EventQueue::bytes() const {
    const std::lock_guard lock(mutex);
    return queued_bytes;
}

void EventQueue::wake_waiters() {
    // Both events and bytes, reservations included, must be within half their limits. Example:
    // limit 100 with 40 queued and 15 reserved is 55, so waiters keep waiting.
    if (waiters.empty() || queued + reserved.events > limit / 2 || queued_bytes + reserved.bytes > byte_limit / 2) {
        return;
    }
    for (RoomWaiter* waiter : waiters) {
        waiter->room_available();
    }
    // Each waiter is woken once and must reserve again to be listed again.
    waiters.clear();
}

bool EventQueue::mark_ready(bool ready) {
    // One write sets the counter and one read resets it, so a read never meets an empty
    // nonblocking eventfd.
    if (ready == fd_ready) {
        return false;
    }
    fd_ready = ready;
    if (ready) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(ready_fd.get(), &one, sizeof one);
    } else {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = ::read(ready_fd.get(), &value, sizeof value);
    }
    return true;
}

}  // namespace korvel
