#include "korvel/protocol/abstract_protocol.hpp"

#include "core/cobs_kernel.hpp"
#include "core/crc_kernel.hpp"
#include "korvel/core/cobs.hpp"
#include "korvel/core/crc.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel {

ByteBuffer AbstractProtocol::construct_packet(const ByteBuffer& packet) const {
    const std::uint16_t crc = calculate_crc(packet);
    ByteBuffer checksummed;
    checksummed.reserve(packet.size() + 2);
    checksummed.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
    checksummed.push_back(static_cast<std::uint8_t>(crc >> 8));
    checksummed.insert(checksummed.end(), packet.begin(), packet.end());
    return cobs_encode(checksummed);
}

DecodedPacket AbstractProtocol::deconstruct_packet(const ByteBuffer& packet) const {
    if (packet.empty()) {
        throw ProtocolError("Protocol: Packet size before COBS decoding is not big enough.");
    }
    // CRC (two bytes) and header are split off while decoding, so the rest is the data.
    std::uint8_t head[3];
    std::size_t head_len = 0;
    ByteBuffer data = detail::cobs_decode_split(packet, head, sizeof head, head_len);
    if (head_len < sizeof head) {
        throw ProtocolError("Protocol: Packet size after COBS decoding is not big enough to contain data.");
    }
    const auto crc = static_cast<std::uint16_t>(head[0] | (head[1] << 8));
    const std::uint8_t header = head[2];
    if (crc != detail::crc16_fast(detail::crc16_byte(0, header), data.data(), data.size())) {
        throw EncodingError("CRC: CRC failed check failed.");
    }
    return {header, std::move(data)};
}

ByteBuffer AbstractProtocol::create_rejection_packet() const {
    return construct_packet({wire::kRejectionHeader});
}

}  // namespace korvel
