#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/core/disconnect_reason.hpp"
#include "korvel/protocol/frame_assembler.hpp"

namespace korvel {

class Session;

// The identification exchange with no I/O: send request(), feed what the node sends,
// and within at most four frames and the deadline the node is identified or the
// handshake has failed. Frames that follow the reply are kept for the session.
//
// Each frame read spends an attempt; one whose header is not the identification
// header is passed over. A frame over the size limit, or one that does not decode,
// fails the handshake at once. Every call that takes `now` first applies the deadline,
// so bytes given at or after it come too late. Not thread-safe.
class Handshake {
public:
    using Clock = std::chrono::steady_clock;

    enum class Status { Pending, Identified, Failed };

    explicit Handshake(Clock::time_point start);
    // Continues a stream whose first bytes are already in `received` (left over from an
    // earlier exchange or listener run): their frames are read first.
    Handshake(Clock::time_point start, FrameAssembler received);

    // The identification request frame to send first.
    const ByteBuffer& request() const;

    void receive(std::span<const std::uint8_t> bytes, Clock::time_point now);
    std::uint8_t* read_buffer();
    std::size_t read_capacity() const;
    void commit(std::size_t count, Clock::time_point now);

    // Fails the handshake once the deadline has passed.
    void tick(Clock::time_point now);
    Clock::time_point deadline() const;

    Status status() const { return state; }
    // Valid when Identified: the device-ID code and the 64-bit identifier.
    std::uint8_t device_code() const { return code; }
    std::uint64_t unique_id() const { return identifier; }
    // Valid when Failed: the failure's message ("Protocol: Device failed to send its ID", ...).
    const std::string& failure() const { return message; }
    // Valid when Failed: NoReply, or BadFrames for a frame that does not decode or is too large.
    DisconnectReason failure_reason() const { return reason; }
    // Valid when Failed: throws the failure itself, of its own type: ProtocolError for a
    // missing reply or an oversize frame; the EncodingError or ProtocolError a frame
    // failed to decode with.
    [[noreturn]] void rethrow_failure() const;

    // The session that continues the stream, with every byte received after the reply
    // (after the last frame read, when Failed). Call once, when no longer Pending.
    // `inactivity_limit` as Session takes it.
    Session into_session(Clock::time_point now, Clock::duration inactivity_limit);
    Session into_session(Clock::time_point now);

private:
    void read_frames();
    void read_reply(std::span<const std::uint8_t> frame);
    void fail_without_reply();
    void fail(std::exception_ptr failure, const char* what);

    FrameAssembler assembler;
    Clock::time_point until;
    Status state = Status::Pending;
    int frames_read = 0;
    std::uint8_t code = 0;
    std::uint64_t identifier = 0;
    std::string message;
    DisconnectReason reason = DisconnectReason::None;
    std::exception_ptr error;
};

}  // namespace korvel
