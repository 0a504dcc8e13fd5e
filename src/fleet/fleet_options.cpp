/*
 * Maps FleetBackend and NodeState values to their lower-case names.
 */
#include "korvel/fleet/fleet_options.hpp"

namespace korvel {

// Values outside the enum fall through the switch and map to "auto".
const char* to_string(FleetBackend backend) {
    switch (backend) {
        case FleetBackend::Auto:
            return "auto";
        case FleetBackend::Epoll:
            return "epoll";
        case FleetBackend::IoUring:
            return "io_uring";
    }
    return "auto";
}

// Values outside the enum map to "waiting".
const char* to_string(NodeState state) {
    switch (state) {
        case NodeState::Connecting:
            return "connecting";
        case NodeState::Identifying:
            return "identifying";
        case NodeState::Streaming:
            return "streaming";
        case NodeState::Waiting:
            return "waiting";
    }
    return "waiting";
}

}  // namespace korvel
