#pragma once

#include <cstdint>
#include <vector>

#include "korvel/core/byte_buffer.hpp"
#include "options.hpp"
#include "readings.hpp"

namespace korvel::sim {

// Builds the frames a node sends. Where the values repeat (wave values, no
// timestamps), the frames of one period are built once and reused.
class FrameFactory {
public:
    explicit FrameFactory(const Options& options);

    // The identification reply: device-ID code + 8-byte little-endian identifier.
    const ByteBuffer& id_reply() const { return reply; }

    // Appends the frame of data packet `number` (counted from 1) to `out`. A scripted
    // node sends its script's packets in turn: packet n is the script's (n - 1) % count.
    void append_data_frame(std::uint64_t number, bool bad_crc, ByteBuffer& out) const;

    // A well-formed data packet whose frame is longer than the frame limit.
    ByteBuffer oversize_frame() const;

    // `size` non-zero bytes: never a delimiter.
    static ByteBuffer garbage(std::uint32_t size);

    // Frame of a packet body, by the library's framing; its CRC deliberately wrong when
    // `bad_crc` is set.
    static ByteBuffer frame_body(const ByteBuffer& body, bool bad_crc);

private:
    static constexpr std::uint64_t period = Readings::period();

    ByteBuffer data_body(std::uint64_t number, std::uint32_t records, bool timestamp) const;
    ByteBuffer scripted_body(std::size_t index) const;
    std::size_t scripted_index(std::uint64_t number) const;

    Readings readings;
    std::uint32_t records;
    bool timestamp;
    ByteBuffer reply;
    std::vector<ByteBuffer> cache;  // frame of packet n at n % period, when cacheable
    const ScriptNode* scripted;
    std::vector<ByteBuffer> scripted_frames;  // of the script's packets, in order
};

}  // namespace korvel::sim
