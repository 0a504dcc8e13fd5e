#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/core/device_type.hpp"
#include "korvel/core/disconnect_reason.hpp"

namespace korvel {

// A node's handle in its fleet: never 0, never reused.
using NodeId = std::uint64_t;

// The node answered the identification request: it streams from now on.
struct NodeConnected {
    DeviceType device_type = DeviceType::UNKNOWN;
    std::uint64_t unique_id = 0;
};

// A packet's data. Up to kInline bytes (five records) are kept in place: most packets
// are that short, and an event loop that hands a heap buffer per packet to another
// thread spends more time in the allocator than in decoding. The size is kept small
// too: every event crosses from the loop's core to the consumer's.
class PacketData {
public:
    static constexpr std::size_t kInline = 15;

    PacketData() = default;
    // Copies short data in place; keeps a long buffer as it is.
    explicit PacketData(ByteBuffer&& bytes) { assign(std::move(bytes)); }

    void assign(ByteBuffer&& bytes) {
        if (bytes.size() <= kInline) {
            heap.clear();
            std::copy(bytes.begin(), bytes.end(), inline_bytes.begin());
            inline_size = static_cast<std::uint8_t>(bytes.size());
        } else {
            heap = std::move(bytes);
            inline_size = 0;
        }
    }

    const std::uint8_t* data() const { return heap.empty() ? inline_bytes.data() : heap.data(); }
    std::size_t size() const { return heap.empty() ? inline_size : heap.size(); }
    bool empty() const { return size() == 0; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }
    std::uint8_t operator[](std::size_t index) const { return data()[index]; }
    std::span<const std::uint8_t> bytes() const { return {data(), size()}; }
    ByteBuffer to_vector() const { return ByteBuffer(begin(), end()); }

private:
    ByteBuffer heap;  // data longer than kInline; empty otherwise
    std::array<std::uint8_t, kInline> inline_bytes{};
    std::uint8_t inline_size = 0;
};

// One packet as the node sent it, checked and split by the packet envelope.
struct NodePacket {
    PacketData data;
    DeviceType device_type = DeviceType::UNKNOWN;  // the model that reads `data`
    std::uint8_t header = 0;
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
    DisconnectReason reason = DisconnectReason::None;  // what `message` says, as a value
};

// What Fleet::poll() hands out, in order per node.
struct FleetEvent {
    NodeId node = 0;
    std::chrono::system_clock::time_point time{};  // when the loop received it
    std::variant<NodeConnected, NodePacket, NodeWarning, NodeDisconnected> what;
};

}  // namespace korvel
