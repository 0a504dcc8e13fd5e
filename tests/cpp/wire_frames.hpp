#pragma once

// Frames a node sends, built with the library's own framing: for the suites that feed
// bytes to the client, to the session or to the handshake.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/protocol/device_agnostic_protocol.hpp"

namespace korvel::test {

inline const ByteBuffer kIdRequest{0x04, 0xFA, 0x02, 0xFE, 0x00};
inline const ByteBuffer kRejection{0x04, 0xFD, 0x02, 0xFF, 0x00};

// The frame of a packet body (header byte, then data).
inline ByteBuffer frame_of(const ByteBuffer& body) {
    return DeviceAgnosticProtocol().construct_packet(body);
}

// The identification reply: header 254, the device-ID code, the identifier little-endian.
inline ByteBuffer id_reply(std::uint8_t code, std::uint64_t identifier) {
    ByteBuffer body{0xFE, code};
    for (int i = 0; i < 8; ++i) {
        body.push_back(static_cast<std::uint8_t>(identifier >> (8 * i)));
    }
    return frame_of(body);
}

// A data packet (header 253) carrying `data`.
inline ByteBuffer data_frame(const ByteBuffer& data) {
    ByteBuffer body(data.size() + 1, 0xFD);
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
