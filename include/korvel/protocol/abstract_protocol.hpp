#pragma once

#include "korvel/core/byte_buffer.hpp"
#include "korvel/core/typed_value.hpp"
#include "korvel/protocol/packet_envelope.hpp"

namespace korvel {

// Base of every protocol handler: the packet envelope (packet_envelope.hpp) as members,
// and the reading of data packets each model adds. Stateless; shared between threads freely.
class AbstractProtocol {
public:
    AbstractProtocol() = default;
    AbstractProtocol(const AbstractProtocol&) = default;
    AbstractProtocol& operator=(const AbstractProtocol&) = default;

    // Reads the data of one data packet into named values.
    virtual TypedValueMap interpret_data(const ByteBuffer& data) const = 0;

    virtual ~AbstractProtocol() = default;

    // envelope::frame: frames a packet body (header byte and data). Never fails.
    ByteBuffer construct_packet(const ByteBuffer& packet) const;

    // envelope::unframe: checks one received frame (delimiter included) and splits it into header and
    // data. Throws ProtocolError for an empty frame or a decoded frame under 3 bytes,
    // EncodingError for malformed COBS or a CRC mismatch.
    DecodedPacket deconstruct_packet(const ByteBuffer& packet) const;

    // The frame of a rejection packet (header 255, no data): 04 FD 02 FF 00.
    ByteBuffer create_rejection_packet() const;
};

}  // namespace korvel
