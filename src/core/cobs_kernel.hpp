#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "korvel/core/byte_buffer.hpp"

namespace korvel::detail {

// cobs_decode, with the first decoded bytes split off: up to head_size of them go to
// `head` (head_len says how many), the rest is returned. Lets the packet envelope
// take the CRC and header off without moving the data afterwards. Same failures,
// in the same order, as cobs_decode.
ByteBuffer cobs_decode_split(std::span<const std::uint8_t> frame, std::uint8_t* head, std::size_t head_size,
                             std::size_t& head_len);

}  // namespace korvel::detail
