/*
 * Turns the command-line words into one Options value and derives each node's options from it.
 * parse_options walks the arguments once, taking "--name value" or "--name=value" and noting every
 * option name it sees. After the loop it checks combinations and fills in defaults that depend on
 * other options, such as the records per packet from the model and flood at script speed 0. An
 * invalid_argument thrown by any parser is caught and returned as text in the ParseResult, not
 * thrown on. node_options then copies the parsed options for one node index, counting the port and
 * identifier up or taking model and identifier from a script node.
 */
#include "options.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include <set>

#include "korvel/protocol/wire.hpp"
#include "number.hpp"
#include "script.hpp"

namespace korvel::sim {
namespace {

// Each node holds a listening socket and its connections' descriptors.
constexpr std::uint32_t max_nodes = 10000;

// Gives every numeric option the same refusal message; for example "--port 70000" throws "invalid
// value for --port: 70000".
std::uint64_t parse_unsigned(const std::string& name, std::string_view text, std::uint64_t max) {
    if (const auto value = unsigned_of(text, max)) {
        return *value;
    }
    throw std::invalid_argument("invalid value for " + name + ": " + std::string(text));
}

// The limit is the largest value of T, so the cast never truncates: "--port 65536" is refused for
// a uint16_t, and a model code of 256 for a uint8_t.
template <typename T>
T parse_as(const std::string& name, const std::string& text) {
    return static_cast<T>(parse_unsigned(name, text, std::numeric_limits<T>::max()));
}

// A finite decimal number from `lo` to `hi` (exclusive of `lo` when `lo_open`).
double parse_double(const std::string& name, const std::string& text, double lo, double hi, bool lo_open) {
    // `used` is how many characters stod read, so trailing text fails the length check below:
    // "10x" reads 2 of 3 characters and is refused.
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        // stod throws on text it cannot read and on values out of range, such as "1e400";
        // resetting `used` makes any such non-empty text fail the length check.
        used = 0;
    }
    // isfinite refuses the "inf" and "nan" that stod reads; with `lo_open` a value equal to `lo`
    // is refused as well.
    if (used != text.size() || !std::isfinite(value) || value < lo || (lo_open && value == lo) || value > hi) {
        throw std::invalid_argument("invalid value for " + name + ": " + text);
    }
    return value;
}

// A rate above 0 with no real upper bound; 0 itself is refused, so a rate is never zero.
double parse_rate(const std::string& name, const std::string& text) {
    return parse_double(name, text, 0.0, std::numeric_limits<double>::max(), true);
}

// Only the two exact, lower-case names are accepted.
ValueStyle parse_values(const std::string& text) {
    if (text == "sensor") {
        return ValueStyle::sensor;
    }
    if (text == "wave") {
        return ValueStyle::wave;
    }
    throw std::invalid_argument("invalid value for --values: " + text + " (sensor or wave)");
}

// The two names map to their wire codes; anything else must be a code 0 to 255, in decimal or 0x
// hex.
std::uint8_t parse_one_model(const std::string& text) {
    if (text == "vessira") {
        return wire::kVessiraCode;
    }
    if (text == "strainor") {
        return wire::kStrainorCode;
    }
    return parse_as<std::uint8_t>("--model", text);
}

// A comma-separated list of models, given to the nodes in turn.
std::vector<std::uint8_t> parse_models(const std::string& text) {
    std::vector<std::uint8_t> models;
    std::size_t start = 0;
    for (;;) {
        // When no comma is left, `comma` is npos, and `comma - start` wraps to a huge count that
        // substr clamps, so the last piece runs to the end of the text. For example "vessira,7"
        // gives {the vessira code, 7}.
        const std::size_t comma = text.find(',', start);
        // An empty piece, as in "vessira,,7" or after a trailing comma, fails parse_one_model, so
        // a parsed list is never empty.
        models.push_back(parse_one_model(text.substr(start, comma - start)));
        if (comma == std::string::npos) {
            return models;
        }
        start = comma + 1;
    }
}

std::uint32_t default_records(std::uint8_t device_code) {
    return device_code == wire::kStrainorCode ? 2 : 1;  // a strainor reports flow and pressure together
}

// What a script gives its nodes: the options that would set it are refused beside --script.
constexpr const char* set_by_script[] = {"--nodes",   "--model",  "--id",        "--rate", "--flood",
                                         "--records", "--values", "--set-point", "--seed", "--timestamp"};

// Works from the names that were given, not their values, so even "--nodes 1" is refused beside
// --script. Without a script, --speed and --loop have nothing to act on and are refused.
void check_script_options(const Options& opt, const std::set<std::string>& given) {
    if (opt.script.empty()) {
        for (const char* name : {"--speed", "--loop"}) {
            if (given.count(name) != 0) {
                throw std::invalid_argument(std::string(name) + " needs --script");
            }
        }
        return;
    }
    for (const char* name : set_by_script) {
        if (given.count(name) != 0) {
            throw std::invalid_argument(std::string(name) + " does not go with --script (the script gives the " +
                                        "nodes, their models, identifiers and readings)");
        }
    }
}

}  // namespace

std::uint32_t max_node_count() {
    return max_nodes;
}

std::string usage_text() {
    return R"(Usage: korvel-node-sim [options]

A simulated sensor node. Listens on 127.0.0.1 and prints the port it got as the
first line of standard output (with --nodes N, N ports, one per line, first). Every connection is served on its own: when a
client sends the identification request (frame 04 FA 02 FE 00) the node replies
with its device-ID code and identifier (every request is answered), then, after
the first reply, streams data packets (header 0xFD, records of sub-header +
int16 little-endian) until --count is reached. Each connection has its own
stream and its own faults.

Node:
  --nodes N             serve N nodes (1-10000) from this one process, each on its
                        own port with its own identifier; every other option
                        applies to every node (default 1)
  --port N              TCP port to listen on (default 0: any free port); with
                        --nodes, the nodes take N, N+1, ... (0: each any free port)
  --model M[,M...]      vessira (code 255), strainor (code 254) or a device-ID
                        code 0-255 (default vessira); a list is given to the
                        nodes in turn
  --id N                64-bit identifier, decimal or 0x hex
                        (default 0x0102030405060708); node i has N + i
  --max-connections N   close connections beyond N open ones at once, per node
                        (0: no limit)

Data:
  --rate R              data packets per second per connection (default 10)
  --flood               send data packets as fast as the client takes them
  --records N           records per data packet (default 1 for vessira, 2 for
                        strainor; 300 gives ~900-byte frames). Vessira records are
                        all 0xFF (temperature); strainor records alternate 0xFF
                        (flow) and 0xFE (pressure), so by default every strainor
                        packet holds both
  --count N             stop sending after N data packets; the connection stays
                        open (default 0: no limit)
  --timestamp           append four 0xFF records to every data packet holding the
                        send time (CLOCK_MONOTONIC, nanoseconds, 64 bits) 16 bits
                        per record, least significant part first; the last 12
                        bytes of the data are: FF t0 t0' FF t1 t1' FF t2 t2' FF t3 t3'
                        and the packet still reads as a valid record list

Values:
  --values sensor|wave  sensor (default): each quantity sits at a set point, drifts
                        slowly (by up to 1 degC, 0.8 L/min, 1.5 PSI over minutes of
                        the packets' nominal time, packet number / --rate) and has
                        small noise per reading; the same options give the same
                        series on every connection. wave: a fixed sine over the
                        packet number (21.5 +- 5 degC, 12 +- 3 L/min, 14.696 +- 2
                        PSI, period 360 packets) whose frames are built once, for
                        floods that measure the client rather than the node
  --set-point X         where the temperature (degC, vessira) or the flow (L/min,
                        strainor) sits, -300 to 300 (default from --id:
                        18.00-25.99 degC or 8.00-15.99 L/min); strainor pressure
                        sits at 20.000-24.999 PSI, also from --id
  --seed N              seed of the drift and the noise (default: --id)

Faults (data packets are numbered from 1 after the identification reply):
  --bad-crc-every N     every Nth data packet carries a wrong CRC
  --split-writes        write each frame in three pieces, 2 ms apart
  --frames-per-write N  put N frames in each write
  --oversize            send one well-formed frame larger than 65,536 bytes right
                        after the identification reply
  --garbage N           send N non-zero bytes without a delimiter right after the
                        identification reply (they run into the next frame)
  --silent              never send data packets
  --id-delay-ms N       answer the identification request N ms late
  --no-id               never answer the identification request (data still
                        starts where the reply would have gone, unless --silent)
  --data-before-id N    send N data packets before the first identification
                        reply (extra: not counted by --count and the faults)
  --close-after N       orderly close (FIN) after N data packets; the node reads
                        on until the client closes too
  --reset-after N       reset (RST) after N data packets

Script (korvel replay's recordings played back):
  --script FILE         serve the nodes and data packets FILE gives ("-":
                        standard input), one node per "node" line, on ports as
                        with --nodes; each connection gets its node's packets
                        from the first, each at its offset after the
                        identification reply. The format:
                          node CODE ID       device-ID code, 64-bit identifier
                          OFFSET SUB:RAW...  a packet of the node above:
                                             seconds (never less than the
                                             previous packet's), then 1-10000
                                             records, sub-header and int16
                                             reading: 0.25 255:2150 254:-7
                          length SECONDS     one round for --loop (default:
                                             the last offset)
                        # starts a comment. --nodes, --model, --id, --rate,
                        --flood, --records, --values, --set-point, --seed and
                        --timestamp do not go with it
  --speed X             play the offsets X times as fast (default 1; 0: as
                        fast as the client takes them)
  --loop                start again after the script's length, without end

Reports:
  --quiet               no per-connection report lines
  --live                print the running count of rejection packets received
                        to standard error, at most once per second
  --help                show this text

Standard output carries the port line(s), then one line per connection when it
ends (frames received, identification requests, rejection packets, other
frames, bad frames, bytes in, data packets and bytes sent), then a total line
on exit. Read it or pass --quiet: a full pipe stalls the node.
SIGINT or SIGTERM ends the node cleanly.
)";
}

// A repeated option keeps its last value; `given` holds each name only once.
ParseResult parse_options(const std::vector<std::string>& args) {
    ParseResult result;
    Options opt;
    std::set<std::string> given;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            std::string name = args[i];
            std::optional<std::string> inline_value;
            // Only words that start with "--" are split at the first '='; "--id=0x10" gives the
            // name "--id" and the value "0x10". "-h=1" is not split and ends as an unknown option.
            if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name.resize(eq);
            }
            // Without an inline value this consumes the next argument by advancing `i`, so
            // whatever follows is taken as the value, even a word such as "--quiet".
            auto value = [&]() -> std::string {
                if (inline_value) {
                    return *inline_value;
                }
                if (i + 1 >= args.size()) {
                    throw std::invalid_argument("missing value for " + name);
                }
                return args[++i];
            };
            // Flags refuse an inline value, so "--flood=yes" is an error rather than being
            // ignored.
            auto flag = [&](bool& target) {
                if (inline_value) {
                    throw std::invalid_argument(name + " takes no value");
                }
                target = true;
            };

            // The name is recorded before its value is checked; an unknown name is recorded too,
            // but it throws below anyway.
            given.insert(name);
            // Help returns at once, so options after it are not read or checked; any error in the
            // options before it has already been thrown.
            if (name == "--help" || name == "-h") {
                result.show_help = true;
                return result;
            } else if (name == "--nodes") {
                opt.nodes = parse_as<std::uint32_t>(name, value());
                // 0 is refused, and so is any count above the 10000 that one process serves.
                if (opt.nodes == 0 || opt.nodes > max_nodes) {
                    throw std::invalid_argument("--nodes must be 1 to " + std::to_string(max_nodes));
                }
            } else if (name == "--port") {
                opt.port = parse_as<std::uint16_t>(name, value());
            } else if (name == "--model") {
                opt.models = parse_models(value());
                // The first model stands for the whole run here; node_options picks each node's
                // model from the list by index.
                opt.device_code = opt.models.front();
            } else if (name == "--id") {
                opt.unique_id = parse_as<std::uint64_t>(name, value());
            } else if (name == "--rate") {
                opt.rate = parse_rate(name, value());
            } else if (name == "--flood") {
                flag(opt.flood);
            } else if (name == "--records") {
                opt.records = parse_as<std::uint32_t>(name, value());
                if (opt.records == 0 || opt.records > 1'000'000) {
                    throw std::invalid_argument("--records must be 1 to 1000000");
                }
                // Marks the count as given, so the model's default does not replace it after the
                // loop or in node_options.
                opt.records_given = true;
            } else if (name == "--values") {
                opt.values = parse_values(value());
            } else if (name == "--set-point") {
                // Unlike the rate, both ends of the range are allowed here.
                opt.set_point = parse_double(name, value(), -300.0, 300.0, false);
            } else if (name == "--seed") {
                opt.seed = parse_as<std::uint64_t>(name, value());
            } else if (name == "--count") {
                opt.count = parse_as<std::uint64_t>(name, value());
            } else if (name == "--timestamp") {
                flag(opt.timestamp);
            } else if (name == "--bad-crc-every") {
                opt.bad_crc_every = parse_as<std::uint64_t>(name, value());
            } else if (name == "--split-writes") {
                flag(opt.split_writes);
            } else if (name == "--frames-per-write") {
                opt.frames_per_write = parse_as<std::uint32_t>(name, value());
                if (opt.frames_per_write == 0) {
                    throw std::invalid_argument("--frames-per-write must be at least 1");
                }
            } else if (name == "--oversize") {
                flag(opt.oversize);
            } else if (name == "--garbage") {
                opt.garbage = parse_as<std::uint32_t>(name, value());
            } else if (name == "--silent") {
                flag(opt.silent);
            } else if (name == "--id-delay-ms") {
                opt.id_delay_ms = parse_as<std::uint32_t>(name, value());
            } else if (name == "--no-id") {
                flag(opt.no_id);
            } else if (name == "--data-before-id") {
                opt.data_before_id = parse_as<std::uint32_t>(name, value());
            } else if (name == "--close-after") {
                opt.close_after = parse_as<std::uint64_t>(name, value());
            } else if (name == "--reset-after") {
                opt.reset_after = parse_as<std::uint64_t>(name, value());
            } else if (name == "--max-connections") {
                opt.max_connections = parse_as<std::uint32_t>(name, value());
            } else if (name == "--script") {
                opt.script = value();
                if (opt.script.empty()) {
                    throw std::invalid_argument("--script needs a file name (- for standard input)");
                }
            } else if (name == "--speed") {
                // 0 is allowed here: with a script it turns on flood below.
                opt.speed = parse_double(name, value(), 0.0, 1e9, false);
            } else if (name == "--loop") {
                flag(opt.loop);
            } else if (name == "--quiet") {
                flag(opt.quiet);
            } else if (name == "--live") {
                flag(opt.live);
            } else {
                // Reports the whole word, including any "=value" part.
                throw std::invalid_argument("unknown option: " + args[i]);
            }
        }
        // The combination checks run after the loop, so the order of the options does not matter.
        check_script_options(opt, given);
        // Speed 0 with a script means "as fast as the client takes them", which is what flood
        // does; without a script, --speed was already refused above.
        if (!opt.script.empty() && opt.speed == 0) {
            opt.flood = true;
        }
        // The default comes from the first model; node_options works it out again for each node's
        // own model.
        if (!opt.records_given) {
            opt.records = default_records(opt.device_code);
        }
        // Widening to 32 bits keeps the sum from wrapping at 16 bits: port 65000 with 600 nodes
        // gives 65599 and is refused, while port 65535 with one node passes.
        if (opt.port != 0 && std::uint32_t{opt.port} + opt.nodes - 1 > 65535) {
            throw std::invalid_argument("--nodes " + std::to_string(opt.nodes) + " from --port " +
                                        std::to_string(opt.port) + " runs past port 65535");
        }
        if (opt.close_after != 0 && opt.reset_after != 0) {
            throw std::invalid_argument("--close-after and --reset-after exclude each other");
        }
        if (opt.split_writes && opt.frames_per_write > 1) {
            throw std::invalid_argument("--split-writes and --frames-per-write exclude each other");
        }
    } catch (const std::invalid_argument& e) {
        result.error = e.what();
        return result;
    }
    // `options` is set only on success; help and errors return it empty.
    result.options = opt;
    return result;
}

Options node_options(const Options& all, std::uint32_t index) {
    Options node = all;
    // The cast cannot wrap, because parse_options refuses port ranges past 65535.
    node.port = all.port == 0 ? 0 : static_cast<std::uint16_t>(all.port + index);
    node.unique_id = all.unique_id + index;  // wraps past 2^64 - 1, as `korvel sim` counts
    // Models are handed out in turn: with {A, B} and three nodes, the nodes get A, B, A.
    node.device_code = all.models[index % all.models.size()];
    if (!all.records_given) {
        node.records = default_records(node.device_code);
    }
    return node;
}

Options node_options(const Options& all, const Script& script, std::uint32_t index) {
    // at() throws out_of_range when `index` is past the script's nodes.
    const ScriptNode& given = script.nodes.at(index);
    // Starts from the counted options for the port and the rest, then replaces the model and
    // identifier with the script node's.
    Options node = node_options(all, index);
    node.device_code = given.device_code;
    node.unique_id = given.unique_id;
    node.records = default_records(given.device_code);  // for --oversize alone: the packets are the script's
    // Points into `script`, so the Script must outlive every Options made from it.
    node.scripted = &given;
    node.round_length = script.length;
    node.silent = node.silent || given.packets.empty();
    return node;
}

}  // namespace korvel::sim
