#pragma once

// The models of node the library knows, in one table: how each identifies itself, what
// it is called, and the values its data packets carry. Everything that needs a model fact
// (the client, the fleet, the Python module) reads it from here.

#include <array>
#include <cstddef>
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

// One record of a data packet, read: which of its model's values, and the raw reading.
struct Record {
    const ModelValue* value;
    std::int16_t raw;

    // What the node meant, in double precision: raw 2153 at scale 100 is the double nearest
    // 21.53. The scale is a whole number, so the one division rounds once, correctly.
    double decimal() const { return raw / value->scale; }
};

// Why a data packet's records cannot be read; Readable when they can.
enum class RecordFault : std::uint8_t { Readable, Empty, UnknownSubHeader, CutShort };

// The ProtocolError text of a fault: "Protocol: Data is empty." and so on.
const char* fault_text(RecordFault fault);

// The most values any model reports (checked against the table), and so the most records
// a packet reads to.
inline constexpr std::size_t kMostModelValues = 4;

// A data packet's records, each key once, in the order the keys first come: a repeated key
// keeps the place of its first record and the reading of its last.
struct PacketRecords {
    RecordFault fault = RecordFault::Readable;  // when not Readable, no records
    std::size_t count = 0;
    std::array<Record, kMostModelValues> found{};

    bool readable() const { return fault == RecordFault::Readable; }
    std::span<const Record> records() const { return {found.data(), count}; }
};

// Reads the records of one data packet (three bytes each: a sub-header, then a signed 16-bit
// reading, low byte first) without throwing or allocating. Faults: Empty for no data,
// UnknownSubHeader for a sub-header the model lacks (judged before the length left),
// CutShort for a last record of fewer than three bytes.
PacketRecords decode_records(const NodeModel& model, std::span<const std::uint8_t> data);

// The records as interpret_data gives them: named 32-bit floats (21.53 becomes
// 21.530000686645508 in double). Everything else takes Record::decimal(). Throws
// ProtocolError with fault_text() when the data cannot be read.
TypedValueMap read_values(const NodeModel& model, const ByteBuffer& data);

}  // namespace korvel
