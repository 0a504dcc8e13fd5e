/*
 * Wraps packet bodies into checksummed COBS frames and unwraps them through the envelope helpers,
 * and builds the rejection frame, whose body is the rejection header alone.
 */
#include "korvel/protocol/abstract_protocol.hpp"

#include "korvel/protocol/wire.hpp"

namespace korvel {

ByteBuffer AbstractProtocol::construct_packet(const ByteBuffer& packet) const {
    return envelope::frame(packet);
}

DecodedPacket AbstractProtocol::deconstruct_packet(const ByteBuffer& packet) const {
    return envelope::unframe(packet);
}

ByteBuffer AbstractProtocol::create_rejection_packet() const {
    return envelope::frame({wire::kRejectionHeader});
}

}  // namespace korvel
