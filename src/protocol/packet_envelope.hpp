#pragma once

#include <cstdint>
#include <span>

#include "korvel/protocol/abstract_protocol.hpp"

namespace korvel::detail {

// AbstractProtocol::deconstruct_packet for a frame held anywhere (a view into a read
// buffer, say, so that it need not be copied first), with the same failures.
DecodedPacket deconstruct_frame(std::span<const std::uint8_t> frame);

}  // namespace korvel::detail
