#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "frames.hpp"
#include "korvel/core/byte_buffer.hpp"
#include "korvel/protocol/frame_assembler.hpp"
#include "options.hpp"
#include "core/unique_fd.hpp"

namespace korvel::sim {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux

// What one connection received and sent.
struct Counters {
    std::uint64_t frames_in = 0;
    std::uint64_t id_requests = 0;
    std::uint64_t rejections = 0;
    std::uint64_t other_frames = 0;
    std::uint64_t bad_frames = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t data_sent = 0;
    std::uint64_t bytes_out = 0;

    Counters& operator+=(const Counters& o);
};

// One accepted connection on a non-blocking socket. The server calls on_readable
// and advance when epoll or the timer says so; the connection never blocks.
class Connection {
public:
    Connection(std::uint64_t id, UniqueFd fd, const Options& options, const FrameFactory& frames,
               Clock::time_point now);

    // Reads what has arrived and answers it. `scratch` is a reusable read buffer.
    void on_readable(Clock::time_point now, ByteBuffer& scratch);

    // Does whatever is due by `now`: identification replies, data, delayed pieces, writes.
    void advance(Clock::time_point now);

    // The socket took less than we had: watch for EPOLLOUT.
    bool wants_write() const { return write_blocked && !output.empty(); }
    // When advance() next has something to do on its own.
    std::optional<Clock::time_point> next_wake() const;

    bool finished() const { return done; }
    // Ends the connection now (the server is stopping).
    void finish(std::string why);

    std::uint64_t get_id() const { return id; }
    int get_fd() const { return fd.get(); }
    const Counters& get_counters() const { return counters; }
    const std::string& get_end_reason() const { return reason; }

private:
    struct Chunk {
        ByteBuffer bytes;
        std::size_t offset = 0;
        std::chrono::microseconds gap{0};  // pause after the previous chunk
        Clock::time_point not_before{};
    };

    void handle_bytes(const std::uint8_t* data, std::size_t size);
    void handle_frame(const ByteBuffer& frame);
    void answer_identification(Clock::time_point now);
    void produce(Clock::time_point now);
    bool flush(Clock::time_point now);  // false when the connection failed
    void read_leftovers();
    void queue_frames(ByteBuffer frames);
    void queue_data_packets(std::uint64_t how_many);
    void end_after_data();
    std::uint64_t data_target() const;
    std::optional<Clock::time_point> next_production() const;
    Clock::time_point due_time(std::uint64_t index) const;  // of data packet `index`, from 0

    std::uint64_t id;
    UniqueFd fd;
    const Options& options;
    const FrameFactory& frames;

    Counters counters;
    FrameAssembler assembler;  // splits what the peer sends; holds little for a quiet peer
    ByteBuffer frame;

    std::deque<Clock::time_point> id_replies_due;
    bool identified_once = false;
    bool streaming = false;
    Clock::time_point stream_start{};

    std::deque<Chunk> output;
    std::size_t pending_bytes = 0;
    bool write_blocked = false;
    bool flood_more = false;  // stopped flooding to let others run, not because the socket is full

    bool half_closed = false;
    bool done = false;
    std::string reason;
};

}  // namespace korvel::sim
