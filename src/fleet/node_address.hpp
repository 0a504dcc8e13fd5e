#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fleet/endpoint.hpp"
#include "korvel/fleet/fleet_event.hpp"

namespace korvel {

// Where a node is, as the application gave it; fixed for the node's life, so any thread
// may read it.
struct NodeAddress {
    NodeAddress(NodeId node, std::string host, std::uint16_t port_number, std::optional<Endpoints> literal)
        : id(node), address(std::move(host)), port(port_number), numeric(std::move(literal)) {}

    const NodeId id;
    const std::string address;
    const std::uint16_t port;
    const std::optional<Endpoints> numeric;  // set for an IP literal, which needs no lookup
};

}  // namespace korvel
