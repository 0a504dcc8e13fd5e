#include "client/frame_assembler.hpp"

#include <cstring>

namespace korvel {

FrameAssembler::Status FrameAssembler::next(ByteBuffer& frame) {
    while (begin < end) {
        const std::uint8_t* start = chunk.get() + begin;
        const std::size_t available = end - begin;
        const auto* delimiter = static_cast<const std::uint8_t*>(std::memchr(start, 0, available));
        if (delimiter == nullptr) {
            begin = 0;
            end = 0;
            if (dropping) {
                return Status::NeedMore;
            }
            if (partial.size() + available > kMaxFrameSize) {
                // Free the space too: a flood of undelimited bytes must not pin memory.
                ByteBuffer().swap(partial);
                dropping = true;
                return Status::Oversize;
            }
            partial.insert(partial.end(), start, start + available);
            return Status::NeedMore;
        }
        const auto length = static_cast<std::size_t>(delimiter - start);  // delimiter not counted
        begin += length + 1;
        if (dropping) {
            dropping = false;
            continue;
        }
        const std::size_t frame_size = partial.size() + length;
        if (frame_size == 0) {
            continue;
        }
        if (frame_size > kMaxFrameSize) {
            ByteBuffer().swap(partial);
            return Status::Oversize;
        }
        if (partial.empty()) {
            frame.assign(start, start + length + 1);
        } else {
            // Hand the gathered bytes over without copying them, and keep the old frame's
            // storage for the next partial frame.
            frame.swap(partial);
            frame.insert(frame.end(), start, start + length + 1);
            partial.clear();
        }
        return Status::Frame;
    }
    begin = 0;
    end = 0;
    return Status::NeedMore;
}

std::uint8_t* FrameAssembler::read_buffer() {
    if (!chunk) {
        // Not value-initialised: only the bytes a read fills are ever touched.
        chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kReadSize);
    }
    return chunk.get() + end;
}

void FrameAssembler::commit(std::size_t count) {
    end += count;
}

FrameAssembler::Status FrameAssembler::read_from(SocketCore& socket, ByteBuffer& frame) {
    std::uint8_t* into = read_buffer();
    commit(socket.recv_into(into, read_capacity()));
    return next(frame);
}

}  // namespace korvel
