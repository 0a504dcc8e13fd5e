#pragma once

// The models of node the library knows, in one table: how each identifies itself, what
// it is called, and the values its data packets carry. Everything that needs a model fact
// (the client, the fleet, the Python module) reads it from here.

#include <cstdint>
#include <memory>
#include <span>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/core/device_type.hpp"
#include "korvel/core/typed_value.hpp"
#include "korvel/protocol/abstract_protocol.hpp"

namespace korvel {

// One value a model reports: a three-byte record (sub-header, then a signed 16-bit reading,
// low byte first) whose reading divided by `scale` is the value in `unit`.
struct ModelValue {
    const char* key;       // as interpret_data names it: "Temperature_C"
    const char* quantity;  // what is measured: "Temperature"
    std::uint8_t sub_header;
    const char* unit;  // "°C", "L/min", "PSI"
    double scale;
};

struct NodeModel {
    std::uint8_t code;  // the device-ID code of its identification reply
    const char* name;   // as DeviceType names it: "VESSIRA"
    DeviceType device_type;
    std::span<const ModelValue> values;
    // A new protocol handler for the model's data packets.
    std::shared_ptr<AbstractProtocol> (*make_protocol)();
};

// Every known model, in DeviceType order.
std::span<const NodeModel> node_models();

// The model with that device-ID code, or that type; null when none has it (UNKNOWN).
const NodeModel* find_model(std::uint8_t code);
const NodeModel* find_model(DeviceType type);

// The type a device-ID code stands for: UNKNOWN for a code no model has.
DeviceType device_type_of(std::uint8_t code);

// Reads the records of one data packet into named values, the last of a repeated key
// winning. Throws ProtocolError for empty data, an unknown sub-header (checked before the
// length) or a record cut short.
TypedValueMap read_values(const NodeModel& model, const ByteBuffer& data);

}  // namespace korvel
