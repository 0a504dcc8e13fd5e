/*
 * Reads a replay script into a Script of nodes and their packets, and reports the first problem as
 * a ScriptError that names its line. parse_script cuts the text into lines and hands each one to a
 * Reader, which drops any "#" comment, splits the rest into words and acts on the first word. A
 * node line opens a new node, a packet line adds to the most recent node, and a single length line
 * sets the round. finish then requires at least one node and a length that covers every offset,
 * taking the largest offset when no length is given.
 */
#include "script.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "number.hpp"

namespace korvel::sim {
namespace {

constexpr std::size_t max_records = 10000;  // 30 KB of data: well inside a frame

// Spaces, tabs and carriage returns all separate words, so CRLF lines split cleanly, and a run of
// separators yields no empty word.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) {
            return words;
        }
        // find_first_of gives npos for the last word; the min turns it into the line's end.
        const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
}

// Seconds: a finite decimal number, 0 or more.
std::optional<double> seconds_of(std::string_view word) {
    double value = 0;
    // from_chars takes no leading whitespace or '+', and it reads "inf" and "nan", which the
    // isfinite check below then refuses.
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || ec != std::errc{} || end != word.data() + word.size() || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

// SUB:RAW, sub-header 0-255 (decimal or 0x hex) and a signed 16-bit decimal reading.
std::optional<Record> record_of(std::string_view word) {
    // The split is at the first colon, so in "1:2:3" the reading text "2:3" fails to parse in
    // full.
    const std::size_t colon = word.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto sub = unsigned_of(word.substr(0, colon), 255);
    const std::string_view raw_text = word.substr(colon + 1);
    std::int16_t raw = 0;
    // Parsing straight into int16_t makes from_chars report an out-of-range error for readings
    // such as 40000, so they are refused rather than wrapped.
    const auto [end, ec] = std::from_chars(raw_text.data(), raw_text.data() + raw_text.size(), raw);
    if (!sub || raw_text.empty() || ec != std::errc{} || end != raw_text.data() + raw_text.size()) {
        return std::nullopt;
    }
    return Record{static_cast<std::uint8_t>(*sub), raw};
}

std::string text(std::string_view word) {
    return std::string(word);
}

// The script as read so far; each line adds to it.
class Reader {
public:
    explicit Reader(std::size_t max_nodes) : max_nodes(max_nodes) {}

    void line(std::size_t number, std::string_view content) {
        const std::vector<std::string_view> words = words_of(content.substr(0, content.find('#')));
        if (words.empty()) {
            return;
        }
        try {
            if (words[0] == "node") {
                node(words);
            } else if (words[0] == "length") {
                length(words, number);
            } else {
                packet(words);
            }
        } catch (const ScriptError& e) {
            throw ScriptError("line " + std::to_string(number) + ": " + e.what());
        }
    }

    Script finish() {
        if (script.nodes.empty()) {
            throw ScriptError("the script names no node");
        }
        double last = 0;
        for (const ScriptNode& node : script.nodes) {
            if (!node.packets.empty()) {
                // A node's offsets never decrease, so its last packet has its largest offset.
                last = std::max(last, node.packets.back().offset);
            }
        }
        // `length_line` is 0 when no length was given, because line numbers start at 1. If no node
        // has packets, the default length is 0.
        if (!length_line) {
            script.length = last;
        } else if (script.length < last) {
            throw ScriptError("line " + std::to_string(length_line) + ": length " + format(script.length) +
                              " is shorter than a packet's offset (" + format(last) + ")");
        }
        return std::move(script);
    }

private:
    static std::string format(double seconds) {
        char buffer[32];
        // to_chars writes the shortest text that reads back as the same double, well within 32
        // characters.
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
        return std::string(buffer, end);
    }

    void node(const std::vector<std::string_view>& words) {
        if (words.size() != 3) {
            throw ScriptError("expected: node CODE ID");
        }
        const auto code = unsigned_of(words[1], 255);
        if (!code) {
            throw ScriptError("device-ID code must be 0 to 255: " + text(words[1]));
        }
        const auto id = unsigned_of(words[2], std::numeric_limits<std::uint64_t>::max());
        if (!id) {
            throw ScriptError("identifier must be a 64-bit number: " + text(words[2]));
        }
        // Checked before the push, so exactly `max_nodes` node lines are accepted and the next one
        // is refused.
        if (script.nodes.size() == max_nodes) {
            throw ScriptError("more than " + std::to_string(max_nodes) + " nodes");
        }
        script.nodes.push_back(ScriptNode{static_cast<std::uint8_t>(*code), *id, {}});
    }

    void length(const std::vector<std::string_view>& words, std::size_t number) {
        if (words.size() != 2) {
            throw ScriptError("expected: length SECONDS");
        }
        if (length_line) {
            throw ScriptError("a second length (the first is on line " + std::to_string(length_line) + ")");
        }
        const auto seconds = seconds_of(words[1]);
        if (!seconds) {
            throw ScriptError("length must be a number of seconds, 0 or more: " + text(words[1]));
        }
        script.length = *seconds;
        length_line = number;
    }

    void packet(const std::vector<std::string_view>& words) {
        const auto offset = seconds_of(words[0]);
        if (!offset) {
            throw ScriptError("expected node, length or a packet's offset in seconds (0 or more): " + text(words[0]));
        }
        if (script.nodes.empty()) {
            throw ScriptError("a packet before the first node line");
        }
        if (words.size() == 1) {
            throw ScriptError("a packet without records");
        }
        if (words.size() - 1 > max_records) {
            throw ScriptError("more than " + std::to_string(max_records) + " records in one packet");
        }
        std::vector<ScriptPacket>& packets = script.nodes.back().packets;
        // Equal offsets are allowed, so several packets may share one moment.
        if (!packets.empty() && *offset < packets.back().offset) {
            throw ScriptError("offset " + text(words[0]) + " is before the node's previous packet (" +
                              format(packets.back().offset) + ")");
        }
        ScriptPacket made{*offset, {}};
        made.records.reserve(words.size() - 1);
        for (std::size_t i = 1; i < words.size(); ++i) {
            const auto record = record_of(words[i]);
            if (!record) {
                throw ScriptError("a record is SUB:RAW, sub-header 0-255 and reading -32768 to 32767: " +
                                  text(words[i]));
            }
            made.records.push_back(*record);
        }
        packets.push_back(std::move(made));
    }

    std::size_t max_nodes;
    Script script;
    std::size_t length_line = 0;  // 0: no length line yet
};

}  // namespace

Script parse_script(std::string_view text, std::size_t max_nodes) {
    Reader reader(max_nodes);
    std::size_t number = 0;
    while (!text.empty()) {
        // A last line without a newline runs to the end of the text; find returns npos, which the
        // min clamps.
        const std::size_t end = std::min(text.find('\n'), text.size());
        reader.line(++number, text.substr(0, end));
        // Skipping past the newline means a final newline does not produce an extra empty line.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return reader.finish();
}

}  // namespace korvel::sim
