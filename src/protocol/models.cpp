/*
 * Holds the table of supported node models. Each entry links a device code to its name, its device
 * type, the values its packets carry and a factory for its protocol. Lookups by code or by type
 * scan the table and return the first match, or nullptr. decode_records splits a packet's data
 * into three-byte records, keeping one slot per model value. read_values turns those slots into a
 * map and throws on any fault.
 */
#include "korvel/protocol/models.hpp"

#include "korvel/core/errors.hpp"
#include "korvel/protocol/strainor_protocol.hpp"
#include "korvel/protocol/vessira_protocol.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel {

namespace {

// Readings are hundredths, pressure thousandths.
constexpr ModelValue kVessiraValues[] = {
    {"Temperature_C", "Temperature", wire::kTemperatureFlowSubHeader, "°C", 100.0},
};
// Flow uses the same sub-header as Vessira's temperature, so a sub-header means something only
// within its own model.
constexpr ModelValue kStrainorValues[] = {
    {"Flowrate_LM", "Flow", wire::kTemperatureFlowSubHeader, "L/min", 100.0},
    {"Pressure_PSI", "Pressure", wire::kPressureSubHeader, "PSI", 1000.0},
};

template <class Protocol>
std::shared_ptr<AbstractProtocol> make() {
    return std::make_shared<Protocol>();
}

constexpr NodeModel kModels[] = {
    {wire::kVessiraCode, "VESSIRA", DeviceType::VESSIRA, kVessiraValues, &make<VessiraProtocol>},
    {wire::kStrainorCode, "STRAINOR", DeviceType::STRAINOR, kStrainorValues, &make<StrainorProtocol>},
};

// A packet's records read into a fixed array of one slot per value of its model.
constexpr bool every_model_fits() {
    for (const NodeModel& model : kModels) {
        if (model.values.size() > kMostModelValues) {
            return false;
        }
    }
    return true;
}
// A model with more values than kMostModelValues stops the build here, which keeps the slot array
// in decode_records from overflowing.
static_assert(every_model_fits(), "raise kMostModelValues");

constexpr std::size_t kRecordSize = 3;

// Returns nullptr for a sub-header that the model does not list.
const ModelValue* value_for(const NodeModel& model, std::uint8_t sub_header) {
    for (const ModelValue& value : model.values) {
        if (value.sub_header == sub_header) {
            return &value;
        }
    }
    return nullptr;
}

}  // namespace

std::span<const NodeModel> node_models() {
    return kModels;
}

const NodeModel* find_model(std::uint8_t code) {
    for (const NodeModel& model : kModels) {
        if (model.code == code) {
            return &model;
        }
    }
    return nullptr;
}

const NodeModel* find_model(DeviceType type) {
    for (const NodeModel& model : kModels) {
        if (model.device_type == type) {
            return &model;
        }
    }
    return nullptr;
}

DeviceType device_type_of(std::uint8_t code) {
    const NodeModel* model = find_model(code);
    return model != nullptr ? model->device_type : DeviceType::UNKNOWN;
}

const char* fault_text(RecordFault fault) {
    switch (fault) {
        case RecordFault::Readable:
            break;
        case RecordFault::Empty:
            return "Protocol: Data is empty.";
        case RecordFault::UnknownSubHeader:
            return "Protocol: Unknown data sub header occured.";
        case RecordFault::CutShort:
            return "Protocol: Not enough space left in data vector to read data defined in data sub header.";
    }
    // Readable is not a fault and gets an empty string.
    return "";
}

// The checks come in order: empty data first, then an unknown sub-header, then a short record. So
// one stray trailing byte with an unknown sub-header reports UnknownSubHeader rather than
// CutShort.
PacketRecords decode_records(const NodeModel& model, std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return {.fault = RecordFault::Empty};
    }
    PacketRecords read;
    for (std::size_t pos = 0; pos < data.size(); pos += kRecordSize) {
        const ModelValue* value = value_for(model, data[pos]);
        if (value == nullptr) {
            return {.fault = RecordFault::UnknownSubHeader};
        }
        if (pos + kRecordSize > data.size()) {
            return {.fault = RecordFault::CutShort};
        }
        // The value is little-endian and signed. For example, bytes 0x34 0x12 give 4660, and 0xFF
        // 0xFF give -1.
        const auto raw = static_cast<std::int16_t>(data[pos + 1] | data[pos + 2] << 8);
        std::size_t slot = 0;
        // A repeated value overwrites its existing slot and the last one wins. The count grows
        // only for a new value, so it never exceeds the model's value count.
        while (slot < read.count && read.found[slot].value != value) {
            ++slot;
        }
        read.found[slot] = {value, raw};
        read.count += slot == read.count ? 1 : 0;
    }
    return read;
}

TypedValueMap read_values(const NodeModel& model, const ByteBuffer& data) {
    const PacketRecords read = decode_records(model, data);
    if (!read.readable()) {
        // The first fault found ends the read, and no partial map is returned.
        throw ProtocolError(fault_text(read.fault));
    }
    TypedValueMap values;
    for (const Record& record : read.records()) {
        values.emplace(record.value->key, TypedValue{static_cast<float>(record.decimal())});
    }
    return values;
}

}  // namespace korvel
