#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "client/client_state.hpp"
#include "korvel/core/async_error_code.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/device_agnostic_protocol.hpp"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;
using Status = FrameAssembler::Status;

constexpr std::chrono::milliseconds kWaitPeriod{5000};
// A wait period is polled in slices so that stop_listening() is noticed promptly
// without a wake-up descriptor per client.
constexpr std::chrono::milliseconds kStopCheckInterval{250};
// An empty wait with the idle counter above this ends the loop (12 waits, 60 s).
constexpr unsigned kIdleLimit = 11;
// A failure that brings the error counter above this ends the loop (the tenth).
constexpr unsigned kErrorLimit = 9;

enum class WaitResult { Readable, Timeout, Stopped };
enum class LoopEnd { Stopped, Ended };

std::int32_t code_of(AsyncErrorCode code) {
    return static_cast<std::int32_t>(code);
}

std::string inactivity_message() {
    return "Socket appears to be dead (no message received in " +
           std::to_string((kIdleLimit + 1) * kWaitPeriod.count()) + "ms)";
}

// One run of the listener over a client's state.
class ListenLoop {
public:
    // The run takes the client's receive buffer (with any frames that came with the
    // identification reply) for its own, so no packet costs a lock, and hands it back
    // at the end, unread frames included, for the next run.
    explicit ListenLoop(DeviceClient::State& shared) : state(shared) {
        std::lock_guard lock(state.recv_mutex);
        std::swap(assembler, state.assembler);
    }

    ~ListenLoop() {
        std::lock_guard lock(state.recv_mutex);
        std::swap(assembler, state.assembler);
    }

    ListenLoop(const ListenLoop&) = delete;
    ListenLoop& operator=(const ListenLoop&) = delete;

    LoopEnd run() {
        try {
            return passes();
        } catch (abi::__forced_unwind&) {
            throw;  // a thread being cancelled must unwind all the way
        } catch (...) {
            // A handler that throws while a failure is being reported (or anything that
            // is not a standard exception) ends the loop; it never reaches the thread.
            return LoopEnd::Ended;
        }
    }

private:
    LoopEnd passes() {
        for (;;) {
            if (state.stop_requested.load()) {
                return LoopEnd::Stopped;
            }
            try {
                Status status = assembler.next(frame);
                if (status == Status::NeedMore) {
                    // Between bursts the client holds the only reference, so a handler
                    // replaced while the link is quiet goes with the replacing call.
                    release_handler();
                    const WaitResult waited = wait_period();
                    if (waited == WaitResult::Stopped) {
                        return LoopEnd::Stopped;
                    }
                    if (waited == WaitResult::Timeout) {
                        if (idle > kIdleLimit) {
                            return fatal(AsyncErrorCode::TIMEOUT_OR_INACTIVITY, inactivity_message());
                        }
                        ++idle;
                        continue;
                    }
                    status = assembler.read_from(state.socket_core, frame);
                    if (status == Status::NeedMore) {
                        // Only the start of a frame: the link is not silent, but no
                        // packet came either, so neither counter moves.
                        continue;
                    }
                }
                if (status == Status::Oversize) {
                    throw ProtocolError("Protocol: Frame exceeds the maximum size.");
                }
                const auto [header, data] = envelope.deconstruct_packet(frame);
                if (!deliver(header, data)) {
                    return LoopEnd::Stopped;
                }
                idle = 0;
                errors = 0;
                ++idle;
            } catch (const SocketError& e) {
                return fatal(AsyncErrorCode::SOCKET_FAILURE, e.what());
            } catch (const LibraryError& e) {
                release_handler();
                if (++errors > kErrorLimit) {
                    return fatal(AsyncErrorCode::LIBRARY_FATAL, e.what());
                }
                if (!warn(e.what())) {
                    return LoopEnd::Stopped;
                }
                try {
                    state.send_packet(envelope.create_rejection_packet());
                } catch (const SocketError& send_error) {
                    return fatal(AsyncErrorCode::SOCKET_FAILURE, send_error.what());
                }
            } catch (const std::exception& e) {
                return fatal(AsyncErrorCode::UNEXPECTED_SYSTEM_ERR, std::string("Unexpected System Error: ") + e.what());
            }
        }
    }

    WaitResult wait_period() {
        const auto deadline = Clock::now() + kWaitPeriod;
        for (;;) {
            if (state.stop_requested.load()) {
                return WaitResult::Stopped;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return WaitResult::Timeout;
            }
            const auto slice = std::min(left, kStopCheckInterval);
            if (state.socket_core.wait_for_data(static_cast<int>(slice.count()))) {
                return WaitResult::Readable;
            }
        }
    }

    // Packets are delivered through a reference of the loop's own, taken again only when
    // the client's handler has changed, so a packet costs no lock. The handler may thus
    // be replaced, or the client destroyed, from inside a call. The reference is dropped
    // before every wait and on failures. No call starts once a stop has been asked for.
    IEventHandler* current_handler() {
        const std::uint64_t version = state.event_handler_version.load(std::memory_order_acquire);
        if (version != handler_version || !handler_loaded) {
            handler = state.load_event_handler();
            handler_version = version;
            handler_loaded = true;
        }
        return handler.get();
    }

    void release_handler() {
        handler.reset();
        handler_loaded = false;
    }

    bool deliver(std::uint8_t header, const ByteBuffer& data) {
        IEventHandler* target = current_handler();
        if (state.stop_requested.load()) {
            return false;
        }
        if (target != nullptr) {
            target->on_data(state.owner, header, data);
        }
        return true;
    }

    // Failures are rare: warnings and the last call take the handler afresh.
    bool warn(const std::string& message) {
        const std::shared_ptr<IEventHandler> target = state.load_event_handler();
        if (state.stop_requested.load()) {
            return false;
        }
        if (target) {
            target->on_warning(state.owner, code_of(AsyncErrorCode::LIBRARY_FATAL), message);
        }
        return true;
    }

    // The run's last call. A failure that comes from a stop in progress (the destructor
    // shuts the socket down) is no failure: nothing is reported and the flags stay.
    LoopEnd fatal(AsyncErrorCode code, const std::string& message) {
        const std::shared_ptr<IEventHandler> target = state.load_event_handler();
        if (state.stop_requested.load()) {
            return LoopEnd::Stopped;
        }
        if (target) {
            target->on_fatal(state.owner, code_of(code), message);
        }
        return LoopEnd::Ended;
    }

    DeviceClient::State& state;
    std::shared_ptr<IEventHandler> handler;
    std::uint64_t handler_version = 0;
    bool handler_loaded = false;
    const DeviceAgnosticProtocol envelope;  // decoding and rejections are the same for every model
    FrameAssembler assembler;
    ByteBuffer frame;
    unsigned idle = 0;
    unsigned errors = 0;
};

}  // namespace

void run_listener(std::shared_ptr<DeviceClient::State> state) {
    // The run's last steps, taken however it ends (a cancelled thread unwinds through here).
    struct Finish {
        DeviceClient::State& state;
        bool failed = false;
        ~Finish() {
            state.leave_link();  // a disconnect() during the run gives the descriptor back here
            if (failed) {
                state.initialized.store(false);
            }
            {
                std::lock_guard lock(state.thread_mutex);
                state.listening.store(false);
                state.run_active = false;
            }
            state.run_ended.notify_all();
        }
    } finish{*state};
    // Every handler reference the loop took is gone once it returns, so whoever joins this
    // thread while holding a lock the handler's destructor needs cannot deadlock.
    finish.failed = ListenLoop(*state).run() == LoopEnd::Ended;
}

namespace {

// In a forked process the listener belongs to the parent: no such thread exists here, and
// its handle can be neither joined nor detached. It is kept, unused, for good.
void forget_parent_thread(DeviceClient::State& state) {
    static_cast<void>(std::make_unique<std::thread>(std::move(state.listener)).release());
    state.listening.store(false);
    state.run_active = false;
}

}  // namespace

bool finish_run(DeviceClient::State& state, std::optional<Clock::time_point> deadline, FromOwnThread own) {
    std::unique_lock lock(state.thread_mutex);
    state.stop_requested.store(true);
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
    return true;
}

void DeviceClient::start_listening() {
    std::unique_lock lock(state->thread_mutex);
    if (!state->load_event_handler()) {
        throw LogicError("Logic: You must first define a callbackHandler");
    }
    if (state->listener.joinable() && state->inherited()) {
        forget_parent_thread(*state);
    }
    if (state->listening.load()) {
        throw LogicError("Logic: Listen thread already created");
    }
    if (state->listener.joinable()) {
        // The previous run has ended (listening is false); reap its thread once it is done.
        state->run_ended.wait(lock, [&] { return !state->run_active; });
        state->listener.join();
    }
    state->stop_requested.store(false);
    state->listening.store(true);
    state->run_active = true;
    state->enter_link();  // the run's place among the descriptor's users, handed to the thread
    // The thread starts with the asynchronous signals blocked, so they go to the
    // application's own threads (Ctrl-C to Python's main thread) instead of cutting a
    // wait short as a failed poll.
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) {
        sigdelset(&blocked, fault);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    try {
        state->listener = std::thread(run_listener, state);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // No run: the client can listen again later.
        state->leave_link();
        state->run_active = false;
        state->listening.store(false);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void DeviceClient::request_stop_listening() {
    state->stop_requested.store(true);
}

void DeviceClient::stop_listening() {
    finish_run(*state, std::nullopt, FromOwnThread::Leave);
}

bool DeviceClient::stop_listening(Clock::time_point deadline) {
    return finish_run(*state, deadline, FromOwnThread::Leave);
}

bool DeviceClient::stop_would_wait() const {
    std::lock_guard lock(state->thread_mutex);
    return state->listener.joinable() && !state->inherited() &&
           state->listener.get_id() != std::this_thread::get_id();
}

}  // namespace korvel
