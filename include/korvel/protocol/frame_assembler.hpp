#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel {

// The receive side of one connection: bytes read from the TCP stream go in, frames
// split at each 0x00 delimiter come out in arrival order. A frame that grows past
// kMaxFrameSize is dropped up to its next delimiter, so a peer can never make it hold
// more than that; it is reported once, and once more for every further kMaxFrameSize
// bytes dropped, so a stream that never ends its frame keeps being reported. Not
// thread-safe.
class FrameAssembler {
public:
    // Largest frame accepted, delimiter not counted.
    static constexpr std::size_t kMaxFrameSize = wire::kMaxFrameSize;
    // One read takes up to this much; large reads keep the system-call count down.
    static constexpr std::size_t kReadSize = 65536;

    enum class Status {
        Frame,     // `frame` holds the next frame, delimiter included
        Oversize,  // a frame went past kMaxFrameSize, or another kMaxFrameSize of it was dropped
        NeedMore,  // every byte read so far is used up: read again
    };

    // Takes the next frame from what has been read. Lone delimiters (empty frames)
    // are skipped. `frame` is overwritten only when the result is Frame.
    Status next(ByteBuffer& frame);
    // The same, without copying: `frame` views the assembler's own buffers and is valid
    // until the next call on the assembler.
    Status next(std::span<const std::uint8_t>& frame);

    // Where the next read goes and how much it may take (the whole kReadSize once
    // next() has returned NeedMore; less while frames wait), then commit() the count.
    std::uint8_t* read_buffer();
    std::size_t read_capacity() const;
    void commit(std::size_t count);

    // Copies bytes in; what does not fit waits in a backlog that next() works through.
    // For callers that have the bytes already (in a read buffer shared by many
    // connections, say); the buffer kept grows only as large as the bytes given.
    void append(std::span<const std::uint8_t> bytes);

    // One read from `source` (anything with recv_into(std::uint8_t*, std::size_t) ->
    // std::size_t, such as SocketCore) into read_buffer(), then the next frame. Call
    // only after next() returned NeedMore. Throws what source.recv_into throws.
    template <class Source>
    Status read_from(Source& source, ByteBuffer& frame) {
        std::uint8_t* into = read_buffer();
        commit(source.recv_into(into, read_capacity()));
        return next(frame);
    }

    // Bytes of an unfinished frame kept for the next read.
    std::size_t pending_frame_bytes() const { return partial_handed_out ? 0 : partial.size(); }

private:
    static constexpr std::size_t kSmallestBuffer = 256;

    Status find(const std::uint8_t*& piece, std::size_t& piece_size);
    void make_room(std::size_t wanted);
    bool refill_from_backlog();

    std::unique_ptr<std::uint8_t[]> chunk;  // allocated on the first read or append
    std::size_t chunk_size = 0;             // bytes allocated at `chunk`
    std::size_t begin = 0;                  // first byte of `chunk` not yet split
    std::size_t end = 0;                    // one past the last byte read into `chunk`
    ByteBuffer partial;                     // an unfinished frame from earlier reads
    bool partial_handed_out = false;        // `partial` is a whole frame a view points to
    std::size_t frame_length = 0;           // bytes of the current frame so far, dropped ones too
    std::size_t oversize_owed = 0;          // Oversize reports not yet returned
    ByteBuffer backlog;                     // appended bytes that did not fit in `chunk`
    std::size_t backlog_at = 0;             // first byte of `backlog` not yet moved to `chunk`
};

// The failure text for a frame over the limit.
inline constexpr char kFrameTooLargeMessage[] = "Protocol: Frame exceeds the maximum size.";

}  // namespace korvel
