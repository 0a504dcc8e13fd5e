#include "korvel/fleet/readings.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "korvel/protocol/models.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel {

namespace {

constexpr std::size_t kRecordSize = 3;

// The model table's keys, each once, and which one every model value reports.
struct KeyTable {
    std::vector<const char*> names;
    std::vector<std::pair<const ModelValue*, std::int16_t>> of_value;
};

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

const ModelValue* value_for(const NodeModel& model, std::uint8_t sub_header) {
    for (const ModelValue& value : model.values) {
        if (value.sub_header == sub_header) {
            return &value;
        }
    }
    return nullptr;
}

std::int16_t key_of(const ModelValue* value) {
    for (const auto& [known, index] : key_table().of_value) {
        if (known == value) {
            return index;
        }
    }
    return -1;  // not reached: every model value is in the table
}

// The model when the packet is data that read_values would read without an error.
const NodeModel* readable_model(const NodePacket& packet) {
    if (packet.header != wire::kDataHeader) {
        return nullptr;
    }
    const NodeModel* model = find_model(packet.device_type);
    const std::span<const std::uint8_t> data = packet.data.bytes();
    if (model == nullptr || data.empty() || data.size() % kRecordSize != 0) {
        return nullptr;
    }
    for (std::size_t pos = 0; pos < data.size(); pos += kRecordSize) {
        if (value_for(*model, data[pos]) == nullptr) {
            return nullptr;
        }
    }
    return model;
}

}  // namespace

std::span<const char* const> ReadingBatch::keys() {
    return key_table().names;
}

void ReadingBatch::append(FleetEvent&& event) {
    const auto* packet = std::get_if<NodePacket>(&event.what);
    const NodeModel* model = packet != nullptr ? readable_model(*packet) : nullptr;
    if (model == nullptr) {
        other_events.push_back({size(), std::move(event)});
        return;
    }
    const double time = std::chrono::duration<double>(event.time.time_since_epoch()).count();
    const std::size_t first = size();
    const std::span<const std::uint8_t> data = packet->data.bytes();
    for (std::size_t pos = 0; pos < data.size(); pos += kRecordSize) {
        const ModelValue* meaning = value_for(*model, data[pos]);
        const auto raw = static_cast<std::int16_t>(data[pos + 1] | data[pos + 2] << 8);
        const double value = raw / meaning->scale;
        const std::int16_t key = key_of(meaning);
        // The last of a repeated key wins, as read_values() has it.
        std::size_t row = first;
        while (row < size() && key_column[row] != key) {
            ++row;
        }
        if (row < size()) {
            value_column[row] = value;
            continue;
        }
        time_column.push_back(time);
        node_column.push_back(static_cast<std::int64_t>(event.node));
        key_column.push_back(key);
        value_column.push_back(value);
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
