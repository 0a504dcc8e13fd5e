#pragma once

#include <cstdint>
#include <utility>

#include "korvel/protocol/abstract_protocol.hpp"

namespace korvel {

// Device-ID code and 64-bit hardware identifier from an identification reply.
using DeviceDetails = std::pair<std::uint8_t, std::uint64_t>;

// Talks to a node before its model is known: builds the identification request
// and reads the reply.
class DeviceAgnosticProtocol : public AbstractProtocol {
public:
    // Nothing can be interpreted before the model is known: always an empty map.
    TypedValueMap interpret_data(const ByteBuffer& data) const override;

    // The identification request frame: 04 FA 02 FE 00.
    ByteBuffer create_device_id_request() const;

    // Reads code and identifier from the nine data bytes of a reply.
    // Throws ProtocolError when `data` is not exactly nine bytes.
    DeviceDetails extract_device_details(const ByteBuffer& data) const;
};

}  // namespace korvel
