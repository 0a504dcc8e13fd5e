#include "korvel/protocol/session.hpp"

#include <algorithm>
#include <utility>

#include "core/async_failure.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/packet_envelope.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel {

namespace {

using namespace std::chrono_literals;

// Before the first packet the node has one wait period (5 s) more than the inactivity
// limit: the listener always counted its first wait as idle, and nodes rely on the slack
// to start streaming.
constexpr std::chrono::milliseconds kFirstPacketSlack = 5s;
// The tenth failure since the last delivered packet ends the run.
constexpr unsigned kFailureLimit = 10;

// The message says the limit before the first packet too, as it always has.
std::string inactivity_message(Session::Clock::duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return message_of(DisconnectReason::Silent, "no message received in " + std::to_string(ms) + "ms");
}

// Decoding and rejections are the same for every model.
const ByteBuffer& rejection_frame() {
    static const ByteBuffer frame = envelope::frame({wire::kRejectionHeader});
    return frame;
}

}  // namespace

Session::Session(Clock::time_point start) : Session(start, FrameAssembler()) {}

Session::Session(Clock::time_point start, FrameAssembler received, Clock::duration inactivity_limit)
    : assembler(std::move(received)), limit(inactivity_limit), start(start), latest(start) {}

void Session::receive(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    tick(now);
    if (!finished) {
        assembler.append(bytes);
    }
}

std::uint8_t* Session::read_buffer() {
    return assembler.read_buffer();
}

std::size_t Session::read_capacity() const {
    return assembler.read_capacity();
}

void Session::commit(std::size_t count, Clock::time_point now) {
    tick(now);
    if (!finished) {
        assembler.commit(count);
    }
}

FrameAssembler Session::take_unread() {
    return std::exchange(assembler, FrameAssembler());
}

void Session::packet_failed(const std::string& message) {
    if (finished) {
        return;
    }
    unconfirmed = false;  // not delivered: neither counter is reset
    fail(message);
}

void Session::link_failed(const std::string& message, DisconnectReason reason) {
    if (finished) {
        return;
    }
    settle();
    end(code_of(AsyncErrorCode::SOCKET_FAILURE), message, reason);
}

void Session::tick(Clock::time_point now) {
    if (finished) {
        return;
    }
    settle();
    latest = now;
    if (!held_since && now >= deadline()) {
        end(code_of(AsyncErrorCode::TIMEOUT_OR_INACTIVITY), inactivity_message(limit), DisconnectReason::Silent);
    }
}

void Session::hold(Clock::time_point now) {
    if (finished || held_since) {
        return;
    }
    settle();
    held_since = now;
}

// The clock moves on by the time held, as if the stream had not been held at all.
void Session::release(Clock::time_point now) {
    if (!held_since) {
        return;
    }
    const Clock::duration held_for = std::max(now - *held_since, Clock::duration::zero());
    held_since.reset();
    start += held_for;
    last_packet += held_for;
    latest = now;
}

Session::Clock::time_point Session::deadline() const {
    if (held_since) {
        return Clock::time_point::max();
    }
    return any_delivered ? last_packet + limit : start + limit + kFirstPacketSlack;
}

bool Session::next(Event& event) {
    settle();
    for (;;) {
        if (!pending.empty()) {
            event = std::move(pending.front());
            pending.pop_front();
            return true;
        }
        if (finished) {
            return false;
        }
        std::span<const std::uint8_t> frame;
        switch (assembler.next(frame)) {
            case FrameAssembler::Status::NeedMore:
                return false;
            case FrameAssembler::Status::Oversize:
                fail(kFrameTooLargeMessage);
                break;
            case FrameAssembler::Status::Frame:
                try {
                    auto [header, data] = envelope::unframe(frame);
                    event = Packet{header, std::move(data)};
                    unconfirmed = true;
                    return true;
                } catch (const LibraryError& e) {
                    fail(e.what());
                }
                break;
        }
    }
}

// The packet next() gave last was not refused: it is delivered, which resets the
// failure count and the inactivity clock.
void Session::settle() {
    if (unconfirmed) {
        unconfirmed = false;
        any_delivered = true;
        last_packet = latest;
        failures = 0;
    }
}

void Session::fail(const std::string& message) {
    if (++failures >= kFailureLimit) {
        end(code_of(AsyncErrorCode::LIBRARY_FATAL), message, DisconnectReason::BadFrames);
        return;
    }
    pending.push_back(Warning{code_of(AsyncErrorCode::LIBRARY_FATAL), message, rejection_frame()});
}

void Session::end(std::int32_t code, const std::string& message, DisconnectReason reason) {
    finished = true;
    pending.push_back(End{code, message, reason});
}

}  // namespace korvel
