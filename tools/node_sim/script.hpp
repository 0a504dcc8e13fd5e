#pragma once

// The script a node serves with --script: given nodes, each with given data packets at
// given times, so that a recording can be played back on the wire (korvel replay).
//
// A text file, one item per line; blank lines and anything after '#' are ignored:
//
//   node CODE ID             a node: device-ID code 0-255 and 64-bit identifier (each
//                            decimal or 0x hex); the lines after it are its packets
//   OFFSET SUB:RAW...        a data packet of the node above: seconds after the client's
//                            identification (0 or more, not before the node's previous
//                            packet), then 1 to 10000 records: sub-header 0-255, a colon,
//                            the signed 16-bit reading (-32768 to 32767)
//   length SECONDS           once, anywhere: how long one round lasts for --loop, at
//                            least the last offset of every node (default that offset)
//
//   node 255 0x0102030405060708
//   0 255:2150
//   0.1 255:2153
//   node 254 0x0102030405060709
//   0.05 255:1200 254:14696

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::sim {

// One record of a data packet: its sub-header and raw little-endian int16 value.
struct Record {
    std::uint8_t sub_header;
    std::int16_t raw;
};

struct ScriptPacket {
    double offset = 0;  // seconds after identification, at speed 1
    std::vector<Record> records;
};

struct ScriptNode {
    std::uint8_t device_code = 0;
    std::uint64_t unique_id = 0;
    std::vector<ScriptPacket> packets;  // offsets never decrease
};

struct Script {
    std::vector<ScriptNode> nodes;
    double length = 0;  // of one round with --loop: at least every packet's offset
};

// A line of the script that is wrong; what() reads "line N: why".
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a script. Throws ScriptError for a line that is none of the three kinds above, a
// number out of its range, a packet before any node or without records, an offset below
// the previous one, a second length or a length shorter than an offset; and (naming no
// line) for a script without nodes or with more than `max_nodes`.
Script parse_script(std::string_view text, std::size_t max_nodes);

}  // namespace korvel::sim
