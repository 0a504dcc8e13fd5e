#pragma once

// The values a node and a client must agree on, in one place. Everything else (the
// packet handlers, the session, the simulated node, the tests) takes them from here.

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvel::wire {

// Header byte of a packet: the first byte of its body.
inline constexpr std::uint8_t kDataHeader = 0xFD;       // records from the node
inline constexpr std::uint8_t kDeviceIdHeader = 0xFE;   // identification request and reply
inline constexpr std::uint8_t kRejectionHeader = 0xFF;  // "your last frame could not be read"

// Device-ID codes in the identification reply (its first data byte).
inline constexpr std::uint8_t kVessiraCode = 255;
inline constexpr std::uint8_t kStrainorCode = 254;

// Sub-headers: the first byte of each three-byte record in a data packet.
inline constexpr std::uint8_t kTemperatureFlowSubHeader = 0xFF;  // Vessira temperature, Strainor flow rate
inline constexpr std::uint8_t kPressureSubHeader = 0xFE;         // Strainor pressure

// Ends every frame, and appears nowhere inside one.
inline constexpr std::uint8_t kFrameDelimiter = 0x00;
// Largest frame accepted, delimiter not counted.
inline constexpr std::size_t kMaxFrameSize = 65536;

// Frames of the two bodies that are a header alone (CRC-16 low byte first, then COBS):
// the identification request and the rejection.
inline constexpr std::array<std::uint8_t, 5> kDeviceIdRequestFrame{0x04, 0xFA, 0x02, kDeviceIdHeader, kFrameDelimiter};
inline constexpr std::array<std::uint8_t, 5> kRejectionFrame{0x04, 0xFD, 0x02, kRejectionHeader, kFrameDelimiter};

}  // namespace korvel::wire
