#pragma once

#include <cstdint>

#include "korvel/protocol/wire.hpp"

namespace korvel::Protocol::NodeHeader {

// Header byte of a packet. 254 (identification request and reply) is deliberately
// not a member: it belongs to the identification exchange only.
enum class General : std::uint8_t {
    MalformedPacket = wire::kRejectionHeader,
    Data = wire::kDataHeader,
};

// Reserved for Vessira-specific headers; none are defined yet.
enum class Vessira : std::uint8_t {};

}  // namespace korvel::Protocol::NodeHeader

namespace korvel {

// Header byte of the identification request and its reply.
using wire::kDeviceIdHeader;

}  // namespace korvel
