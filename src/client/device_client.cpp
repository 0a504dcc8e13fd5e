#include "korvel/client/device_client.hpp"

#include <chrono>
#include <iostream>
#include <utility>

#include "client/client_state.hpp"
#include "client/listener_thread.hpp"
#include "core/ms_until.hpp"
#include "korvel/core/disconnect_reason.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/handshake.hpp"
#include "korvel/protocol/models.hpp"
#include "korvel/protocol/session.hpp"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the TCP connect and the handshake together: a node whose accept queue is full,
// or that accepts and never answers, must not hold connect() for ever.
constexpr std::chrono::milliseconds kConnectDeadline{5000};

// The receive buffer, for a handshake to read first.
FrameAssembler take_received(DeviceClient::State& state) {
    std::lock_guard lock(state.recv_mutex);
    return std::exchange(state.assembler, FrameAssembler());
}

}  // namespace

void DeviceClient::State::send_packet(const ByteBuffer& packet, const InterruptCheck& interrupted) {
    ssize_t sent = 0;
    {
        const LinkUse use(*this);
        std::lock_guard lock(send_mutex);
        sent = socket_core.send_data(packet, interrupted);
    }
    if (sent == -1) {
        throw SocketError(message_of(DisconnectReason::SendFailed));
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
    state->ask_stop();
    state->disconnect();
    finish_run(*state, std::nullopt, FromOwnThread::Detach);
    state->store_event_handler(nullptr);
    state->store_protocol_handler(nullptr);
}

void DeviceClient::connect() {
    const LinkUse use(*state);
    const auto started = Clock::now();
    if (state->socket_core.connect_device(ms_until(started + kConnectDeadline), state->on_interrupt) != 0) {
        throw SocketError(message_of(DisconnectReason::ConnectFailed));
    }
    state->link_pid.store(::getpid());
    identify(started);  // the handshake's 5000 ms run from the start of connect() too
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
    identify(Clock::now());
}

void DeviceClient::identify(Clock::time_point started) {
    Handshake handshake(started, take_received(*state));
    // Whatever the node sent after the frames the handshake read (the first packets, or
    // the frames after a failed exchange) waits for the listener, however this ends.
    struct KeepUnread {
        State& state;
        Handshake& handshake;
        ~KeepUnread() {
            FrameAssembler unread = handshake.into_session(Clock::now()).take_unread();
            std::lock_guard lock(state.recv_mutex);
            state.assembler = std::move(unread);
        }
    } keep{*state, handshake};

    state->send_packet(handshake.request(), state->on_interrupt);
    while (handshake.status() == Handshake::Status::Pending) {
        if (state->socket_core.wait_for_data(ms_until(handshake.deadline()), state->on_interrupt)) {
            const std::size_t count = state->socket_core.recv_into(handshake.read_buffer(), handshake.read_capacity());
            handshake.commit(count, Clock::now());
        } else {
            handshake.tick(Clock::now());
        }
    }
    if (handshake.status() == Handshake::Status::Failed) {
        handshake.rethrow_failure();
    }
    if (!assign_device_protocol(handshake.device_code())) {
        state->device_type.store(DeviceType::UNKNOWN);
        std::cerr << "WARNING: Device type not recognised. Type \"UNKNOWN\" assigned.\n" << std::flush;
    }
    state->unique_id.store(handshake.unique_id());
    state->initialized.store(true);
}

bool DeviceClient::assign_device_protocol(std::uint8_t code) {
    const NodeModel* model = find_model(code);
    if (model == nullptr) {
        return false;
    }
    state->device_type.store(model->device_type);
    state->store_protocol_handler(model->make_protocol());
    return true;
}

}  // namespace korvel
