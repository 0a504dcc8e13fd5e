#pragma once

// Blocking calls under signals. SIGUSR1 gets a handler installed without SA_RESTART (as
// Python installs its own), so every blocking system call it interrupts fails with
// EINTR or stops short; the call runs on a thread of its own that the test signals.

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "fake_node.hpp"

namespace korvel::test {

inline std::atomic<int> sigusr1_seen{0};

// SIGUSR1 is counted, for the object's lifetime.
class CountingSigusr1 {
public:
    CountingSigusr1() {
        struct sigaction action {};
        action.sa_handler = [](int) { sigusr1_seen.fetch_add(1); };
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous);
    }
    ~CountingSigusr1() { ::sigaction(SIGUSR1, &previous, nullptr); }

    CountingSigusr1(const CountingSigusr1&) = delete;
    CountingSigusr1& operator=(const CountingSigusr1&) = delete;

private:
    struct sigaction previous {};
};

struct SignalledCall {
    bool ended = false;         // within kEventTimeout
    std::exception_ptr thrown;  // what the call threw, if anything
};

// One blocking call on a thread of its own, for a test to signal.
class CallUnderSignals {
public:
    explicit CallUnderSignals(const std::function<void()>& call)
        : caller([this, call] {
              thread_id.store(static_cast<int>(::gettid()));
              try {
                  call();
              } catch (...) {
                  outcome.thrown = std::current_exception();
              }
              done.store(true);
          }) {}

    CallUnderSignals(const CallUnderSignals&) = delete;
    CallUnderSignals& operator=(const CallUnderSignals&) = delete;
    ~CallUnderSignals() {
        if (caller.joinable()) {
            caller.join();
        }
    }

    void signal() { ::pthread_kill(caller.native_handle(), SIGUSR1); }
    bool ended() const { return done.load(); }

    // True once the call sleeps inside system call `number` (as the system lists it),
    // so that a signal sent now interrupts that call.
    bool wait_until_blocked_in(long number) const {
        const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
        while (!blocked_in(number)) {
            if (done.load() || std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Waits for the call to end, signalling it every millisecond when `keep_signalling`.
    // If it is still blocked after kEventTimeout, `unblock` ends it, so that the test
    // fails instead of hanging.
    SignalledCall finish(bool keep_signalling, const std::function<void()>& unblock) {
        const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            if (keep_signalling) {
                signal();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const bool in_time = done.load();
        if (!in_time) {
            unblock();
        }
        caller.join();
        outcome.ended = in_time;
        return outcome;
    }

private:
    // /proc/<pid>/task/<tid>/stat holds the state after the name ("S" sleeping), and
    // .../syscall starts with the number of the system call the thread is in.
    bool blocked_in(long number) const {
        const std::string task = "/proc/self/task/" + std::to_string(thread_id.load()) + "/";
        std::ifstream stat(task + "stat");
        std::string line;
        std::getline(stat, line);
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos || line.compare(name_end, 3, ") S") != 0) {
            return false;
        }
        std::ifstream syscall_file(task + "syscall");
        long current = -1;
        return static_cast<bool>(syscall_file >> current) && current == number;
    }

    const CountingSigusr1 handler;
    std::atomic<bool> done{false};
    std::atomic<int> thread_id{0};
    SignalledCall outcome;
    std::thread caller;  // last: starts once everything above exists
};

// Runs `call` while SIGUSR1 keeps interrupting it, every millisecond until it ends.
inline SignalledCall run_under_signals(const std::function<void()>& call, const std::function<void()>& unblock) {
    CallUnderSignals running(call);
    return running.finish(true, unblock);
}

template <typename Exception>
bool holds(const std::exception_ptr& thrown) {
    try {
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    } catch (const Exception&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace korvel::test
