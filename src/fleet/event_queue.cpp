#include "fleet/event_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

namespace korvel {

EventQueue::EventQueue(std::size_t capacity) : limit(capacity), ready_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!ready_fd) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

void EventQueue::on_room(std::function<void()> callback) {
    room_callback = std::move(callback);
}

namespace {

// Emptied batches kept for reuse; a few are enough for one loop per thread.
constexpr std::size_t kSpareBatches = 16;

}  // namespace

std::size_t EventQueue::reserve(std::size_t wanted) {
    const std::lock_guard lock(mutex);
    const std::size_t free = limit - queued - reserved;
    const std::size_t granted = std::min(wanted, free);
    if (granted == 0) {
        room_wanted = true;
    }
    reserved += granted;
    return granted;
}

void EventQueue::commit(std::vector<FleetEvent>& batch, std::size_t granted) {
    bool call_back = false;
    const bool any = !batch.empty();
    {
        const std::lock_guard lock(mutex);
        reserved -= granted;
        if (any && !forgotten.empty()) {
            std::erase_if(batch, [&](const FleetEvent& event) { return forgotten.contains(event.node); });
        }
        if (!batch.empty()) {
            queued += batch.size();
            batches.push_back(std::move(batch));
            batch.clear();
            if (!spare.empty()) {
                batch = std::move(spare.back());
                spare.pop_back();
            }
            mark_ready(true);
        }
        // Slots another loop reserved and did not use may be all the room there was.
        call_back = room_check();
    }
    if (any) {
        filled.notify_all();
    }
    if (call_back && room_callback) {
        room_callback();
    }
}

std::size_t EventQueue::take(std::vector<FleetEvent>& out, std::size_t max, std::optional<Clock::time_point> deadline) {
    bool call_back = false;
    std::size_t count = 0;
    {
        std::unique_lock lock(mutex);
        const std::uint64_t closings_at_entry = closings;
        const auto woken = [&] { return queued > 0 || !open || closings != closings_at_entry; };
        if (deadline) {
            filled.wait_until(lock, *deadline, woken);
        } else {
            filled.wait(lock, woken);
        }
        while (count < max && !batches.empty()) {
            std::vector<FleetEvent>& front = batches.front();
            const std::size_t n = std::min(front.size() - front_taken, max - count);
            if (front_taken == 0 && n == front.size() && out.empty()) {
                out.swap(front);  // the whole batch at once; `front` gets out's empty storage
            } else {
                const auto first = front.begin() + static_cast<std::ptrdiff_t>(front_taken);
                out.insert(out.end(), std::make_move_iterator(first),
                           std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
                front_taken += n;
            }
            count += n;
            if (front_taken == front.size() || front.empty()) {
                front.clear();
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
        call_back = room_check();
    }
    if (call_back && room_callback) {
        room_callback();
    }
    return count;
}

void EventQueue::forget(NodeId node, bool loop_has_it) {
    const std::lock_guard lock(mutex);
    if (loop_has_it) {
        forgotten.insert(node);
    }
    std::size_t dropped = 0;
    for (auto batch = batches.begin(); batch != batches.end(); ++batch) {
        const auto first = batch->begin() + static_cast<std::ptrdiff_t>(batch == batches.begin() ? front_taken : 0);
        const auto kept =
            std::remove_if(first, batch->end(), [&](const FleetEvent& event) { return event.node == node; });
        dropped += static_cast<std::size_t>(batch->end() - kept);
        batch->erase(kept, batch->end());
    }
    std::erase_if(batches, [](const std::vector<FleetEvent>& batch) { return batch.empty(); });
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
        if (open && !now_open) {
            ++closings;
        }
        open = now_open;
        // A reopened queue starts without loops waiting for room: those loops are gone.
        room_wanted = false;
    }
    filled.notify_all();
}

std::size_t EventQueue::size() const {
    const std::lock_guard lock(mutex);
    return queued;
}

bool EventQueue::room_check() {
    if (room_wanted && queued + reserved <= limit / 2) {
        room_wanted = false;
        return true;
    }
    return false;
}

void EventQueue::mark_ready(bool ready) {
    if (ready == fd_ready) {
        return;
    }
    fd_ready = ready;
    if (ready) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(ready_fd.get(), &one, sizeof one);
    } else {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = ::read(ready_fd.get(), &value, sizeof value);
    }
}

}  // namespace korvel
