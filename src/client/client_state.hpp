#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "korvel/protocol/frame_assembler.hpp"
#include "korvel/client/device_client.hpp"
#include "korvel/client/event_handler.hpp"
#include "korvel/core/device_type.hpp"
#include "korvel/net/socket_core.hpp"
#include "korvel/protocol/abstract_protocol.hpp"
#include "client/wake_signal.hpp"

namespace korvel {

// Everything a client and its listener thread share. The thread holds its own
// shared_ptr, so the state outlives a client destroyed from inside its own callback.
struct DeviceClient::State {
    State(const std::string& ip_address, std::int32_t port, DeviceClient* client)
        : socket_core(ip_address, port), owner(client), on_interrupt([this] { run_interrupt_check(); }) {}

    // Sends one whole frame; one sender at a time so frames never interleave on the wire.
    // The listener passes no interrupt check: it blocks signals.
    void send_packet(const ByteBuffer& packet, const InterruptCheck& interrupted = {});

    // Every call and every listener run that uses the descriptor counts itself in, so that
    // it is closed only once none does: a number given back could be reused at once.
    void enter_link();
    void leave_link();  // closes the descriptor if disconnect() asked for it and this was the last
    // Shuts the connection down (only closes, in a forked process) and has the descriptor
    // closed as soon as nothing uses it.
    void disconnect();
    // True in a process other than the one that connected the client (a fork child): the
    // connection and the listener thread belong to that other process.
    bool inherited() const;

    // Asks the listener to end: no handler call starts from here on, and a waiting
    // listener wakes at once. Never throws.
    void ask_stop();

    std::shared_ptr<IEventHandler> load_event_handler() const;
    void store_event_handler(std::shared_ptr<IEventHandler> handler);
    std::shared_ptr<AbstractProtocol> load_protocol_handler() const;
    void store_protocol_handler(std::shared_ptr<AbstractProtocol> handler);

    // Runs the application's interrupt check, taken under its lock and called outside it.
    void run_interrupt_check() const;
    void store_interrupt_check(InterruptCheck check);

    SocketCore socket_core;
    DeviceClient* const owner;  // what the handler is told; valid until stop_requested

    // What connect() and send_packet() hand to the transport: reads the current check
    // only when a signal has come, so a call costs nothing for it otherwise.
    const InterruptCheck on_interrupt;
    mutable std::mutex interrupt_mutex;  // guards `interrupt_check`; never held while it runs
    InterruptCheck interrupt_check;

    std::mutex send_mutex;

    // The receive buffer between runs of the listener: what came after the identification
    // reply, or what a stopped run left unread. A run takes it over while it lasts.
    std::mutex recv_mutex;  // guards `assembler`
    FrameAssembler assembler;

    mutable std::mutex handlers_mutex;  // guards the two handler pointers
    std::shared_ptr<AbstractProtocol> protocol_handler;
    std::shared_ptr<IEventHandler> event_handler;
    // Raised (under handlers_mutex) by every assignment, so the listener can keep its own
    // reference and take it again only when it changes, instead of locking for each packet.
    std::atomic<std::uint64_t> event_handler_version{0};

    std::atomic<DeviceType> device_type{DeviceType::UNKNOWN};
    std::atomic<std::uint64_t> unique_id{0};
    std::atomic<bool> initialized{false};
    std::atomic<bool> listening{false};
    std::atomic<bool> stop_requested{false};
    std::atomic<pid_t> link_pid{::getpid()};  // the process that connected (or made) the client

    // Lock order: thread_mutex before link_mutex or handlers_mutex; interrupt_mutex,
    // send_mutex and recv_mutex are taken alone (send_mutex nests inside a LinkUse, which
    // takes link_mutex only briefly, never around it). None is held while a handler runs.
    std::mutex link_mutex;  // guards `link_users` and `close_when_unused`
    int link_users = 0;
    bool close_when_unused = false;

    std::mutex thread_mutex;  // guards `listener`, `run_active` and `wake`
    std::condition_variable run_ended;
    std::thread listener;
    bool run_active = false;  // set by start_listening, cleared as the run's last step
    // The run's wake-up descriptor: made by start_listening, closed as the run's last step,
    // so a client that does not listen holds no descriptor for it.
    std::unique_ptr<WakeSignal> wake;
};

// Holds a place among the descriptor's users for its lifetime.
class LinkUse {
public:
    explicit LinkUse(DeviceClient::State& shared) : state(shared) { state.enter_link(); }
    ~LinkUse() { state.leave_link(); }
    LinkUse(const LinkUse&) = delete;
    LinkUse& operator=(const LinkUse&) = delete;

private:
    DeviceClient::State& state;
};

}  // namespace korvel
