/*
 * Waits for a node to identify itself before a session starts. Bytes come in either copied through
 * receive or read straight into read_buffer and then committed. Each path first checks the
 * deadline, then feeds the frame assembler and reads every complete frame. An identification reply
 * moves the state to Identified and stops the reading, so any later bytes stay in the assembler
 * that into_session hands to the Session. A bad frame, an oversize frame, the deadline or too many
 * unrelated frames moves the state to Failed. The error is kept for rethrow_failure.
 */
#include "korvel/protocol/handshake.hpp"

#include <utility>

#include "korvel/core/disconnect_reason.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/device_agnostic_protocol.hpp"
#include "korvel/protocol/packet_envelope.hpp"
#include "korvel/protocol/session.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel {

namespace {

// Four frames without an identification reply end the handshake as NoReply.
constexpr int kAttempts = 4;
// A node that accepts the connection and never answers must not hold the caller for ever.
constexpr std::chrono::milliseconds kDeadline{5000};

// Static, so the c_str pointer passed to fail stays valid after the call returns.
const std::string& no_reply_message() {
    static const std::string message = message_of(DisconnectReason::NoReply);
    return message;
}

// Reads the identification reply's data.
const DeviceAgnosticProtocol& identification() {
    static const DeviceAgnosticProtocol protocol;
    return protocol;
}

template <class Error>
std::exception_ptr error_of(const char* what) {
    return std::make_exception_ptr(Error(what));
}

}  // namespace

Handshake::Handshake(Clock::time_point start) : until(start + kDeadline) {}

Handshake::Handshake(Clock::time_point start, FrameAssembler received)
    : assembler(std::move(received)), until(start + kDeadline) {
    // A reply already held in `received` identifies the node at once, without waiting for more
    // bytes.
    read_frames();
}

const ByteBuffer& Handshake::request() const {
    static const ByteBuffer frame = envelope::frame({wire::kDeviceIdHeader});
    return frame;
}

void Handshake::receive(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    // The deadline is checked first, so bytes that arrive late cannot rescue a handshake that has
    // already timed out.
    tick(now);
    if (state == Status::Failed) {
        return;
    }
    assembler.append(bytes);
    read_frames();
}

std::uint8_t* Handshake::read_buffer() {
    return assembler.read_buffer();
}

std::size_t Handshake::read_capacity() const {
    return assembler.read_capacity();
}

void Handshake::commit(std::size_t count, Clock::time_point now) {
    tick(now);
    if (state == Status::Failed) {
        return;
    }
    assembler.commit(count);
    read_frames();
}

void Handshake::tick(Clock::time_point now) {
    if (state == Status::Pending && now >= until) {
        fail_without_reply();
    }
}

Handshake::Clock::time_point Handshake::deadline() const {
    return until;
}

void Handshake::rethrow_failure() const {
    // Call this only after a failure. Before that, error holds no exception, and rethrowing a null
    // exception_ptr is undefined.
    std::rethrow_exception(error);
}

Session Handshake::into_session(Clock::time_point now, Clock::duration inactivity_limit) {
    // This moves the assembler out, together with any bytes that follow the reply, so the
    // handshake is spent afterwards.
    return Session(now, std::move(assembler), inactivity_limit);
}

Session Handshake::into_session(Clock::time_point now) {
    return into_session(now, Session::kDefaultInactivityLimit);
}

// Reads frames until the node is identified or the handshake fails; once identified,
// the rest stays in the assembler for the session.
void Handshake::read_frames() {
    while (state == Status::Pending) {
        // The span may point into the assembler's own storage and is valid only until the next
        // call to next.
        std::span<const std::uint8_t> frame;
        switch (assembler.next(frame)) {
            case FrameAssembler::Status::NeedMore:
                return;
            case FrameAssembler::Status::Oversize:
                fail(error_of<ProtocolError>(kFrameTooLargeMessage), kFrameTooLargeMessage);
                return;
            case FrameAssembler::Status::Frame:
                read_reply(frame);
                break;
        }
    }
}

void Handshake::read_reply(std::span<const std::uint8_t> frame) {
    ++frames_read;
    try {
        // A LibraryError from unframing, or from the nine-byte size check, fails the handshake at
        // once and keeps the error's text.
        const auto [header, data] = envelope::unframe(frame);
        if (header == wire::kDeviceIdHeader) {
            const auto [device_code, device_id] = identification().extract_device_details(data);
            code = device_code;
            identifier = device_id;
            state = Status::Identified;
            return;
        }
    } catch (const LibraryError& e) {
        fail(std::current_exception(), e.what());
        return;
    }
    // Only frames with other headers reach this point. For example, the first three wait for more,
    // and the fourth fails the handshake.
    if (frames_read == kAttempts) {
        fail_without_reply();
    }
}

void Handshake::fail_without_reply() {
    fail(error_of<ProtocolError>(no_reply_message().c_str()), no_reply_message().c_str());
    // fail sets BadFrames, so the reason is overwritten after the call.
    reason = DisconnectReason::NoReply;
}

void Handshake::fail(std::exception_ptr failure, const char* what) {
    state = Status::Failed;
    reason = DisconnectReason::BadFrames;
    error = std::move(failure);
    message = what;
}

}  // namespace korvel
