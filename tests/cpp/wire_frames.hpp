#pragma once

// Frames a node sends, built with the library's own framing: for the suites that feed
// bytes to the client, to the session or to the handshake.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/protocol/device_agnostic_protocol.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel::test {

inline const ByteBuffer kIdRequest(wire::kDeviceIdRequestFrame.begin(), wire::kDeviceIdRequestFrame.end());
inline const ByteBuffer kRejection(wire::kRejectionFrame.begin(), wire::kRejectionFrame.end());

// The frame of a packet body (header byte, then data).
inline ByteBuffer frame_of(const ByteBuffer& body) {
    return DeviceAgnosticProtocol().construct_packet(body);
}

// The identification reply: the device-ID header, the device-ID code, the identifier little-endian.
inline ByteBuffer id_reply(std::uint8_t code, std::uint64_t identifier) {
    ByteBuffer body{wire::kDeviceIdHeader, code};
    for (int i = 0; i < 8; ++i) {
        body.push_back(static_cast<std::uint8_t>(identifier >> (8 * i)));
    }
    return frame_of(body);
}

// A data packet carrying `data`.
inline ByteBuffer data_frame(const ByteBuffer& data) {
    ByteBuffer body(data.size() + 1, wire::kDataHeader);
    std::copy(data.begin(), data.end(), body.begin() + 1);
    return frame_of(body);
}

// A well-framed packet whose CRC does not match its body.
inline ByteBuffer bad_crc_frame() {
    ByteBuffer frame = data_frame({0x11, 0x22, 0x33});
    frame[1] ^= 0x5A;  // first CRC byte
    return frame;
}

inline ByteBuffer repeat(const ByteBuffer& piece, std::size_t times) {
    ByteBuffer out;
    for (std::size_t i = 0; i < times; ++i) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

}  // namespace korvel::test
