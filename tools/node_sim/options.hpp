#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/protocol/wire.hpp"

namespace korvel::sim {

struct Script;
struct ScriptNode;

// What the data packets hold: values that look like a sensor's, or the fixed sine
// whose frames repeat every 360 packets (cheapest for floods).
enum class ValueStyle { sensor, wave };

// Everything the command line can set. Counts of 0 mean "off" / "no limit".
struct Options {
    std::uint32_t nodes = 1;  // listening sockets served by the one event loop
    std::uint16_t port = 0;   // of the first node; the others follow it (0: each any free port)
    std::uint8_t device_code = wire::kVessiraCode;
    std::vector<std::uint8_t> models{wire::kVessiraCode};  // given to the nodes in turn
    std::uint64_t unique_id = 0x0102030405060708ULL;       // of the first node; the others count up

    double rate = 10.0;  // data packets per second per connection
    bool flood = false;
    std::uint32_t records = 1;  // the model's default when not given: 2 for strainor (flow and pressure)
    bool records_given = false;
    std::uint64_t count = 0;
    bool timestamp = false;
    ValueStyle values = ValueStyle::sensor;
    std::optional<double> set_point;    // of temperature or flow; default from the identifier
    std::optional<std::uint64_t> seed;  // of the sensor values' noise; default the identifier

    std::uint64_t bad_crc_every = 0;
    bool split_writes = false;
    std::uint32_t frames_per_write = 1;
    bool oversize = false;
    std::uint32_t garbage = 0;
    bool silent = false;
    std::uint32_t id_delay_ms = 0;
    bool no_id = false;
    std::uint32_t data_before_id = 0;
    std::uint64_t close_after = 0;
    std::uint64_t reset_after = 0;

    std::string script;                    // --script FILE ("-": standard input); empty: no script
    double speed = 1.0;                    // of the script's offsets; 0 means as fast as the client takes them (flood)
    bool loop = false;                     // the script starts again after its length
    const ScriptNode* scripted = nullptr;  // the node's packets, when serving a script
    double round_length = 0;               // the script's length, with --loop

    std::uint32_t max_connections = 0;
    bool quiet = false;
    bool live = false;
};

// Result of reading the command line: options, or a reason to stop before serving.
struct ParseResult {
    std::optional<Options> options;
    bool show_help = false;
    std::string error;  // set when the command line is not usable
};

ParseResult parse_options(const std::vector<std::string>& args);

// The options node `index` (from 0) serves with: port + index (or 0), identifier + index,
// the next model in turn and that model's default records; the rest as given.
Options node_options(const Options& all, std::uint32_t index);

// The options scripted node `index` serves with: its model, identifier and packets from
// `script`, its port as above, the rest as given. A node without packets is silent.
Options node_options(const Options& all, const Script& script, std::uint32_t index);

// The most nodes one process serves.
std::uint32_t max_node_count();

// The --help text.
std::string usage_text();

}  // namespace korvel::sim
