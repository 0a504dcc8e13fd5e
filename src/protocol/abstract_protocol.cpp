#include "korvel/protocol/abstract_protocol.hpp"

#include "core/crc_kernel.hpp"
#include "korvel/core/cobs.hpp"
#include "korvel/core/crc.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/node_header.hpp"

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
    ByteBuffer decoded = cobs_decode(packet);
    if (decoded.size() < 3) {
        throw ProtocolError("Protocol: Packet size after COBS decoding is not big enough to contain data.");
    }
    const auto crc = static_cast<std::uint16_t>(decoded[0] | (decoded[1] << 8));
    // CRC over the body in place, so the decoded buffer can become the data buffer.
    if (crc != detail::crc16_update(0, decoded.data() + 2, decoded.size() - 2)) {
        throw EncodingError("CRC: CRC failed check failed.");
    }
    const std::uint8_t header = decoded[2];
    decoded.erase(decoded.begin(), decoded.begin() + 3);
    return {header, std::move(decoded)};
}

ByteBuffer AbstractProtocol::create_rejection_packet() const {
    return construct_packet({static_cast<std::uint8_t>(Protocol::NodeHeader::General::MalformedPacket)});
}

}  // namespace korvel
