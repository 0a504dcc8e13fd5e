/*
 * Computes what an event costs a sink's byte bound: the fixed event size, plus the packet data
 * only beyond PacketData::kInline, plus the length of any warning or disconnect message.
 */
#include "fleet/event_sink.hpp"

#include <variant>

namespace korvel {

std::size_t footprint(const FleetEvent& event) {
    std::size_t size = sizeof(FleetEvent);
    if (const auto* packet = std::get_if<NodePacket>(&event.what)) {
        if (packet->data.size() > PacketData::kInline) {
            size += packet->data.size();
        }
    } else if (const auto* warning = std::get_if<NodeWarning>(&event.what)) {
        size += warning->message.size();
    } else if (const auto* gone = std::get_if<NodeDisconnected>(&event.what)) {
        size += gone->message.size();
    }
    return size;
}

}  // namespace korvel
