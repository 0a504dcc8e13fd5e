#include "korvel/client/device_client.hpp"

#include <chrono>
#include <iostream>
#include <utility>

#include "client/client_state.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/device_agnostic_protocol.hpp"
#include "korvel/protocol/node_header.hpp"
#include "korvel/protocol/strainor_protocol.hpp"
#include "korvel/protocol/vessira_protocol.hpp"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdentificationAttempts = 4;
// Bounds the TCP connect and the handshake together: a node whose accept queue is full,
// or that accepts and never answers, must not hold connect() for ever.
constexpr std::chrono::milliseconds kConnectDeadline{5000};

// Milliseconds from now to `deadline`, rounded up, never negative.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

using wire::kVessiraCode;
using wire::kStrainorCode;

}  // namespace

void DeviceClient::State::send_packet(const ByteBuffer& packet, const InterruptCheck& interrupted) {
    ssize_t sent = 0;
    {
        const LinkUse use(*this);
        std::lock_guard lock(send_mutex);
        sent = socket_core.send_data(packet, interrupted);
    }
    if (sent == -1) {
        throw SocketError("Socket: Error occured when sending packet.");
    }
    if (sent != static_cast<ssize_t>(packet.size())) {
        throw SocketError("Socket: Failed to send all bytes when sending packet.");
    }
}

void DeviceClient::State::enter_link() {
    std::lock_guard lock(link_mutex);
    ++link_users;
}

void DeviceClient::State::leave_link() {
    std::lock_guard lock(link_mutex);
    if (--link_users == 0 && close_when_unused) {
        close_when_unused = false;
        socket_core.close_descriptor();
    }
}

void DeviceClient::State::disconnect() {
    std::lock_guard lock(link_mutex);
    if (!inherited()) {
        socket_core.disconnect();  // wakes a user blocked in a wait, read or send
    }
    if (link_users == 0) {
        socket_core.close_descriptor();
    } else {
        close_when_unused = true;
    }
}

bool DeviceClient::State::inherited() const {
    return ::getpid() != link_pid.load();
}

FrameAssembler::Status DeviceClient::State::take_frame(ByteBuffer& frame) {
    std::lock_guard lock(recv_mutex);
    return assembler.next(frame);
}

FrameAssembler::Status DeviceClient::State::read_frame(ByteBuffer& frame) {
    std::lock_guard lock(recv_mutex);
    // Another reader may have filled the buffer since this one last looked.
    const auto status = assembler.next(frame);
    if (status != FrameAssembler::Status::NeedMore) {
        return status;
    }
    return assembler.read_from(socket_core, frame);
}

void DeviceClient::State::run_interrupt_check() const {
    InterruptCheck check;
    {
        std::lock_guard lock(interrupt_mutex);
        check = interrupt_check;
    }
    if (check) {
        check();
    }
}

void DeviceClient::State::store_interrupt_check(InterruptCheck check) {
    std::lock_guard lock(interrupt_mutex);
    interrupt_check.swap(check);
}

std::shared_ptr<IEventHandler> DeviceClient::State::load_event_handler() const {
    std::lock_guard lock(handlers_mutex);
    return event_handler;
}

void DeviceClient::State::store_event_handler(std::shared_ptr<IEventHandler> handler) {
    {
        std::lock_guard lock(handlers_mutex);
        event_handler.swap(handler);
        event_handler_version.fetch_add(1, std::memory_order_release);
    }
    // The previous handler goes here, outside the lock, unless the listener is delivering
    // a burst through it; then the listener lets it go at its next packet or wait.
}

std::shared_ptr<AbstractProtocol> DeviceClient::State::load_protocol_handler() const {
    std::lock_guard lock(handlers_mutex);
    return protocol_handler;
}

void DeviceClient::State::store_protocol_handler(std::shared_ptr<AbstractProtocol> handler) {
    {
        std::lock_guard lock(handlers_mutex);
        protocol_handler.swap(handler);
    }
    // The previous handler, if this was its last owner, is released outside the lock.
}

DeviceClient::DeviceClient(const std::string& ip_address, std::int32_t port)
    : state(std::make_shared<State>(ip_address, port, this)) {}

DeviceClient::~DeviceClient() {
    // No handler call starts from here on; the shut-down connection wakes a listener
    // blocked in a wait, read or send.
    request_stop_listening();
    state->disconnect();
    finish_run(*state, std::nullopt, FromOwnThread::Detach);
    state->store_event_handler(nullptr);
    state->store_protocol_handler(nullptr);
}

void DeviceClient::connect() {
    const LinkUse use(*state);
    const auto deadline = Clock::now() + kConnectDeadline;
    if (state->socket_core.connect_device(ms_until(deadline), state->on_interrupt) != 0) {
        throw SocketError("Socket: Failed to connect to device");
    }
    state->link_pid.store(::getpid());
    identify(deadline);
}

void DeviceClient::disconnect() {
    state->disconnect();
}

void DeviceClient::send_packet(const ByteBuffer& packet) {
    state->send_packet(packet, state->on_interrupt);
}

void DeviceClient::set_interrupt_check(InterruptCheck check) {
    state->store_interrupt_check(std::move(check));
}

std::shared_ptr<AbstractProtocol> DeviceClient::get_protocol_handler() const {
    if (!state->initialized.load()) {
        throw LogicError("Logic: Device has not been initialized");
    }
    return state->load_protocol_handler();
}

DeviceType DeviceClient::get_device_type() const {
    if (!state->initialized.load()) {
        throw LogicError("Logic: Device has not been initialized");
    }
    return state->device_type.load();
}

std::uint64_t DeviceClient::get_unique_id() const {
    return state->unique_id.load();
}

void DeviceClient::assign_receive_handler(std::shared_ptr<IEventHandler> handler) {
    state->store_event_handler(std::move(handler));
}

std::shared_ptr<IEventHandler> DeviceClient::get_receive_handler() const {
    return state->load_event_handler();
}

bool DeviceClient::is_listening() const {
    return state->listening.load();
}

bool DeviceClient::is_initialized() const {
    return state->initialized.load();
}

void DeviceClient::perform_device_initialization() {
    identify(Clock::now() + kConnectDeadline);
}

void DeviceClient::identify(Clock::time_point deadline) {
    using Status = FrameAssembler::Status;

    const DeviceAgnosticProtocol agnostic;
    state->send_packet(agnostic.create_device_id_request(), state->on_interrupt);

    ByteBuffer frame;
    for (int attempt = 0; attempt < kIdentificationAttempts;) {
        Status status = state->take_frame(frame);
        if (status == Status::NeedMore) {
            const int left = ms_until(deadline);
            if (left == 0 || !state->socket_core.wait_for_data(left, state->on_interrupt)) {
                throw ProtocolError("Protocol: Device failed to send its ID");
            }
            status = state->read_frame(frame);
            if (status == Status::NeedMore) {
                continue;
            }
        }
        if (status == Status::Oversize) {
            throw ProtocolError("Protocol: Frame exceeds the maximum size.");
        }
        ++attempt;
        auto [header, data] = agnostic.deconstruct_packet(frame);
        if (header != kDeviceIdHeader) {
            continue;  // not the reply; counts as a spent attempt
        }
        const auto [code, identifier] = agnostic.extract_device_details(data);
        if (!assign_device_protocol(code)) {
            state->device_type.store(DeviceType::UNKNOWN);
            std::cerr << "WARNING: Device type not recognised. Type \"UNKNOWN\" assigned.\n" << std::flush;
        }
        state->unique_id.store(identifier);
        state->initialized.store(true);
        return;
    }
    throw ProtocolError("Protocol: Device failed to send its ID");
}

bool DeviceClient::assign_device_protocol(std::uint8_t code) {
    switch (code) {
        case kVessiraCode:
            state->device_type.store(DeviceType::VESSIRA);
            state->store_protocol_handler(std::make_shared<VessiraProtocol>());
            return true;
        case kStrainorCode:
            state->device_type.store(DeviceType::STRAINOR);
            state->store_protocol_handler(std::make_shared<StrainorProtocol>());
            return true;
        default:
            return false;
    }
}

}  // namespace korvel
