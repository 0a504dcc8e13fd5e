#pragma once

#include <cstdint>

#include "korvel/core/byte_buffer.hpp"

namespace korvel {

// Little-endian readers. Precondition: 0 <= offset and offset + width <= data.size();
// a broken precondition trips an assertion in debug builds and is not checked otherwise.
std::int8_t bytes_to_int8(const ByteBuffer& data, std::int32_t offset);
std::uint8_t bytes_to_uint8(const ByteBuffer& data, std::int32_t offset);
std::int16_t bytes_to_int16(const ByteBuffer& data, std::int32_t offset);
std::uint16_t bytes_to_uint16(const ByteBuffer& data, std::int32_t offset);
std::int32_t bytes_to_int32(const ByteBuffer& data, std::int32_t offset);
std::uint32_t bytes_to_uint32(const ByteBuffer& data, std::int32_t offset);
std::int64_t bytes_to_int64(const ByteBuffer& data, std::int32_t offset);
std::uint64_t bytes_to_uint64(const ByteBuffer& data, std::int32_t offset);
float bytes_to_float(const ByteBuffer& data, std::int32_t offset);
double bytes_to_double(const ByteBuffer& data, std::int32_t offset);

}  // namespace korvel
