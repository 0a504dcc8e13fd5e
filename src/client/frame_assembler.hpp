#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/net/socket_core.hpp"

namespace korvel {

// The receive side of one connection: bytes read from the TCP stream go in, frames
// split at each 0x00 delimiter come out in arrival order. A frame that grows past
// kMaxFrameSize without a delimiter is reported once and its bytes are dropped up to
// the next delimiter, so a peer can never make it hold more than that. Not thread-safe.
class FrameAssembler {
public:
    // Largest frame accepted, delimiter not counted.
    static constexpr std::size_t kMaxFrameSize = 65536;
    // One read takes up to this much; large reads keep the system-call count down.
    static constexpr std::size_t kReadSize = 65536;

    enum class Status {
        Frame,     // `frame` holds the next frame, delimiter included
        Oversize,  // a frame went past kMaxFrameSize; its bytes are being dropped
        NeedMore,  // every byte read so far is used up: read again
    };

    // Takes the next frame from what has been read. Lone delimiters (empty frames)
    // are skipped. `frame` is overwritten only when the result is Frame.
    Status next(ByteBuffer& frame);

    // Where the next read goes and how much it may take; call only after next()
    // returned NeedMore, then commit() the count read.
    std::uint8_t* read_buffer();
    std::size_t read_capacity() const { return kReadSize - end; }
    void commit(std::size_t count);

    // One read from `socket` into read_buffer() (call only after next() returned
    // NeedMore), then the next frame. Throws SocketError as SocketCore::recv_into.
    Status read_from(SocketCore& socket, ByteBuffer& frame);

    // Bytes of an unfinished frame kept for the next read.
    std::size_t pending_frame_bytes() const { return partial.size(); }

private:
    std::unique_ptr<std::uint8_t[]> chunk;  // allocated on the first read
    std::size_t begin = 0;                  // first byte of `chunk` not yet split
    std::size_t end = 0;                    // one past the last byte read into `chunk`
    ByteBuffer partial;                     // an unfinished frame from earlier reads
    bool dropping = false;                  // inside an oversize frame
};

}  // namespace korvel
