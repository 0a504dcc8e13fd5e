#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/frame_assembler.hpp"
#include "korvel/client/device_client.hpp"
#include "korvel/client/event_handler.hpp"
#include "korvel/core/device_type.hpp"
#include "korvel/net/socket_core.hpp"
#include "korvel/protocol/abstract_protocol.hpp"

namespace korvel {

// Everything a client and its listener thread share. The thread holds its own
// shared_ptr, so the state outlives a client destroyed from inside its own callback.
struct DeviceClient::State {
    State(const std::string& ip_address, std::int32_t port, DeviceClient* client)
        : socket_core(ip_address, port), owner(client) {}

    // Sends one whole frame; one sender at a time so frames never interleave on the wire.
    void send_packet(const ByteBuffer& packet);

    // Next buffered frame, without reading.
    FrameAssembler::Status take_frame(ByteBuffer& frame);
    // One read into the receive buffer (call when the socket is readable), then the
    // next frame. Throws SocketError as SocketCore::recv_into.
    FrameAssembler::Status read_frame(ByteBuffer& frame);

    std::shared_ptr<IEventHandler> load_event_handler() const;
    void store_event_handler(std::shared_ptr<IEventHandler> handler);
    std::shared_ptr<AbstractProtocol> load_protocol_handler() const;
    void store_protocol_handler(std::shared_ptr<AbstractProtocol> handler);

    SocketCore socket_core;
    DeviceClient* const owner;  // what the handler is told; valid until stop_requested

    std::mutex send_mutex;

    // The receive buffer between runs of the listener: the handshake reads into it, and
    // a run takes it over while it lasts.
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

    std::mutex thread_mutex;  // guards `listener`; never held while a handler runs
    std::thread listener;
};

// Body of the listener thread.
void run_listener(std::shared_ptr<DeviceClient::State> state);

}  // namespace korvel
