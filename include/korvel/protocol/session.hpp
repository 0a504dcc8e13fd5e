#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/core/disconnect_reason.hpp"
#include "korvel/protocol/frame_assembler.hpp"

namespace korvel {

// The rules of one node's data stream after identification, with no I/O: bytes and the
// time go in, events come out in order. The same object serves a listener thread, an
// event loop and tests fed from byte scripts.
//
// Rules: frames are split at 0x00 (empty frames skipped); each frame is checked and
// split by the packet envelope. A bad frame is a failure: a Warning (code 200) carrying
// the rejection frame to send, except the tenth failure since the last delivered
// packet, which ends the run (code 200). A frame that grows past the frame cap is a
// failure, and so is every further cap's worth of bytes discarded before the next
// delimiter. No delivered packet for the inactivity limit (60 s unless given; 5 s more
// from the start, before the first one) ends the run (code 100), whatever bytes trickle
// in.
//
// Frames are decoded as next() is called, so a packet the consumer refuses
// (packet_failed) counts before the frames after it. A packet counts as delivered once
// the consumer makes any other call. Every call that takes `now` first applies the
// time rule, so bytes given at or after the deadline come too late. Not thread-safe.
class Session {
public:
    using Clock = std::chrono::steady_clock;

    struct Packet {
        std::uint8_t header;
        ByteBuffer data;
    };
    struct Warning {
        std::int32_t code;
        std::string message;
        ByteBuffer rejection;  // the frame to send back to the node
    };
    struct End {
        std::int32_t code;
        std::string message;
        DisconnectReason reason;  // Silent, BadFrames, or what link_failed() was given
    };
    using Event = std::variant<Packet, Warning, End>;

    // The listener's limit; the fleet's is an option.
    static constexpr std::chrono::seconds kDefaultInactivityLimit{60};

    explicit Session(Clock::time_point start);
    // Continues a stream whose first bytes are already in `received` (the handshake's
    // leftovers): their frames come out of next() first. `inactivity_limit` must be
    // positive.
    Session(Clock::time_point start, FrameAssembler received,
            Clock::duration inactivity_limit = kDefaultInactivityLimit);

    // Bytes received from the node, in order.
    void receive(std::span<const std::uint8_t> bytes, Clock::time_point now);

    // Zero-copy form of receive(): read into read_buffer() (at most read_capacity()
    // bytes), then commit() the count. Drain next() first: read_capacity() is then a
    // whole read (64 KiB); while frames wait it may be less, even 0.
    std::uint8_t* read_buffer();
    std::size_t read_capacity() const;
    void commit(std::size_t count, Clock::time_point now);

    // The consumer refused the packet next() just gave: it counts as a failure, like a
    // bad frame, and not as a delivered packet.
    void packet_failed(const std::string& message);

    // The link failed (read, send or wait error): ends the run with code 101, and
    // `reason` for the fleet to tell.
    void link_failed(const std::string& message, DisconnectReason reason = DisconnectReason::ReadFailed);

    // Time has passed: ends the run with code 100 once the inactivity limit is reached.
    void tick(Clock::time_point now);

    // The consumer holds the stream back from `now` (it reads nothing, say because its
    // queue is full) until release(): that time is not the node's silence, so the
    // inactivity limit neither runs nor ends the run meanwhile. Silence before and after
    // still adds up. Either call is ignored when the stream is already in that state.
    void hold(Clock::time_point now);
    void release(Clock::time_point now);
    bool held() const { return held_since.has_value(); }

    // The latest time at which tick() must be called (once next() has returned false);
    // none (time_point::max()) while held.
    Clock::time_point deadline() const;

    // Takes the next event; false when none waits.
    bool next(Event& event);

    // The bytes received and not yet split off as frames, for a later session on the same
    // stream (a listener's next run). This session holds none afterwards.
    FrameAssembler take_unread();

    // An End has been produced; nothing follows it.
    bool ended() const { return finished; }

private:
    void settle();
    void fail(const std::string& message);
    void end(std::int32_t code, const std::string& message, DisconnectReason reason);

    FrameAssembler assembler;
    std::deque<Event> pending;  // warnings and the end, ahead of any further frame
    Clock::duration limit;      // of inactivity
    Clock::time_point start;
    Clock::time_point latest;       // the time of the latest call
    Clock::time_point last_packet;  // valid once any_delivered
    bool any_delivered = false;
    bool unconfirmed = false;  // next() gave a packet; it is delivered unless refused
    bool finished = false;
    unsigned failures = 0;                        // since the last delivered packet
    std::optional<Clock::time_point> held_since;  // set while the consumer holds the stream back
};

}  // namespace korvel
