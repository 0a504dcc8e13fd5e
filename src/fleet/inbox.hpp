#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "core/unique_fd.hpp"

namespace korvel {

// Work handed to a loop by other threads, and the eventfd that wakes it. Held through a
// shared_ptr by the loop and by whoever posts from a thread the loop does not own (the
// resolver): such a thread may post after the loop has gone, and then its work is
// dropped unrun with the inbox instead of reaching a loop that no longer exists.
class Inbox {
public:
    using Task = std::function<void()>;

    // Throws std::system_error when the eventfd cannot be made.
    Inbox();

    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Thread-safe.
    void post(Task task);
    void wake();

    // Readable while a wake-up waits.
    int fileno() const { return wakeup.get(); }

    // The loop's thread: clears the wake-up and moves the posted tasks into `out`.
    void take(std::vector<Task>& out);

private:
    UniqueFd wakeup;
    std::atomic<bool> wake_pending{false};  // `wakeup` has been written and not yet read
    std::mutex mutex;                       // guards `tasks`
    std::vector<Task> tasks;
};

}  // namespace korvel
