#include "korvel/protocol/models.hpp"

#include "korvel/core/byte_readers.hpp"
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

constexpr std::size_t kRecordSize = 3;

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

TypedValueMap read_values(const NodeModel& model, const ByteBuffer& data) {
    if (data.empty()) {
        throw ProtocolError("Protocol: Data is empty.");
    }
    TypedValueMap values;
    for (std::size_t pos = 0; pos < data.size(); pos += kRecordSize) {
        const ModelValue* value = value_for(model, data[pos]);
        if (value == nullptr) {
            throw ProtocolError("Protocol: Unknown data sub header occured.");
        }
        if (pos + kRecordSize > data.size()) {
            throw ProtocolError(
                "Protocol: Not enough space left in data vector to read data defined in data sub header.");
        }
        const double raw = bytes_to_int16(data, static_cast<std::int32_t>(pos + 1));
        values.insert_or_assign(value->key, TypedValue{static_cast<float>(raw / value->scale)});
    }
    return values;
}

}  // namespace korvel
