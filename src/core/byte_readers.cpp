/*
 * Reads fixed-width little-endian integers and floating-point values from a ByteBuffer at a byte
 * offset. One template builds the unsigned value byte by byte, and each signed or floating
 * accessor reinterprets those bits with std::bit_cast, so results do not depend on host byte order
 * or alignment.
 */
#include "korvel/core/byte_readers.hpp"

#include <bit>
#include <cassert>
#include <cstddef>

namespace korvel {
namespace {

// Assembles sizeof(U) bytes little-endian, whatever the host order or alignment.
template <typename U>
U read_le(const ByteBuffer& data, std::int32_t offset) {
    // The offset must be non-negative and the whole value must fit inside the buffer; when
    // assertions are compiled out, nothing checks this.
    assert(offset >= 0 && static_cast<std::size_t>(offset) + sizeof(U) <= data.size());
    const std::uint8_t* p = data.data() + offset;
    U v = 0;
    for (std::size_t k = 0; k < sizeof(U); ++k) {
        // Byte k lands k bytes up, so the bytes 0x34 then 0x12, read as 16 bits, give 0x1234.
        v = static_cast<U>(v | (static_cast<U>(p[k]) << (8 * k)));
    }
    return v;
}

}  // namespace

std::int8_t bytes_to_int8(const ByteBuffer& data, std::int32_t offset) {
    return std::bit_cast<std::int8_t>(read_le<std::uint8_t>(data, offset));
}
std::uint8_t bytes_to_uint8(const ByteBuffer& data, std::int32_t offset) {
    return read_le<std::uint8_t>(data, offset);
}
std::int16_t bytes_to_int16(const ByteBuffer& data, std::int32_t offset) {
    // bit_cast keeps the bits as they are, so 0xFF 0xFF reads as -1.
    return std::bit_cast<std::int16_t>(read_le<std::uint16_t>(data, offset));
}
std::uint16_t bytes_to_uint16(const ByteBuffer& data, std::int32_t offset) {
    return read_le<std::uint16_t>(data, offset);
}
std::int32_t bytes_to_int32(const ByteBuffer& data, std::int32_t offset) {
    return std::bit_cast<std::int32_t>(read_le<std::uint32_t>(data, offset));
}
std::uint32_t bytes_to_uint32(const ByteBuffer& data, std::int32_t offset) {
    return read_le<std::uint32_t>(data, offset);
}
std::int64_t bytes_to_int64(const ByteBuffer& data, std::int32_t offset) {
    return std::bit_cast<std::int64_t>(read_le<std::uint64_t>(data, offset));
}
std::uint64_t bytes_to_uint64(const ByteBuffer& data, std::int32_t offset) {
    return read_le<std::uint64_t>(data, offset);
}
float bytes_to_float(const ByteBuffer& data, std::int32_t offset) {
    return std::bit_cast<float>(read_le<std::uint32_t>(data, offset));
}
double bytes_to_double(const ByteBuffer& data, std::int32_t offset) {
    return std::bit_cast<double>(read_le<std::uint64_t>(data, offset));
}

}  // namespace korvel
