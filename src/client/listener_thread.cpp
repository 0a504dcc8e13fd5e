#include "client/listener_thread.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "client/client_state.hpp"
#include "client/listen_loop.hpp"
#include "core/background_thread.hpp"
#include "korvel/core/errors.hpp"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void DeviceClient::State::ask_stop() {
    stop_requested.store(true);
    if (inherited()) {
        return;  // the wake-up counter is shared with the parent, whose listener it is
    }
    std::lock_guard lock(thread_mutex);
    if (wake) {
        wake->signal();
    }
}

namespace {

// In a forked process the listener belongs to the parent: no such thread exists here, and
// its handle can be neither joined nor detached. It is kept, unused, for good.
void forget_parent_thread(DeviceClient::State& state) {
    static_cast<void>(std::make_unique<std::thread>(std::move(state.listener)).release());
    state.listening.store(false);
    state.run_active = false;
    state.wake.reset();  // this process's copy only
}

// Takes the listener thread, if there is one, and waits for it (until `deadline`, if
// given: a thread still running then is detached and never waited for again). Called
// from the listener itself it can wait for nothing: the thread is left for a later call
// to reap, or detached (`own`). A forked process has no thread to wait for. `lock` holds
// thread_mutex; it is let go while joining and held again on return. True when nothing is
// left running.
bool take_thread(DeviceClient::State& state, std::unique_lock<std::mutex>& lock,
                 std::optional<Clock::time_point> deadline, FromOwnThread own) {
    if (!state.listener.joinable()) {
        return true;
    }
    if (state.inherited()) {
        forget_parent_thread(state);
        return true;
    }
    if (state.listener.get_id() == std::this_thread::get_id()) {
        if (own == FromOwnThread::Detach) {
            // The loop ends when the callback returns; its reference keeps the state alive.
            state.listener.detach();
        }
        return true;
    }
    if (deadline && !state.run_ended.wait_until(lock, *deadline, [&] { return !state.run_active; })) {
        state.listener.detach();  // blocked in a handler for good: it ends by itself, if ever
        return false;
    }
    std::thread listener = std::move(state.listener);
    lock.unlock();
    // Joined outside the lock: the running callback may itself call into the client.
    listener.join();
    lock.lock();
    return true;
}

}  // namespace

bool finish_run(DeviceClient::State& state, std::optional<Clock::time_point> deadline, FromOwnThread own) {
    std::unique_lock lock(state.thread_mutex);
    state.stop_requested.store(true);
    if (state.wake && !state.inherited()) {
        state.wake->signal();
    }
    return take_thread(state, lock, deadline, own);
}

void DeviceClient::start_listening() {
    std::unique_lock lock(state->thread_mutex);
    if (!state->load_event_handler()) {
        throw LogicError("Logic: You must first define a callbackHandler");
    }
    if (state->listener.joinable() && state->inherited()) {
        forget_parent_thread(*state);  // the parent's run: this process has none
    }
    // A run that ended by itself leaves its thread to be reaped here (a start from another
    // thread may get in while it is joined, hence the loop; on the listener's own thread
    // nothing can be reaped).
    while (!state->listening.load() && state->listener.joinable() &&
           state->listener.get_id() != std::this_thread::get_id()) {
        take_thread(*state, lock, std::nullopt, FromOwnThread::Leave);
    }
    if (state->listening.load() || state->listener.joinable()) {
        throw LogicError("Logic: Listen thread already created");
    }
    state->wake = std::make_unique<WakeSignal>();
    state->stop_requested.store(false);
    state->listening.store(true);
    state->run_active = true;
    state->enter_link();  // the run's place among the descriptor's users, handed to the thread
    try {
        // Signals go to the application's own threads (Ctrl-C to Python's main thread)
        // instead of cutting the listener's wait short.
        state->listener = start_background_thread(
            "korvel-listen", [shared = state, wake = state->wake.get()] { run_listener(shared, wake); });
    } catch (...) {
        // No run: the client can listen again later.
        state->leave_link();
        state->run_active = false;
        state->listening.store(false);
        state->wake.reset();
        throw;
    }
}

void DeviceClient::request_stop_listening() {
    state->ask_stop();
}

void DeviceClient::stop_listening() {
    finish_run(*state, std::nullopt, FromOwnThread::Leave);
}

bool DeviceClient::stop_listening(Clock::time_point deadline) {
    return finish_run(*state, deadline, FromOwnThread::Leave);
}

bool DeviceClient::stop_would_wait() const {
    std::lock_guard lock(state->thread_mutex);
    return state->listener.joinable() && !state->inherited() && state->listener.get_id() != std::this_thread::get_id();
}

}  // namespace korvel
