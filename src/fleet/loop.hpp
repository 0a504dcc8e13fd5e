#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include "fleet/inbox.hpp"
#include "fleet/poller.hpp"

namespace korvel {

// One thread that waits for what its sockets bring (bytes, ends, errors, room to write),
// due timers and work posted from other threads, and hands each to its handler. It knows nothing of what the
// descriptors carry. Timers are a heap of (deadline, key) turned into the poller's timeout, so a loop with nothing to
// do sleeps until its next deadline.
//
// With a pace, a wait that found ready descriptors is followed by the next one no sooner
// than a pace later (posted work cuts that short): under load each wait then finds many
// descriptors with more bytes each, for a delay of at most one pace.
class Loop {
public:
    using Clock = std::chrono::steady_clock;

    // Key 0 is the loop's own wake-up; a handler's keys start at 1.
    static constexpr std::uint64_t kWakeKey = 0;

    // Called on the loop's thread.
    class Handler {
    public:
        virtual void on_ready(const PollEvent& event) = 0;
        virtual bool reads() = 0;  // whether the next wait reads the sockets (see Poller::wait)
        virtual void on_timer(std::uint64_t key, Clock::time_point when) = 0;
        virtual void on_woken() = 0;    // after the tasks posted so far have run
        virtual void on_handled() = 0;  // after all that one wait brought, and the due timers
        virtual void on_stopped() = 0;  // the thread is about to end

    protected:
        ~Handler() = default;
    };

    // Throws std::system_error when the wake-up cannot be watched.
    Loop(std::unique_ptr<Poller> poller, Handler& handler, Clock::duration pace = {});
    // Stops and joins the thread.
    ~Loop();

    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    void start(const char* name);
    void join();

    // Thread-safe.
    void request_stop();
    void post(Inbox::Task task) { inbox->post(std::move(task)); }
    void wake() { inbox->wake(); }
    // For a thread that may outlive the loop (see Inbox).
    const std::shared_ptr<Inbox>& shared_inbox() const { return inbox; }

    // The loop's thread only.
    Poller& sockets() { return *poller; }
    void add_timer(std::uint64_t key, Clock::time_point when) { timers.push(Timer{when, key}); }
    // Taken once per wake-up, after the wait.
    Clock::time_point now() const { return steady_now; }
    std::chrono::system_clock::time_point wall_now() const { return system_now; }

private:
    struct Timer {
        Clock::time_point when;
        std::uint64_t key;
        bool operator>(const Timer& other) const { return when > other.when; }
    };

    void run();
    int wait_timeout() const;
    void run_posted();
    void run_timers();
    void keep_pace(Clock::time_point since) const;

    std::unique_ptr<Poller> poller;
    Handler& handler;
    const Clock::duration pace;
    std::shared_ptr<Inbox> inbox;
    std::atomic<bool> stop_requested{false};
    std::thread thread;

    // The loop's own; only its thread touches these.
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
    std::vector<Inbox::Task> posted;
    Clock::time_point steady_now{};
    std::chrono::system_clock::time_point system_now{};
};

}  // namespace korvel
