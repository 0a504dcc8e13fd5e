/*
 * Builds the byte frames a simulated node sends, each through the library's envelope framing. The
 * constructor builds the identification reply once. For a scripted node it also frames every
 * script packet up front; otherwise, when the readings repeat, carry no send time and are small
 * enough, it frames one period of data packets. append_data_frame then takes one of three paths:
 * it copies a scripted frame, copies a cached frame, or builds a fresh frame when there is no
 * cache or a bad CRC is asked for.
 */
#include "frames.hpp"

#include <time.h>

#include "korvel/core/cobs.hpp"
#include "korvel/protocol/packet_envelope.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel::sim {
namespace {

// The send time rides in records the model reads.
constexpr std::uint8_t sub_time = wire::kTemperatureFlowSubHeader;
// Frames beyond this are built per packet rather than kept for reuse.
constexpr std::size_t max_cached_frame = 64 * 1024;

// Each record takes three bytes: its sub-header, then the raw value cut to 16 bits, low byte
// first.
void put_record(ByteBuffer& body, Record record) {
    const auto value = static_cast<std::uint16_t>(record.raw);
    body.push_back(record.sub_header);
    body.push_back(static_cast<std::uint8_t>(value & 0xFFu));
    body.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Whole seconds scaled to nanoseconds, plus the nanosecond part.
std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

FrameFactory::FrameFactory(const Options& options)
    : readings(options), records(options.records), timestamp(options.timestamp), scripted(options.scripted) {
    ByteBuffer body{wire::kDeviceIdHeader, options.device_code};
    for (int i = 0; i < 8; ++i) {
        body.push_back(static_cast<std::uint8_t>(options.unique_id >> (8 * i)));
    }
    reply = frame_body(body, false);

    if (scripted != nullptr) {
        scripted_frames.reserve(scripted->packets.size());
        for (std::size_t i = 0; i < scripted->packets.size(); ++i) {
            scripted_frames.push_back(frame_body(scripted_body(i), false));
        }
        return;
    }
    // Three bytes per record plus eight must fit under the cache limit; for example, 10 records
    // give 38 bytes. Timestamped packets change on every send, so they are never cached.
    if (readings.periodic() && !timestamp && records * 3u + 8u <= max_cached_frame) {
        cache.reserve(period);
        for (std::uint64_t n = 0; n < period; ++n) {
            cache.push_back(frame_body(data_body(n, records, false), false));
        }
    }
}

ByteBuffer FrameFactory::frame_body(const ByteBuffer& body, bool bad_crc) {
    ByteBuffer frame = envelope::frame(body);
    if (bad_crc) {
        // The library's frame with its CRC (the first two bytes it encodes) spoiled.
        ByteBuffer checksummed = cobs_decode(frame);
        checksummed[0] ^= 0xA5;
        checksummed[1] ^= 0xA5;
        frame = cobs_encode(checksummed);
    }
    return frame;
}

ByteBuffer FrameFactory::data_body(std::uint64_t number, std::uint32_t count, bool with_time) const {
    ByteBuffer body;
    // One header byte, three bytes per record, and twelve bytes for the four time records.
    body.reserve(1 + 3 * std::size_t{count} + (with_time ? 12 : 0));
    body.push_back(wire::kDataHeader);
    const Readings::Packet packet = readings.packet(number);
    for (std::uint32_t k = 0; k < count; ++k) {
        put_record(body, readings.record(packet, k));
    }
    if (with_time) {
        const std::uint64_t now = monotonic_ns();
        // The 64-bit time goes out as four 16-bit parts, least significant first, each as a record
        // under sub_time.
        for (int part = 0; part < 4; ++part) {
            const auto bits = static_cast<std::uint16_t>(now >> (16 * part));
            body.push_back(sub_time);
            body.push_back(static_cast<std::uint8_t>(bits & 0xFFu));
            body.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
    }
    return body;
}

ByteBuffer FrameFactory::scripted_body(std::size_t index) const {
    const std::vector<Record>& given = scripted->packets[index].records;
    ByteBuffer body;
    body.reserve(1 + 3 * given.size());
    body.push_back(wire::kDataHeader);
    for (const Record& record : given) {
        put_record(body, record);
    }
    return body;
}

// Numbers 0 and 1 both map to script packet 0. With three script packets, number 4 maps to index
// 0.
std::size_t FrameFactory::scripted_index(std::uint64_t number) const {
    // Packets sent before the identification reply (--data-before-id) count from 0.
    return static_cast<std::size_t>((number == 0 ? 0 : number - 1) % scripted_frames.size());
}

void FrameFactory::append_data_frame(std::uint64_t number, bool bad_crc, ByteBuffer& out) const {
    if (scripted != nullptr) {
        if (scripted_frames.empty()) {
            return;  // a node the script gives no packets
        }
        const std::size_t index = scripted_index(number);
        // Bad-CRC frames are built fresh on every call, while good ones come from scripted_frames;
        // when bad_crc is false, `frame` stays empty and unused.
        const ByteBuffer frame = bad_crc ? frame_body(scripted_body(index), true) : ByteBuffer{};
        const ByteBuffer& chosen = bad_crc ? frame : scripted_frames[index];
        out.insert(out.end(), chosen.begin(), chosen.end());
        return;
    }
    if (!bad_crc && !cache.empty()) {
        // The cache was filled for packet numbers 0 to period−1, so number % period picks the
        // frame with the same values.
        const ByteBuffer& frame = cache[number % period];
        out.insert(out.end(), frame.begin(), frame.end());
        return;
    }
    const ByteBuffer frame = frame_body(data_body(number, records, timestamp), bad_crc);
    out.insert(out.end(), frame.begin(), frame.end());
}

ByteBuffer FrameFactory::oversize_frame() const {
    // Records enough for a body past the frame limit: its frame is longer still.
    return frame_body(data_body(0, static_cast<std::uint32_t>(wire::kMaxFrameSize / 3 + 1), false), false);
}

ByteBuffer FrameFactory::garbage(std::uint32_t size) {
    ByteBuffer bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        // The values cycle through 1 to 255 and never reach 0. For example, i = 254 gives 255, and
        // i = 255 gives 1.
        bytes[i] = static_cast<std::uint8_t>(1 + i % 255);
    }
    return bytes;
}

}  // namespace korvel::sim
