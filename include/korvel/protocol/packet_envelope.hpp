#pragma once

// The packet envelope, the same for every model: a packet body (header byte, then data)
// with its CRC-16 in front, low byte first, COBS-encoded and ended by the delimiter.

#include <cstdint>
#include <span>
#include <utility>

#include "korvel/core/byte_buffer.hpp"

namespace korvel {

// Header byte and data of a decoded packet.
using DecodedPacket = std::pair<std::uint8_t, ByteBuffer>;

namespace envelope {

// The frame of a packet body. Never fails.
ByteBuffer frame(const ByteBuffer& body);

// Checks one received frame (delimiter included), held anywhere (a view into a read
// buffer need not be copied first), and splits it into header and data. Throws
// ProtocolError for an empty frame or a decoded frame under 3 bytes, EncodingError for
// malformed COBS or a CRC mismatch.
DecodedPacket unframe(std::span<const std::uint8_t> frame);

}  // namespace envelope

}  // namespace korvel
