#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "korvel/core/byte_buffer.hpp"

namespace korvel {

class Session;

// The identification exchange with no I/O: send request(), feed what the node sends,
// and within at most four frames and the deadline the node is identified or the
// handshake has failed. Frames that follow the reply are kept for the session.
class Handshake {
public:
    using Clock = std::chrono::steady_clock;

    enum class Status { Pending, Identified, Failed };

    explicit Handshake(Clock::time_point start);

    // The identification request frame to send first.
    const ByteBuffer& request() const;

    void receive(std::span<const std::uint8_t> bytes, Clock::time_point now);
    std::uint8_t* read_buffer();
    std::size_t read_capacity() const;
    void commit(std::size_t count, Clock::time_point now);

    // Fails the handshake once the deadline has passed.
    void tick(Clock::time_point now);
    Clock::time_point deadline() const;

    Status status() const;
    // Valid when Identified: the device-ID code and the 64-bit identifier.
    std::uint8_t device_code() const;
    std::uint64_t unique_id() const;
    // Valid when Failed: the failure's message ("Protocol: Device failed to send its ID", ...).
    const std::string& failure() const;

    // The session that continues the stream, with every byte received after the reply.
    Session into_session(Clock::time_point now);
};

}  // namespace korvel
