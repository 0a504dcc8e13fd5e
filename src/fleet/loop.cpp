#include "fleet/loop.hpp"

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

Loop::Loop(std::unique_ptr<Poller> readiness, Handler& events)
    : poller(std::move(readiness)), handler(events), inbox(std::make_shared<Inbox>()) {
    if (const int error = poller->add(inbox->fileno(), kWakeKey, Interest{true, false}); error != 0) {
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
    while (!stop_requested.load()) {
        const std::size_t count = poller->wait(ready, wait_timeout());
        steady_now = Clock::now();
        system_now = std::chrono::system_clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            if (ready[i].key == kWakeKey) {
                run_posted();
            } else {
                handler.on_ready(ready[i]);
            }
        }
        run_timers();
    }
    handler.on_stopped();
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

void Loop::run_timers() {
    while (!timers.empty() && timers.top().when <= steady_now) {
        const Timer due = timers.top();
        timers.pop();
        handler.on_timer(due.key, due.when);
    }
}

}  // namespace korvel
