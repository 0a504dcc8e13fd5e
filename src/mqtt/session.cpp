#include "korvel/mqtt/session.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvel::mqtt {
namespace {

constexpr std::uint8_t kConnect = 0x10;
constexpr std::uint8_t kConnack = 0x20;
constexpr std::uint8_t kPublish = 0x30;
constexpr std::uint8_t kPuback = 0x40;
constexpr std::uint8_t kPingreq = 0xC0;
constexpr std::uint8_t kPingresp = 0xD0;
constexpr std::uint8_t kDisconnect = 0xE0;
constexpr std::uint8_t kDup = 0x08;
constexpr std::size_t kMaxRemaining = 268'435'455;  // what four length bytes hold
constexpr std::size_t kMaxIds = 65'535;
// The written or acknowledged front of a buffer is cut away once it is this large and
// more than half of it: amortised, the bytes move once.
constexpr std::size_t kCompactAt = 1 << 20;

void put_length(std::string& out, std::size_t n) {
    do {
        auto byte = static_cast<std::uint8_t>(n % 128);
        n /= 128;
        if (n > 0) {
            byte |= 0x80;
        }
        out += static_cast<char>(byte);
    } while (n > 0);
}

void put_u16(std::string& out, std::size_t n) {
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
}

void put_text(std::string& out, std::string_view text, const char* what) {
    if (text.size() > 0xFFFF) {
        throw std::invalid_argument(std::string(what) + " is longer than 65,535 bytes");
    }
    put_u16(out, text.size());
    out += text;
}

void check_qos(int qos) {
    if (qos != 0 && qos != 1) {
        throw std::invalid_argument("QoS must be 0 or 1");
    }
}

}  // namespace

Session::Session() : flight_of_id_(kMaxIds + 1, 0) {}

void Session::start(const ConnectOptions& options) {
    std::string body;
    body += std::string_view("\x00\x04MQTT\x04", 7);
    std::uint8_t flags = options.clean_session ? 0x02 : 0x00;
    if (options.will) {
        check_qos(options.will->qos);
        flags |= static_cast<std::uint8_t>(0x04 | (options.will->qos << 3) | (options.will->retain ? 0x20 : 0));
    }
    if (options.username) {
        flags |= 0x80;
        if (options.password) {
            flags |= 0x40;
        }
    }
    body += static_cast<char>(flags);
    put_u16(body, options.keep_alive);
    put_text(body, options.client_id, "the client id");
    if (options.will) {
        put_text(body, options.will->topic, "the will's topic");
        put_text(body, options.will->payload, "the will's message");
    }
    if (options.username) {
        put_text(body, *options.username, "the user name");
        if (options.password) {
            put_text(body, *options.password, "the password");
        }
    }
    // What was not written belongs to the link that is gone.
    out_base_ += out_.size();
    out_.clear();
    out_head_ = 0;
    qos0_ends_.clear();
    in_.clear();
    broken_ = false;
    out_ += static_cast<char>(kConnect);
    put_length(out_, body.size());
    out_ += body;
}

std::uint16_t Session::next_packet_id() {
    if (unacked_ >= kMaxIds) {
        throw std::length_error("65,535 messages wait for the broker's acknowledgement already");
    }
    do {
        last_id_ = static_cast<std::uint16_t>(last_id_ == kMaxIds ? 1 : last_id_ + 1);
    } while (flight_of_id_[last_id_] != 0);
    return last_id_;
}

void Session::publish(std::string_view topic, std::string_view payload, int qos, bool retain, std::uint64_t tag,
                      std::uint32_t readings) {
    check_qos(qos);
    if (topic.size() > 0xFFFF) {
        throw std::invalid_argument("a topic is longer than 65,535 bytes");
    }
    const std::size_t remaining = 2 + topic.size() + (qos ? 2 : 0) + payload.size();
    if (remaining > kMaxRemaining) {
        throw std::invalid_argument("a message is larger than MQTT's 256 MiB");
    }
    std::string& to = qos ? log_ : out_;
    const std::size_t begin = to.size();
    to += static_cast<char>(kPublish | (qos << 1) | (retain ? 1 : 0));
    put_length(to, remaining);
    put_u16(to, topic.size());
    to += topic;
    if (qos) {
        const std::uint16_t id = next_packet_id();
        put_u16(to, id);
        to += payload;
        const std::size_t size = to.size() - begin;
        const std::uint32_t counted = tag == 0 ? readings : 0;
        flights_.push_back({log_base_ + begin, static_cast<std::uint32_t>(size), id, false, counted, tag});
        flight_of_id_[id] = first_flight_ + flights_.size();
        ++unacked_;
        unacked_readings_ += counted;
        out_.append(log_, begin, size);
    } else {
        to += payload;
        qos0_ends_.push_back(out_base_ + out_.size());
    }
}

std::size_t Session::resend(std::span<const std::uint64_t> drop_tags) {
    std::vector<std::uint64_t> dropped(drop_tags.begin(), drop_tags.end());
    std::sort(dropped.begin(), dropped.end());
    std::string log;
    std::deque<InFlight> flights;
    for (const InFlight& flight : flights_) {
        if (flight.acked) {
            continue;
        }
        if (flight.tag != 0 && std::binary_search(dropped.begin(), dropped.end(), flight.tag)) {
            flight_of_id_[flight.id] = 0;
            --unacked_;
            continue;
        }
        const std::size_t begin = log.size();
        log.append(log_, static_cast<std::size_t>(flight.offset - log_base_), flight.size);
        log[begin] = static_cast<char>(log[begin] | kDup);
        flights.push_back({begin, flight.size, flight.id, false, flight.readings, flight.tag});
        flight_of_id_[flight.id] = first_flight_ + flights.size();
    }
    log_ = std::move(log);
    log_base_ = 0;
    flights_ = std::move(flights);
    out_ += log_;
    return flights_.size();
}

void Session::ping() {
    out_ += static_cast<char>(kPingreq);
    out_ += '\0';
}

void Session::disconnect() {
    out_ += static_cast<char>(kDisconnect);
    out_ += '\0';
}

void Session::consumed(std::size_t n) {
    out_head_ = std::min(out_head_ + n, out_.size());
    const std::uint64_t written = out_base_ + out_head_;
    while (!qos0_ends_.empty() && qos0_ends_.front() <= written) {
        ++done_;
        qos0_ends_.pop_front();
    }
    if (out_head_ == out_.size()) {
        out_base_ += out_.size();
        out_.clear();
        out_head_ = 0;
    } else if (out_head_ >= kCompactAt && out_head_ * 2 > out_.size()) {
        out_.erase(0, out_head_);
        out_base_ += out_head_;
        out_head_ = 0;
    }
}

void Session::acknowledge(std::uint16_t id) {
    const std::uint64_t number = flight_of_id_[id];
    if (number == 0) {
        return;  // not ours, or acknowledged already (a message sent twice)
    }
    flight_of_id_[id] = 0;
    InFlight& flight = flights_[static_cast<std::size_t>(number - 1 - first_flight_)];
    flight.acked = true;
    --unacked_;
    unacked_readings_ -= flight.readings;
    ++done_;
}

void Session::forget_acknowledged() {
    while (!flights_.empty() && flights_.front().acked) {
        flights_.pop_front();
        ++first_flight_;
    }
    const std::uint64_t live = flights_.empty() ? log_base_ + log_.size() : flights_.front().offset;
    const auto dead = static_cast<std::size_t>(live - log_base_);
    if (dead == log_.size()) {
        log_base_ += log_.size();
        log_.clear();
    } else if (dead >= kCompactAt && dead * 2 > log_.size()) {
        log_.erase(0, dead);
        log_base_ += dead;
    }
}

void Session::handle(std::uint8_t first, std::string_view body, Received& got) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(body[i]); };
    switch (first) {
        case kConnack:
            if (body.size() != 2 || (byte(0) & 0xFE) != 0) {
                got.error = "a malformed CONNACK";
                return;
            }
            got.session_present = (byte(0) & 1) != 0;
            got.connack = byte(1);
            return;
        case kPuback:
            if (body.size() != 2) {
                got.error = "a malformed PUBACK";
                return;
            }
            acknowledge(static_cast<std::uint16_t>((byte(0) << 8) | byte(1)));
            return;
        case kPingresp:
            if (!body.empty()) {
                got.error = "a malformed PINGRESP";
                return;
            }
            got.pong = true;
            return;
        default:
            got.error = "a packet of type " + std::to_string(first >> 4) + " with flags " +
                        std::to_string(first & 0x0F) + ", which a publishing client does not expect";
    }
}

Received Session::receive(std::span<const std::uint8_t> data) {
    Received got;
    if (broken_) {
        got.error = "the link is broken already";
        return got;
    }
    in_.append(reinterpret_cast<const char*>(data.data()), data.size());
    std::size_t at = 0;
    const std::size_t acks_before = unacked_;
    while (got.error.empty()) {
        // The fixed header: a type byte, then the remaining length in 1 to 4 bytes.
        if (in_.size() - at < 2) {
            break;
        }
        std::size_t length = 0;
        std::size_t i = at + 1;
        bool complete = false;
        for (unsigned shift = 0; i < in_.size() && shift <= 21; shift += 7) {
            const auto byte = static_cast<std::uint8_t>(in_[i++]);
            length |= static_cast<std::size_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) {
                complete = true;
                break;
            }
            if (shift == 21) {
                got.error = "a remaining length of more than four bytes";
            }
        }
        if (!got.error.empty() || !complete || in_.size() - i < length) {
            break;
        }
        handle(static_cast<std::uint8_t>(in_[at]), std::string_view(in_).substr(i, length), got);
        at = i + length;
    }
    if (!got.error.empty()) {
        broken_ = true;
        in_.clear();
    } else {
        in_.erase(0, at);
    }
    got.acked = acks_before - unacked_;  // acknowledgements of ids not in flight do not count
    forget_acknowledged();
    return got;
}

}  // namespace korvel::mqtt
