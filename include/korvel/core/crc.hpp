#pragma once

#include <cstdint>

#include "korvel/core/byte_buffer.hpp"

namespace korvel {

// CRC-16, polynomial 0x0007, init 0, unreflected, no final XOR. Never fails.
std::uint16_t calculate_crc(const ByteBuffer& data);

// True exactly when `crc` equals calculate_crc(data).
bool check_crc(std::uint16_t crc, const ByteBuffer& data);

}  // namespace korvel
