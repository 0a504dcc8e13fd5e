/*
 * Turns fleet events into column batches of readings. Each data packet of a known model is decoded
 * into records, and each record adds one row of time, node, key index and decimal value. Any other
 * event is kept whole, placed at size(). Key indexes come from one table built from the model
 * table, so the same key text shares an index across models.
 */
#include "korvel/fleet/readings.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "korvel/protocol/models.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel {

namespace {

// The model table's keys, each once, and which one every model value reports.
struct KeyTable {
    std::vector<const char*> names;
    std::vector<std::pair<const ModelValue*, std::int16_t>> of_value;
};

// Built once, on first use. Each key is compared by text with those already named, so a key shared
// by models gets one index: keys a, b in one model and b, c in another give names a, b, c and
// indexes 0, 1, 1, 2.
const KeyTable& key_table() {
    static const KeyTable table = [] {
        KeyTable made;
        for (const NodeModel& model : node_models()) {
            for (const ModelValue& value : model.values) {
                std::size_t index = 0;
                while (index < made.names.size() && std::strcmp(made.names[index], value.key) != 0) {
                    ++index;
                }
                if (index == made.names.size()) {
                    made.names.push_back(value.key);
                }
                made.of_value.emplace_back(&value, static_cast<std::int16_t>(index));
            }
        }
        return made;
    }();
    return table;
}

std::int16_t key_of(const ModelValue* value) {
    for (const auto& [known, index] : key_table().of_value) {
        if (known == value) {
            return index;
        }
    }
    return -1;  // not reached: every model value is in the table
}

}  // namespace

std::span<const char* const> ReadingBatch::keys() {
    return key_table().names;
}

void ReadingBatch::append(FleetEvent&& event) {
    const auto* packet = std::get_if<NodePacket>(&event.what);
    const NodeModel* model =
        packet != nullptr && packet->header == wire::kDataHeader ? find_model(packet->device_type) : nullptr;
    const PacketRecords read = model != nullptr ? decode_records(*model, packet->data.bytes()) : PacketRecords{};
    // An unknown model or unreadable records keeps the packet whole as an event rather than
    // dropping it.
    if (model == nullptr || !read.readable()) {
        other_events.push_back({size(), std::move(event)});
        return;
    }
    const double time = std::chrono::duration<double>(event.time.time_since_epoch()).count();
    for (const Record& record : read.records()) {
        time_column.push_back(time);
        node_column.push_back(static_cast<std::int64_t>(event.node));
        key_column.push_back(key_of(record.value));
        value_column.push_back(record.decimal());
    }
}

void ReadingBatch::clear() {
    time_column.clear();
    node_column.clear();
    key_column.clear();
    value_column.clear();
    other_events.clear();
}

std::vector<PlacedEvent> ReadingBatch::take_events() {
    return std::exchange(other_events, {});
}

}  // namespace korvel
