#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/core/device_type.hpp"

namespace korvel {

// A node's handle in its fleet: never 0, never reused.
using NodeId = std::uint64_t;

// The node answered the identification request: it streams from now on.
struct NodeConnected {
    DeviceType device_type = DeviceType::UNKNOWN;
    std::uint64_t unique_id = 0;
};

// One packet as the node sent it, checked and split by the packet envelope.
struct NodePacket {
    std::uint8_t header = 0;
    ByteBuffer data;
    DeviceType device_type = DeviceType::UNKNOWN;  // the model that reads `data`
};

// A frame the node sent could not be used; the rejection packet has gone back.
struct NodeWarning {
    std::int32_t code = 0;
    std::string message;
};

// The link ended (or could not be made); the fleet tries again after `retry_in`.
struct NodeDisconnected {
    std::int32_t code = 0;
    std::string message;
    std::chrono::duration<double> retry_in{0};
};

// What Fleet::poll() hands out, in order per node.
struct FleetEvent {
    NodeId node = 0;
    std::chrono::system_clock::time_point time{};  // when the loop received it
    std::variant<NodeConnected, NodePacket, NodeWarning, NodeDisconnected> what;
};

}  // namespace korvel
