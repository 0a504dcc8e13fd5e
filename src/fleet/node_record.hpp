#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "fleet/link_status.hpp"
#include "fleet/node_address.hpp"
#include "korvel/core/device_type.hpp"
#include "korvel/fleet/fleet_options.hpp"

namespace korvel {

// One node as every thread sees it: what the application gave, and the status its loop
// copies from the node's link for status() and send_packet().
struct NodeRecord : NodeAddress {
    using NodeAddress::NodeAddress;

    unsigned loop = 0;  // set before the node is handed to a loop

    std::atomic<NodeState> state{NodeState::Connecting};
    std::atomic<DeviceType> device_type{DeviceType::UNKNOWN};
    std::atomic<std::uint64_t> unique_id{0};
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> bad_frames{0};
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<std::uint64_t> streaming_link{0};

    // On the loop's thread, after each input to the link. Plain stores (no fence): each
    // field is read on its own. The end's text is copied only when a link has ended
    // since, so a packet costs no lock.
    void publish(const LinkStatus& link) {
        state.store(link.state, std::memory_order_release);
        device_type.store(link.device_type, std::memory_order_release);
        unique_id.store(link.unique_id, std::memory_order_release);
        packets.store(link.packets, std::memory_order_relaxed);
        bad_frames.store(link.bad_frames, std::memory_order_relaxed);
        reconnects.store(link.reconnects, std::memory_order_relaxed);
        streaming_link.store(link.streaming_link, std::memory_order_release);
        if (link.ends != ends_published) {
            ends_published = link.ends;
            const std::lock_guard lock(error_mutex);
            last_error = link.last_error;
            last_reason = link.reason;
        }
    }

    // What a new link of this node (after a restart) carries on from.
    LinkStatus snapshot() const {
        LinkStatus link;
        link.state = state.load();
        link.device_type = device_type.load();
        link.unique_id = unique_id.load();
        link.packets = packets.load(std::memory_order_relaxed);
        link.bad_frames = bad_frames.load(std::memory_order_relaxed);
        link.reconnects = reconnects.load(std::memory_order_relaxed);
        link.streaming_link = streaming_link.load();
        link.ends = ends_published;
        std::tie(link.last_error, link.reason) = last_end();
        return link;
    }

    std::pair<std::string, DisconnectReason> last_end() const {
        const std::lock_guard lock(error_mutex);
        return {last_error, last_reason};
    }

private:
    std::uint64_t ends_published = 0;  // the loop's thread only
    mutable std::mutex error_mutex;    // guards the two below
    std::string last_error;
    DisconnectReason last_reason = DisconnectReason::None;
};

}  // namespace korvel
