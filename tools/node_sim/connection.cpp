#include "connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "korvel/core/errors.hpp"
#include "korvel/protocol/packet_envelope.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel::sim {
namespace {

// Stop making data while this much is still unsent: a slow reader delays data, never loses it.
constexpr std::size_t backlog_limit = 256 * 1024;
// Flood batches: large enough to amortise the system call, small enough to stay in cache.
constexpr std::size_t max_pending_replies = 1024;
constexpr std::size_t flood_batch = 64 * 1024;
constexpr std::chrono::milliseconds split_pause{2};
constexpr int split_pieces = 3;
// Reads per readiness event, so one busy client cannot starve the others.
constexpr int reads_per_event = 16;
constexpr int flood_rounds = 16;
constexpr double far_future_ns = 1e17;  // about three years
// Reads of what a vanished peer left behind: bounded, however much it sent.
constexpr int leftover_reads = 256;
constexpr std::size_t leftover_chunk = 16 * 1024;

}  // namespace

Counters& Counters::operator+=(const Counters& o) {
    frames_in += o.frames_in;
    id_requests += o.id_requests;
    rejections += o.rejections;
    other_frames += o.other_frames;
    bad_frames += o.bad_frames;
    bytes_in += o.bytes_in;
    data_sent += o.data_sent;
    bytes_out += o.bytes_out;
    return *this;
}

Connection::Connection(std::uint64_t id, UniqueFd fd, const Options& options, const FrameFactory& frames,
                       Clock::time_point /*now*/)
    : id(id), fd(std::move(fd)), options(options), frames(frames) {}

void Connection::finish(std::string why) {
    if (!done) {
        done = true;
        reason = std::move(why);
    }
}

void Connection::on_readable(Clock::time_point now, ByteBuffer& scratch) {
    for (int i = 0; i < reads_per_event && !done; ++i) {
        const ssize_t n = ::recv(fd.get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n > 0) {
            counters.bytes_in += static_cast<std::uint64_t>(n);
            handle_bytes(scratch.data(), static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < scratch.size()) {
                break;
            }
        } else if (n == 0) {
            finish(half_closed ? reason : "peer closed");
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            finish(std::string("read failed: ") + std::strerror(errno));
        }
    }
    if (!done) {
        advance(now);
    }
}

void Connection::handle_bytes(const std::uint8_t* data, std::size_t size) {
    assembler.append({data, size});
    for (;;) {
        switch (assembler.next(frame)) {
            case FrameAssembler::Status::NeedMore:
                return;
            case FrameAssembler::Status::Oversize:
                // Once past the limit, and once more for every further limit's worth.
                ++counters.bad_frames;
                break;
            case FrameAssembler::Status::Frame:
                handle_frame(frame);
                break;
        }
    }
}

void Connection::handle_frame(const ByteBuffer& frame) {
    ++counters.frames_in;
    try {
        const auto [header, data] = envelope::unframe(frame);
        if (header == wire::kDeviceIdHeader && data.empty()) {
            ++counters.id_requests;
            // A peer that asks without reading gets no more replies than the backlog allows.
            if (id_replies_due.size() < max_pending_replies && pending_bytes < backlog_limit) {
                id_replies_due.push_back(Clock::now() + std::chrono::milliseconds(options.id_delay_ms));
            }
        } else if (header == wire::kRejectionHeader && data.empty()) {
            ++counters.rejections;
        } else {
            ++counters.other_frames;
        }
    } catch (const LibraryError&) {
        ++counters.bad_frames;
    }
}

void Connection::advance(Clock::time_point now) {
    if (done) {
        return;
    }
    while (!id_replies_due.empty() && id_replies_due.front() <= now) {
        id_replies_due.pop_front();
        answer_identification(now);
    }
    // Flood refills whenever the socket has taken the last batch, for a bounded number
    // of rounds so that other connections get their turn; the timer brings us back.
    flood_more = false;
    for (int round = 0;; ++round) {
        const std::uint64_t made_before = counters.data_sent;
        const std::size_t waiting_before = pending_bytes;
        produce(now);
        if (!flush(now)) {
            return;
        }
        // Go round again only when the socket took everything and there may be more to make.
        if (!options.flood || pending_bytes > 0 || (counters.data_sent == made_before && waiting_before == 0)) {
            break;
        }
        if (round == flood_rounds) {
            flood_more = true;
            break;
        }
    }
    end_after_data();
}

void Connection::answer_identification(Clock::time_point now) {
    const bool first = !identified_once;
    identified_once = true;
    if (first && options.data_before_id > 0) {
        ByteBuffer batch;
        for (std::uint32_t i = 0; i < options.data_before_id; ++i) {
            frames.append_data_frame(i, false, batch);
        }
        queue_frames(std::move(batch));
    }
    if (!options.no_id) {
        queue_frames(frames.id_reply());
    }
    if (first) {
        if (options.oversize) {
            queue_frames(frames.oversize_frame());
        }
        if (options.garbage > 0) {
            queue_frames(FrameFactory::garbage(options.garbage));
        }
        streaming = true;
        stream_start = now;
    }
}

std::uint64_t Connection::data_target() const {
    std::uint64_t target = options.count;
    if (options.scripted != nullptr && !options.loop) {
        const std::uint64_t packets = options.scripted->packets.size();
        target = target == 0 ? packets : std::min(target, packets);
    }
    for (const std::uint64_t end : {options.close_after, options.reset_after}) {
        if (end != 0) {
            target = target == 0 ? end : std::min(target, end);
        }
    }
    return target;  // 0: no limit
}

void Connection::produce(Clock::time_point now) {
    if (!streaming || options.silent || half_closed || pending_bytes >= backlog_limit) {
        return;
    }
    const std::uint64_t target = data_target();
    std::uint64_t room = target == 0 ? UINT64_MAX : target - std::min(target, counters.data_sent);
    if (room == 0) {
        return;
    }
    if (options.flood) {
        if (pending_bytes > 0) {
            return;  // refill only once the socket has taken the last batch
        }
        if (options.split_writes || options.frames_per_write > 1) {
            queue_data_packets(std::min<std::uint64_t>(room, options.frames_per_write));
            return;
        }
        ByteBuffer batch;
        batch.reserve(flood_batch + 4096);
        while (room > 0 && batch.size() < flood_batch) {
            const std::uint64_t number = ++counters.data_sent;
            frames.append_data_frame(number, options.bad_crc_every && number % options.bad_crc_every == 0, batch);
            --room;
        }
        queue_frames(std::move(batch));
        return;
    }
    while (room > 0 && pending_bytes < backlog_limit) {
        const std::uint64_t group = std::min<std::uint64_t>(room, options.frames_per_write);
        if (due_time(counters.data_sent + group - 1) > now) {
            break;
        }
        queue_data_packets(group);
        room -= group;
    }
}

Clock::time_point Connection::due_time(std::uint64_t index) const {
    // Rounded up to whole nanoseconds. produce() and next_production() both ask this,
    // so a wake-up at the time it names always finds that packet due.
    double ns = std::ceil(static_cast<double>(index) * 1e9 / options.rate);
    if (options.scripted != nullptr && !options.scripted->packets.empty()) {
        // Round r of a looped script starts r lengths later; without --loop r is 0.
        const std::vector<ScriptPacket>& packets = options.scripted->packets;
        const double round = static_cast<double>(index / packets.size());
        const double offset = packets[index % packets.size()].offset;
        // A crawl (--speed 1e-9) would overflow the clock: years away is never anyway.
        ns = std::min(std::ceil((round * options.round_length + offset) * 1e9 / options.speed), far_future_ns);
    }
    return stream_start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

void Connection::queue_data_packets(std::uint64_t how_many) {
    ByteBuffer batch;
    for (std::uint64_t i = 0; i < how_many; ++i) {
        const std::uint64_t number = ++counters.data_sent;
        frames.append_data_frame(number, options.bad_crc_every && number % options.bad_crc_every == 0, batch);
        if (options.split_writes) {
            queue_frames(std::move(batch));
            batch.clear();
        }
    }
    if (!batch.empty()) {
        queue_frames(std::move(batch));
    }
}

void Connection::queue_frames(ByteBuffer bytes) {
    if (bytes.empty()) {
        return;
    }
    pending_bytes += bytes.size();
    if (!options.split_writes || bytes.size() < 2) {
        output.push_back(Chunk{std::move(bytes), 0, {}, {}});
        return;
    }
    // Pieces of roughly equal size, each written after a short pause.
    const std::size_t pieces = std::min<std::size_t>(split_pieces, bytes.size());
    const std::size_t step = (bytes.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::size_t end = std::min(bytes.size(), at + step);
        const auto gap =
            std::chrono::duration_cast<std::chrono::microseconds>(at == 0 ? std::chrono::milliseconds(0) : split_pause);
        output.push_back(Chunk{ByteBuffer(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                               0,
                               gap,
                               {}});
    }
}

bool Connection::flush(Clock::time_point now) {
    write_blocked = false;
    while (!output.empty()) {
        Chunk& chunk = output.front();
        if (chunk.not_before > now) {
            return true;  // the timer brings us back
        }
        const std::size_t left = chunk.bytes.size() - chunk.offset;
        const ssize_t n = ::send(fd.get(), chunk.bytes.data() + chunk.offset, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                write_blocked = true;
                return true;
            }
            const int error = errno;
            read_leftovers();
            finish(std::string("write failed: ") + std::strerror(error));
            return false;
        }
        const auto sent = static_cast<std::size_t>(n);
        counters.bytes_out += sent;
        pending_bytes -= sent;
        chunk.offset += sent;
        if (sent < left) {
            write_blocked = true;
            return true;
        }
        output.pop_front();
        if (!output.empty() && output.front().gap.count() > 0) {
            output.front().not_before = now + output.front().gap;
        }
    }
    return true;
}

// A write fails once the peer has gone, but what it sent before going is still in our
// receive buffer (its rejections, say), unread when we fell behind: count it before the
// report, or the report depends on how busy the machine was.
void Connection::read_leftovers() {
    std::uint8_t buffer[leftover_chunk];
    for (int i = 0; i < leftover_reads; ++i) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            counters.bytes_in += static_cast<std::uint64_t>(n);
            handle_bytes(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // the end, a reset, or nothing more
        }
    }
}

void Connection::end_after_data() {
    const std::uint64_t end = options.close_after ? options.close_after : options.reset_after;
    if (end == 0 || half_closed || done || counters.data_sent < end || !output.empty()) {
        return;
    }
    if (options.reset_after) {
        // Linger 0: close() sends RST instead of FIN.
        linger lg{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        finish("reset after " + std::to_string(end) + " data packets");
        return;
    }
    // FIN now; keep reading until the client closes, so its late bytes do not turn our close into RST.
    ::shutdown(fd.get(), SHUT_WR);
    half_closed = true;
    reason = "closed after " + std::to_string(end) + " data packets";
}

std::optional<Clock::time_point> Connection::next_production() const {
    if (!streaming || options.silent || options.flood || half_closed || pending_bytes >= backlog_limit) {
        return std::nullopt;
    }
    const std::uint64_t target = data_target();
    if (target != 0 && counters.data_sent >= target) {
        return std::nullopt;
    }
    const std::uint64_t room = target == 0 ? UINT64_MAX : target - counters.data_sent;
    const std::uint64_t group = std::min<std::uint64_t>(room, options.frames_per_write);
    return due_time(counters.data_sent + group - 1);
}

std::optional<Clock::time_point> Connection::next_wake() const {
    if (done) {
        return std::nullopt;
    }
    if (flood_more) {
        // Due at once, but after what the server is handling now, so others get their turn.
        return Clock::now();
    }
    std::optional<Clock::time_point> wake = next_production();
    auto consider = [&](Clock::time_point t) {
        if (!wake || t < *wake) {
            wake = t;
        }
    };
    if (!id_replies_due.empty()) {
        consider(id_replies_due.front());
    }
    if (!output.empty() && !write_blocked && output.front().not_before > Clock::time_point{}) {
        consider(output.front().not_before);
    }
    return wake;
}

}  // namespace korvel::sim
