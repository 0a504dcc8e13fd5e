#include "client/listen_loop.hpp"

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "client/client_state.hpp"
#include "core/ms_until.hpp"
#include "core/async_failure.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/session.hpp"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

enum class LoopEnd { Stopped, Ended };

// The handler a run calls, with the batch open on it. The handler is taken again only
// when the client's has changed, so a packet costs no lock, and the handler may be
// replaced, or the client destroyed, from inside a call. It is let go whenever the batch
// ends (before every wait), so between reads the client holds the only reference.
class HandlerCalls {
public:
    explicit HandlerCalls(DeviceClient::State& shared) : state(shared) {}
    ~HandlerCalls() { close(); }

    HandlerCalls(const HandlerCalls&) = delete;
    HandlerCalls& operator=(const HandlerCalls&) = delete;

    // The handler to call next (null when none is installed), its batch begun unless a
    // stop has been asked for: the caller checks for one after this, since begin_batch
    // may wait (for the interpreter lock) while a stop comes. Throws what begin_batch throws.
    IEventHandler* target() {
        const std::uint64_t version = state.event_handler_version.load(std::memory_order_acquire);
        if (!loaded || version != held_version) {
            close();
            handler = state.load_event_handler();
            held_version = version;
            loaded = true;
        }
        if (handler && !open && !state.stop_requested.load()) {
            handler->begin_batch(state.owner);
            open = true;
        }
        return handler.get();
    }

    // Ends the batch, if one is open, and lets the handler go.
    void close() {
        if (open) {
            open = false;
            handler->end_batch(state.owner);
        }
        handler.reset();
        loaded = false;
    }

private:
    DeviceClient::State& state;
    std::shared_ptr<IEventHandler> handler;
    std::uint64_t held_version = 0;
    bool loaded = false;
    bool open = false;
};

// One run of the listener: wait, read into the session, hand the session's events to the
// handler. The counting rules (failures, inactivity) are the session's.
class ListenLoop {
public:
    // The run takes the client's receive buffer (with any frames that came with the
    // identification reply) for its own, so no packet costs a lock, and hands what is left
    // unread back at the end, for the next run.
    ListenLoop(DeviceClient::State& shared, const WakeSignal& wake_signal)
        : state(shared), wake(wake_signal), session(Clock::now(), take_received(shared)), calls(shared) {}

    ~ListenLoop() {
        std::lock_guard lock(state.recv_mutex);
        state.assembler = session.take_unread();
    }

    ListenLoop(const ListenLoop&) = delete;
    ListenLoop& operator=(const ListenLoop&) = delete;

    LoopEnd run() {
        try {
            for (;;) {
                if (const auto end = dispatch()) {
                    return *end;
                }
                if (!wait_and_read()) {
                    return LoopEnd::Stopped;
                }
            }
        } catch (abi::__forced_unwind&) {
            throw;  // a thread being cancelled must unwind all the way
        } catch (...) {
            // A handler that throws while a failure is being reported (or anything that
            // is not a standard exception) ends the loop; it never reaches the thread.
            return LoopEnd::Ended;
        }
    }

private:
    static FrameAssembler take_received(DeviceClient::State& shared) {
        std::lock_guard lock(shared.recv_mutex);
        return std::exchange(shared.assembler, FrameAssembler());
    }

    // Hands every event the session holds to the handler, in order, in one batch.
    std::optional<LoopEnd> dispatch() {
        struct EndBatch {
            HandlerCalls& calls;
            ~EndBatch() { calls.close(); }
        } end_batch{calls};
        Session::Event event;
        for (;;) {
            // Checked before taking an event, so a stopped run leaves the rest unread.
            if (state.stop_requested.load()) {
                return LoopEnd::Stopped;
            }
            if (!session.next(event)) {
                break;
            }
            if (const auto end = std::visit([this](auto& e) { return handle(e); }, event)) {
                return end;
            }
        }
        return std::nullopt;
    }

    std::optional<LoopEnd> handle(const Session::Packet& packet) {
        try {
            IEventHandler* target = calls.target();
            if (state.stop_requested.load()) {
                return LoopEnd::Stopped;
            }
            if (target != nullptr) {
                target->on_data(state.owner, packet.header, packet.data);
            }
        } catch (const LibraryError& e) {
            session.packet_failed(e.what());  // its warning or end comes next
        } catch (const std::exception& e) {
            const AsyncFailure failure = unexpected_failure(e.what());
            return report(failure.code, failure.message);
        }
        return std::nullopt;
    }

    std::optional<LoopEnd> handle(const Session::Warning& warning) {
        IEventHandler* target = calls.target();
        if (state.stop_requested.load()) {
            return LoopEnd::Stopped;
        }
        if (target != nullptr) {
            target->on_warning(state.owner, warning.code, warning.message);
        }
        // A send may block (a node that stopped reading): no batch, and so no interpreter
        // lock, is held across it.
        calls.close();
        try {
            state.send_packet(warning.rejection);
        } catch (const SocketError& e) {
            session.link_failed(e.what());
        }
        return std::nullopt;
    }

    std::optional<LoopEnd> handle(const Session::End& end) { return report(end.code, end.message); }

    // The run's last call. A failure that comes from a stop in progress (the destructor
    // shuts the socket down) is no failure: nothing is reported and the flags stay.
    LoopEnd report(std::int32_t code, const std::string& message) {
        IEventHandler* target = calls.target();
        if (state.stop_requested.load()) {
            return LoopEnd::Stopped;
        }
        if (target != nullptr) {
            target->on_fatal(state.owner, code, message);
        }
        return LoopEnd::Ended;
    }

    // Waits for data, the session's deadline or a stop, and reads what came into the
    // session (a link failure goes there too). False when a stop has been asked for.
    bool wait_and_read() {
        for (;;) {
            if (state.stop_requested.load()) {
                return false;
            }
            try {
                switch (state.socket_core.wait_for_data_or_wake(ms_until(session.deadline()), wake.descriptor())) {
                    case SocketCore::Wait::Data: {
                        const std::size_t count =
                            state.socket_core.recv_into(session.read_buffer(), session.read_capacity());
                        session.commit(count, Clock::now());
                        return true;
                    }
                    case SocketCore::Wait::Timeout:
                        session.tick(Clock::now());
                        return true;
                    case SocketCore::Wait::Woken:
                        // A stop (checked above), or a signal left over from an earlier one.
                        wake.clear();
                        break;
                }
            } catch (const SocketError& e) {
                session.link_failed(e.what());
                return true;
            }
        }
    }

    DeviceClient::State& state;
    const WakeSignal& wake;  // the run's own: closed only after the loop has returned
    Session session;
    HandlerCalls calls;
};

}  // namespace

void run_listener(std::shared_ptr<DeviceClient::State> state, const WakeSignal* wake) {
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
                state.wake.reset();  // nothing polls it any more
            }
            state.run_ended.notify_all();
        }
    } finish{*state};
    // Every handler reference the loop took is gone once it returns, so whoever joins this
    // thread while holding a lock the handler's destructor needs cannot deadlock.
    finish.failed = ListenLoop(*state, *wake).run() == LoopEnd::Ended;
}

}  // namespace korvel
