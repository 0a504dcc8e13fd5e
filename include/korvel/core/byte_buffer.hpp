#pragma once

#include <cstdint>
#include <vector>

namespace korvel {

// Every frame, packet body and data payload on the wire.
using ByteBuffer = std::vector<std::uint8_t>;

}  // namespace korvel
