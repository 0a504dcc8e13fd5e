/*
 * Builds the identification request and reads identification replies into device details. It
 * interprets no readings, so interpret_data always returns an empty map.
 */
#include "korvel/protocol/device_agnostic_protocol.hpp"

#include "korvel/core/byte_readers.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel {

TypedValueMap DeviceAgnosticProtocol::interpret_data(const ByteBuffer& /*data*/) const {
    return {};
}

ByteBuffer DeviceAgnosticProtocol::create_device_id_request() const {
    return envelope::frame({wire::kDeviceIdHeader});
}

DeviceDetails DeviceAgnosticProtocol::extract_device_details(const ByteBuffer& data) const {
    // A reply body holds exactly nine bytes: a device code byte, then the 64-bit identifier read
    // from offset 1.
    if (data.size() != 9) {
        throw ProtocolError("Protocol: Data is not correct size to contain device details");
    }
    return {data[0], bytes_to_uint64(data, 1)};
}

}  // namespace korvel
