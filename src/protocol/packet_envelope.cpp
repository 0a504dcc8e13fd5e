#include "korvel/protocol/packet_envelope.hpp"

#include "core/cobs_kernel.hpp"
#include "core/crc_kernel.hpp"
#include "korvel/core/cobs.hpp"
#include "korvel/core/crc.hpp"
#include "korvel/core/errors.hpp"

namespace korvel::envelope {

namespace {

// The first bytes of a decoded packet: its CRC, low byte first, then its header.
struct PacketHead {
    static constexpr std::size_t kSize = 3;

    bool complete() const { return length == kSize; }
    std::uint16_t crc() const { return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8); }
    std::uint8_t header() const { return bytes[2]; }

    std::uint8_t bytes[kSize];
    std::size_t length = 0;
};

// COBS-decodes a frame: its first bytes go to `head`, the rest (the data) is returned.
// Splitting while decoding writes the data once, where it stays. Throws EncodingError
// as cobs_decode does.
ByteBuffer decode(std::span<const std::uint8_t> frame, PacketHead& head) {
    return detail::cobs_decode_split(frame, head.bytes, PacketHead::kSize, head.length);
}

// The CRC of a packet body (its header, then its data), without joining the two.
std::uint16_t body_crc(std::uint8_t header, const ByteBuffer& data) {
    return detail::crc16_fast(detail::crc16_byte(0, header), data.data(), data.size());
}

}  // namespace

ByteBuffer frame(const ByteBuffer& body) {
    const std::uint16_t crc = calculate_crc(body);
    ByteBuffer checksummed;
    checksummed.reserve(body.size() + 2);
    checksummed.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
    checksummed.push_back(static_cast<std::uint8_t>(crc >> 8));
    checksummed.insert(checksummed.end(), body.begin(), body.end());
    return cobs_encode(checksummed);
}

// Three steps: decode the frame, check that it holds a CRC and a header, check the CRC.
DecodedPacket unframe(std::span<const std::uint8_t> frame) {
    if (frame.empty()) {
        throw ProtocolError("Protocol: Packet size before COBS decoding is not big enough.");
    }
    PacketHead head;
    ByteBuffer data = decode(frame, head);
    if (!head.complete()) {
        throw ProtocolError("Protocol: Packet size after COBS decoding is not big enough to contain data.");
    }
    if (head.crc() != body_crc(head.header(), data)) {
        throw EncodingError("CRC: CRC failed check failed.");
    }
    return {head.header(), std::move(data)};
}

}  // namespace korvel::envelope
