#pragma once

// Reads back what a client session wrote: the tests' own decoder of the packets, written
// from the format's layout rather than from the session's encoder.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::test {

struct Packet {
    std::uint8_t type = 0;  // the high nibble of the first byte
    std::uint8_t flags = 0;
    std::string body;
    // A PUBLISH's parts.
    std::string topic;
    std::uint16_t id = 0;
    std::string payload;
    bool dup() const { return (flags & 0x08) != 0; }
    int qos() const { return (flags >> 1) & 3; }
    bool retain() const { return (flags & 1) != 0; }
};

inline std::vector<Packet> packets_of(std::string_view bytes) {
    std::vector<Packet> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        Packet p;
        const auto first = static_cast<std::uint8_t>(bytes[at++]);
        p.type = static_cast<std::uint8_t>(first >> 4);
        p.flags = static_cast<std::uint8_t>(first & 0x0F);
        std::size_t length = 0;
        for (unsigned shift = 0;; shift += 7) {
            const auto b = static_cast<std::uint8_t>(bytes[at++]);
            length |= static_cast<std::size_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                break;
            }
        }
        p.body = std::string(bytes.substr(at, length));
        at += length;
        if (p.type == 3) {
            const auto u16 = [&](std::size_t i) {
                return static_cast<std::size_t>((static_cast<std::uint8_t>(p.body[i]) << 8) |
                                                static_cast<std::uint8_t>(p.body[i + 1]));
            };
            const std::size_t topic_size = u16(0);
            p.topic = p.body.substr(2, topic_size);
            std::size_t rest = 2 + topic_size;
            if (p.qos() > 0) {
                p.id = static_cast<std::uint16_t>(u16(rest));
                rest += 2;
            }
            p.payload = p.body.substr(rest);
        }
        out.push_back(std::move(p));
    }
    return out;
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace korvel::test
