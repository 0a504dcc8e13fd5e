#include "fleet/loop.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/background_thread.hpp"
#include "core/ms_until.hpp"

namespace korvel {
namespace {

constexpr std::size_t kMaxReady = 256;

}  // namespace

Loop::Loop(std::unique_ptr<Poller> readiness, Handler& events, Clock::duration wait_pace)
    : poller(std::move(readiness)), handler(events), pace(wait_pace), inbox(std::make_shared<Inbox>()) {
    if (const int error = poller->watch_wakeup(inbox->fileno(), kWakeKey); error != 0) {
        throw std::system_error(error, std::generic_category(), "event loop");
    }
}

Loop::~Loop() {
    request_stop();
    join();
}

void Loop::start(const char* name) {
    thread = start_background_thread(name, [this] { run(); });
}

void Loop::join() {
    if (thread.joinable()) {
        thread.join();
    }
}

void Loop::request_stop() {
    stop_requested.store(true);
    inbox->wake();
}

void Loop::run() {
    std::array<PollEvent, kMaxReady> ready;
    // The last wait found descriptors, not only posted work, but fewer than it could take
    // (else more are ready now, and waiting would only leave them behind).
    bool busy = false;
    while (!stop_requested.load()) {
        if (busy && pace > Clock::duration::zero()) {
            keep_pace(steady_now);
        }
        const std::size_t count = poller->wait(ready, wait_timeout(), handler.reads());
        steady_now = Clock::now();
        system_now = std::chrono::system_clock::now();
        busy = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (ready[i].key == kWakeKey) {
                run_posted();
            } else {
                busy = true;
                handler.on_ready(ready[i]);
            }
        }
        busy = busy && count < ready.size();
        run_timers();
        handler.on_handled();
    }
    handler.on_stopped();
    handler.on_handled();
    timers = {};
}

int Loop::wait_timeout() const {
    if (timers.empty()) {
        return -1;
    }
    return ms_until(timers.top().when);
}

void Loop::run_posted() {
    inbox->take(posted);
    for (Inbox::Task& task : posted) {
        task();
    }
    posted.clear();
    handler.on_woken();
}

// Sleeps until a pace after `since`, or until work is posted (stop requests included).
// Only the wake-up is watched meanwhile: that is what lets the descriptors' bytes gather.
void Loop::keep_pace(Clock::time_point since) const {
    const auto left = since + pace - Clock::now();
    if (left <= Clock::duration::zero()) {
        return;
    }
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{
        static_cast<time_t>(whole.count()),
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole).count())};
    pollfd wakeup{inbox->fileno(), POLLIN, 0};
    ::ppoll(&wakeup, 1, &timeout, nullptr);
}

void Loop::run_timers() {
    while (!timers.empty() && timers.top().when <= steady_now) {
        const Timer due = timers.top();
        timers.pop();
        handler.on_timer(due.key, due.when);
    }
}

}  // namespace korvel
