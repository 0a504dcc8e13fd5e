/*
 * Moves tasks from any thread to a loop through a mutex-guarded vector, and makes its eventfd
 * readable at most once per batch of posts.
 */
#include "fleet/inbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace korvel {

// The eventfd is non-blocking, so take() never blocks reading it.
Inbox::Inbox() : wakeup(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!wakeup) {
        throw std::system_error(errno, std::generic_category(), "event loop");
    }
}

// The task is queued before wake(), and the wake-up happens outside the lock.
void Inbox::post(Task task) {
    {
        const std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    wake();
}

// One write per batch of wake-ups: the loop clears the flag before it takes the tasks.
void Inbox::wake() {
    if (!wake_pending.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeup.get(), &one, sizeof one);
    }
}

// The counter is read and the flag cleared before the swap, so a post after the swap writes again.
// The old contents of `out` are swapped into the inbox, so callers pass an empty vector.
void Inbox::take(std::vector<Task>& out) {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeup.get(), &value, sizeof value);
    wake_pending.store(false);
    const std::lock_guard lock(mutex);
    out.swap(tasks);
}

}  // namespace korvel
