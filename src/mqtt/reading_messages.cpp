#include "korvel/mqtt/reading_messages.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "korvel/core/number_text.hpp"

namespace korvel::mqtt {
namespace {

constexpr int kTimeDigits = 6;  // microseconds, as the per-reading payload always had them

// Finds where packets start: a packet is the consecutive rows of one source and one time
// with no key twice.
class PacketStarts {
public:
    explicit PacketStarts(std::size_t keys) : seen_(keys, 0) {}

    bool operator()(std::int64_t source, double time, std::int64_t key) {
        std::size_t& seen = seen_[static_cast<std::size_t>(key)];
        const bool starts = packet_ == 0 || source != last_source_ || !(time == last_time_) || seen == packet_;
        if (starts) {
            ++packet_;
            last_source_ = source;
            last_time_ = time;
        }
        seen = packet_;
        return starts;
    }

private:
    std::vector<std::size_t> seen_;  // key -> the packet (from 1) it was last seen in
    std::size_t packet_ = 0;
    std::int64_t last_source_ = -1;
    double last_time_ = 0.0;
};

void append_value(std::string& out, double value) {
    if (std::isfinite(value)) {
        append_repr(out, value);
    } else {
        out += "null";
    }
}

void append_unsigned(std::string& out, std::uint64_t n) {
    char text[24];
    const auto written = std::to_chars(text, text + sizeof text, n);
    out.append(text, written.ptr);
}

// A JSON string; key names are plain words, but nothing a caller passes breaks the payload.
void append_json_text(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[(c >> 4) & 0xF];
            out += hex[c & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

void ReadingMessages::set_slot(std::size_t slot, std::string base, std::string batch_topic, std::string tail) {
    if (slot >= slots_.size()) {
        slots_.resize(slot + 1);
    }
    Slot& s = slots_[slot];
    s.base = std::move(base);
    s.batch_topic = std::move(batch_topic);
    s.tail = std::move(tail);
    s.set = true;
}

std::uint64_t ReadingMessages::seq(std::size_t slot) const {
    return slot < slots_.size() ? slots_[slot].seq : 0;
}

std::vector<std::int64_t> ReadingMessages::unknown_sources(const ReadingRows& rows,
                                                           std::span<const std::int64_t> slots_of_sources) const {
    std::vector<std::int64_t> unknown;
    std::vector<bool> listed(slots_of_sources.size(), false);
    for (const std::int64_t source : rows.source) {
        if (source < 0 || static_cast<std::size_t>(source) >= slots_of_sources.size()) {
            throw std::out_of_range("a row's source is not among the block's");
        }
        const auto at = static_cast<std::size_t>(source);
        const std::int64_t slot = slots_of_sources[at];
        const bool known =
            slot >= 0 && static_cast<std::size_t>(slot) < slots_.size() && slots_[static_cast<std::size_t>(slot)].set;
        if (!known && !listed[at]) {
            listed[at] = true;
            unknown.push_back(source);
        }
    }
    return unknown;
}

void ReadingMessages::check(const ReadingRows& rows, std::span<const std::int64_t> slots_of_sources,
                            std::size_t keys) const {
    const std::size_t n = rows.time.size();
    if (rows.source.size() != n || rows.key.size() != n || rows.value.size() != n) {
        throw std::out_of_range("the columns differ in length");
    }
    for (const std::int64_t key : rows.key) {
        if (key < 0 || static_cast<std::size_t>(key) >= keys) {
            throw std::out_of_range("a row's key is not among the block's");
        }
    }
    if (!unknown_sources(rows, slots_of_sources).empty()) {
        throw std::out_of_range("a row's source has no slot");
    }
}

std::size_t ReadingMessages::publish(Session& session, const ReadingRows& rows,
                                     std::span<const std::int64_t> slots_of_sources,
                                     std::span<const std::string> key_names, int qos, PayloadMode mode) {
    check(rows, slots_of_sources, key_names.size());
    return mode == PayloadMode::batch ? publish_batches(session, rows, slots_of_sources, key_names, qos)
                                      : publish_each(session, rows, slots_of_sources, key_names, qos);
}

std::size_t ReadingMessages::publish_each(Session& session, const ReadingRows& rows,
                                          std::span<const std::int64_t> slots_of_sources,
                                          std::span<const std::string> key_names, int qos) {
    PacketStarts starts(key_names.size());
    Slot* slot = nullptr;
    for (std::size_t row = 0; row < rows.time.size(); ++row) {
        const std::int64_t source = rows.source[row];
        const auto key = static_cast<std::size_t>(rows.key[row]);
        if (starts(source, rows.time[row], rows.key[row])) {
            slot = &slots_[static_cast<std::size_t>(slots_of_sources[static_cast<std::size_t>(source)])];
            ++slot->seq;
        }
        topic_.assign(slot->base);
        topic_ += key_names[key];
        payload_.assign("{\"time\":");
        append_fixed(payload_, rows.time[row], kTimeDigits);
        payload_ += ",\"value\":";
        append_value(payload_, rows.value[row]);
        payload_ += ",\"seq\":";
        append_unsigned(payload_, slot->seq);
        payload_ += slot->tail;
        session.publish(topic_, payload_, qos, false, 0);
    }
    return rows.time.size();
}

std::size_t ReadingMessages::publish_batches(Session& session, const ReadingRows& rows,
                                             std::span<const std::int64_t> slots_of_sources,
                                             std::span<const std::string> key_names, int qos) {
    struct Node {
        std::size_t slot;
        std::vector<std::size_t> packets;  // their first rows
        std::vector<std::size_t> keys;     // in the order they first appear
        std::vector<double> values;        // key's column * packets + packet, filled in a second pass
        std::uint32_t rows;
    };
    std::vector<Node> nodes;
    std::vector<std::size_t> node_of_slot(slots_.size(), std::numeric_limits<std::size_t>::max());
    std::vector<std::size_t> packet_of_row(rows.time.size());
    std::vector<std::size_t> node_of_row(rows.time.size());
    PacketStarts starts(key_names.size());
    for (std::size_t row = 0; row < rows.time.size(); ++row) {
        const auto source = static_cast<std::size_t>(rows.source[row]);
        const auto slot = static_cast<std::size_t>(slots_of_sources[source]);
        std::size_t& at = node_of_slot[slot];
        if (at == std::numeric_limits<std::size_t>::max()) {
            at = nodes.size();
            nodes.push_back({slot, {}, {}, {}, 0});
        }
        Node& node = nodes[at];
        if (starts(rows.source[row], rows.time[row], rows.key[row])) {
            node.packets.push_back(row);
        }
        packet_of_row[row] = node.packets.size() - 1;
        node_of_row[row] = at;
        ++node.rows;
        const auto key = static_cast<std::size_t>(rows.key[row]);
        if (std::find(node.keys.begin(), node.keys.end(), key) == node.keys.end()) {
            node.keys.push_back(key);
        }
    }
    for (Node& node : nodes) {
        node.values.assign(node.keys.size() * node.packets.size(), std::numeric_limits<double>::quiet_NaN());
    }
    for (std::size_t row = 0; row < rows.time.size(); ++row) {
        Node& node = nodes[node_of_row[row]];
        const auto key = static_cast<std::size_t>(rows.key[row]);
        const auto column =
            static_cast<std::size_t>(std::find(node.keys.begin(), node.keys.end(), key) - node.keys.begin());
        node.values[column * node.packets.size() + packet_of_row[row]] = rows.value[row];
    }
    for (const Node& node : nodes) {
        Slot& slot = slots_[node.slot];
        payload_.assign("{\"time\":[");
        for (std::size_t p = 0; p < node.packets.size(); ++p) {
            payload_ += p ? "," : "";
            append_fixed(payload_, rows.time[node.packets[p]], kTimeDigits);
        }
        payload_ += "],\"seq\":[";
        for (std::size_t p = 0; p < node.packets.size(); ++p) {
            payload_ += p ? "," : "";
            append_unsigned(payload_, ++slot.seq);
        }
        payload_ += "],\"values\":{";
        for (std::size_t k = 0; k < node.keys.size(); ++k) {
            payload_ += k ? "," : "";
            append_json_text(payload_, key_names[node.keys[k]]);
            payload_ += ":[";
            for (std::size_t p = 0; p < node.packets.size(); ++p) {
                payload_ += p ? "," : "";
                append_value(payload_, node.values[k * node.packets.size() + p]);
            }
            payload_ += ']';
        }
        payload_ += '}';
        payload_ += slot.tail;
        session.publish(slot.batch_topic, payload_, qos, false, 0, node.rows);
    }
    return nodes.size();
}

}  // namespace korvel::mqtt
