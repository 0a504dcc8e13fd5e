#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "fleet/endpoint.hpp"
#include "korvel/core/device_type.hpp"
#include "korvel/fleet/fleet.hpp"

namespace korvel {

// One node as every thread sees it: what the application gave, and the status its loop
// keeps up to date for status() and send_packet().
struct NodeRecord {
    NodeRecord(NodeId node, std::string host, std::uint16_t port_number, std::optional<Endpoints> literal)
        : id(node), address(std::move(host)), port(port_number), numeric(std::move(literal)) {}

    const NodeId id;
    const std::string address;
    const std::uint16_t port;
    const std::optional<Endpoints> numeric;  // set for an IP literal, which needs no lookup
    unsigned loop = 0;                       // set before the node is handed to a loop

    std::atomic<NodeState> state{NodeState::Connecting};
    std::atomic<DeviceType> device_type{DeviceType::UNKNOWN};
    std::atomic<std::uint64_t> unique_id{0};
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> bad_frames{0};
    std::atomic<std::uint64_t> reconnects{0};
    // Which connection attempt streams now (0: none), so a frame sent for one link
    // never reaches the next.
    std::atomic<std::uint64_t> streaming_link{0};

    std::string last_error_text() const {
        const std::lock_guard lock(error_mutex);
        return last_error;
    }
    void set_last_error(std::string text) {
        const std::lock_guard lock(error_mutex);
        last_error = std::move(text);
    }

private:
    mutable std::mutex error_mutex;  // guards last_error
    std::string last_error;
};

}  // namespace korvel
