#include "korvel/protocol/frame_assembler.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvel {

namespace {

// Reports owed by a frame of `length` bytes so far: one on going past the limit, one
// more for each further kMaxFrameSize bytes.
std::size_t oversize_reports(std::size_t length) {
    constexpr std::size_t limit = FrameAssembler::kMaxFrameSize;
    return length > limit ? (length - 1) / limit : 0;
}

}  // namespace

FrameAssembler::Status FrameAssembler::next(ByteBuffer& frame) {
    const std::uint8_t* piece = nullptr;
    std::size_t piece_size = 0;
    const Status status = find(piece, piece_size);
    if (status != Status::Frame) {
        return status;
    }
    if (partial.empty()) {
        frame.assign(piece, piece + piece_size);
    } else {
        // Hand the gathered bytes over without copying them, and keep the old frame's
        // storage for the next partial frame.
        frame.swap(partial);
        frame.insert(frame.end(), piece, piece + piece_size);
        partial.clear();
    }
    return Status::Frame;
}

FrameAssembler::Status FrameAssembler::next(std::span<const std::uint8_t>& frame) {
    const std::uint8_t* piece = nullptr;
    std::size_t piece_size = 0;
    const Status status = find(piece, piece_size);
    if (status != Status::Frame) {
        return status;
    }
    if (partial.empty()) {
        frame = {piece, piece_size};  // read in one go: no copy at all
    } else {
        partial.insert(partial.end(), piece, piece + piece_size);
        frame = partial;
        partial_handed_out = true;
    }
    return Status::Frame;
}

// The splitting itself. On Frame, the frame is what `partial` holds followed by
// [piece, piece + piece_size) of the read buffer, delimiter included.
FrameAssembler::Status FrameAssembler::find(const std::uint8_t*& piece, std::size_t& piece_size) {
    if (partial_handed_out) {
        partial.clear();
        partial_handed_out = false;
    }
    for (;;) {
        if (oversize_owed > 0) {
            --oversize_owed;
            return Status::Oversize;
        }
        if (begin == end) {
            if (!refill_from_backlog()) {
                return Status::NeedMore;
            }
        }
        const std::uint8_t* start = chunk.get() + begin;
        const std::size_t available = end - begin;
        const auto* delimiter = static_cast<const std::uint8_t*>(std::memchr(start, wire::kFrameDelimiter, available));
        const std::size_t length = delimiter != nullptr ? static_cast<std::size_t>(delimiter - start) : available;
        const std::size_t grown = frame_length + length;  // delimiter not counted
        if (grown > kMaxFrameSize) {
            oversize_owed = oversize_reports(grown) - oversize_reports(frame_length);
            // Free the space too: a flood of undelimited bytes must not pin memory.
            ByteBuffer().swap(partial);
        }
        if (delimiter == nullptr) {
            begin = end;
            frame_length = grown;
            if (grown <= kMaxFrameSize) {
                partial.insert(partial.end(), start, start + available);
            }
            continue;
        }
        begin += length + 1;
        frame_length = 0;
        if (grown == 0 || grown > kMaxFrameSize) {
            continue;
        }
        piece = start;
        piece_size = length + 1;
        return Status::Frame;
    }
}

std::uint8_t* FrameAssembler::read_buffer() {
    if (begin == end) {
        make_room(kReadSize);
    }
    return chunk.get() + end;
}

std::size_t FrameAssembler::read_capacity() const {
    if (backlog_at < backlog.size()) {
        return 0;  // bytes read now would overtake the backlog
    }
    return begin == end ? kReadSize : chunk_size - end;
}

void FrameAssembler::commit(std::size_t count) {
    end += count;
}

void FrameAssembler::append(std::span<const std::uint8_t> bytes) {
    std::size_t fits = 0;
    if (backlog_at == backlog.size()) {
        if (begin == end) {
            make_room(std::min(bytes.size(), kReadSize));
        }
        fits = std::min(bytes.size(), chunk_size - end);
        if (fits > 0) {
            std::memcpy(chunk.get() + end, bytes.data(), fits);
            end += fits;
        }
    }
    backlog.insert(backlog.end(), bytes.begin() + static_cast<std::ptrdiff_t>(fits), bytes.end());
}

// Starts the (fully split) read buffer afresh with room for at least `wanted` bytes. It
// grows only as far as the reads need: a connection that only ever gets a few small
// frames, like a node's, never holds a whole kReadSize.
void FrameAssembler::make_room(std::size_t wanted) {
    begin = 0;
    end = 0;
    if (chunk_size < wanted) {
        chunk_size = std::min(std::bit_ceil(std::max(wanted, kSmallestBuffer)), kReadSize);
        // Not value-initialised: only the bytes a read fills are ever touched.
        chunk = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
    }
}

// Moves the next piece of the backlog into the (fully split) read buffer; false when
// none waits.
bool FrameAssembler::refill_from_backlog() {
    const std::size_t left = backlog.size() - backlog_at;
    if (left == 0) {
        return false;
    }
    make_room(std::min(left, kReadSize));
    const std::size_t count = std::min(left, chunk_size);
    std::memcpy(chunk.get(), backlog.data() + backlog_at, count);
    end = count;
    backlog_at += count;
    if (backlog_at == backlog.size()) {
        ByteBuffer().swap(backlog);
        backlog_at = 0;
    }
    return true;
}

}  // namespace korvel
