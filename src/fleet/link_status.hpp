#pragma once

#include <cstdint>
#include <string>

#include "korvel/core/device_type.hpp"
#include "korvel/core/disconnect_reason.hpp"
#include "korvel/fleet/fleet_options.hpp"

namespace korvel {

// What a link shows of itself to status() and send_packet(), kept in plain fields by
// its machine; the loop copies it to the node's record after each input.
struct LinkStatus {
    NodeState state = NodeState::Connecting;
    DeviceType device_type = DeviceType::UNKNOWN;  // of the last identification
    std::uint64_t unique_id = 0;
    std::uint64_t packets = 0;
    std::uint64_t bad_frames = 0;
    std::uint64_t reconnects = 0;
    // Which connection attempt streams now (0: none), so a frame sent for one link
    // never reaches the next.
    std::uint64_t streaming_link = 0;
    std::uint64_t ends = 0;  // links ended so far: last_error is new when this is
    std::string last_error;
    DisconnectReason reason = DisconnectReason::None;
};

}  // namespace korvel
