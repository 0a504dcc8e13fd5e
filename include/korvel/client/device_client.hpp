#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "korvel/client/event_handler.hpp"
#include "korvel/core/byte_buffer.hpp"
#include "korvel/core/device_type.hpp"
#include "korvel/net/interrupt_check.hpp"
#include "korvel/protocol/abstract_protocol.hpp"

namespace korvel {

// The application's handle on one node: connection, identification handshake,
// sending, and one listener thread that reports through an IEventHandler.
// Destroying a client is always safe, also from inside one of its own callbacks.
class DeviceClient {
public:
    // Throws SocketError for an unusable address or port.
    DeviceClient(const std::string& ip_address, std::int32_t port);
    ~DeviceClient();

    DeviceClient(const DeviceClient&) = delete;
    DeviceClient& operator=(const DeviceClient&) = delete;

    // TCP connect, then the identification handshake: at most 5000 ms in all. Throws
    // SocketError, ProtocolError or EncodingError, or what the interrupt check throws.
    void connect();

    // Shuts the connection down; a running listener ends at once with on_fatal 101. The
    // descriptor goes back as soon as nothing can use it: at once when no listener runs,
    // else when the run ends. A process that inherited the client through fork only
    // closes its descriptor, leaving the connection to the process that made it.
    void disconnect();

    // Sends one complete frame. Throws SocketError, or what the interrupt check throws
    // (part of the frame may have gone out by then).
    void send_packet(const ByteBuffer& packet);

    // Runs when a signal interrupts connect() or send_packet() while they block (see
    // InterruptCheck); none by default. Within send_packet() it runs under the client's
    // send lock, so it must not send on this client. The listener blocks signals and
    // never runs it.
    void set_interrupt_check(InterruptCheck check);

    // Throw LogicError before identification (or after the listener has ended).
    std::shared_ptr<AbstractProtocol> get_protocol_handler() const;
    DeviceType get_device_type() const;

    std::uint64_t get_unique_id() const;

    // Replaces the event handler; safe while the listener runs.
    void assign_receive_handler(std::shared_ptr<IEventHandler> handler);
    // The installed event handler (may be empty).
    std::shared_ptr<IEventHandler> get_receive_handler() const;

    // Starts the listener thread. Throws LogicError without a handler or while one runs,
    // and std::system_error when the thread cannot be made (the client can listen later).
    void start_listening();

    // Stops the listener and waits for its thread; no handler call starts after this
    // returns. From the listener thread itself it only asks the loop to end. In a process
    // that inherited the client through fork there is no thread to wait for.
    void stop_listening();

    // As stop_listening(), waiting until `deadline` at most. A thread still running then
    // (a handler blocked for good) is let go: it ends by itself and is never waited for
    // again. True when nothing is left running.
    bool stop_listening(std::chrono::steady_clock::time_point deadline);

    // True when stop_listening() would wait for a thread (so a caller holding a lock that
    // thread may need can let go of it first).
    bool stop_would_wait() const;

    // Asks the listener to end without waiting for it (stop_listening() then waits);
    // lets a caller wind many listeners down at once. Never throws.
    void request_stop_listening();

    bool is_listening() const;
    bool is_initialized() const;

    // The steps of connect(); not for applications.
    void perform_device_initialization();
    bool assign_device_protocol(std::uint8_t code);

    struct State;  // shared with the listener thread so it outlives the client if it must

private:
    // The handshake, within 5000 ms of `started`.
    void identify(std::chrono::steady_clock::time_point started);

    std::shared_ptr<State> state;
};

}  // namespace korvel
