/*
 * Reads a packet's three-byte records against a caller's table of record kinds. Each signed 16-bit
 * reading is divided by its kind's divisor and stored under the kind's key.
 */
#include "protocol/record_reader.hpp"

#include "korvel/core/byte_readers.hpp"
#include "korvel/core/errors.hpp"

namespace korvel::detail {

TypedValueMap read_records(const ByteBuffer& data, const RecordKind* kinds, std::size_t kind_count) {
    if (data.empty()) {
        throw ProtocolError("Protocol: Data is empty.");
    }
    TypedValueMap values;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const RecordKind* kind = nullptr;
        for (std::size_t k = 0; k < kind_count; ++k) {
            if (kinds[k].sub_header == data[pos]) {
                kind = &kinds[k];
                break;
            }
        }
        if (kind == nullptr) {
            throw ProtocolError("Protocol: Unknown data sub header occured.");
        }
        // The sub-header is matched before this length check, so a lone unknown trailing byte
        // reports the unknown sub-header.
        if (pos + 3 > data.size()) {
            throw ProtocolError(
                "Protocol: Not enough space left in data vector to read data defined in data sub header.");
        }
        const double raw = bytes_to_int16(data, static_cast<std::int32_t>(pos + 1));
        // A repeated sub-header keeps its last value. For example, raw 2150 with divisor 100
        // stores 21.5.
        values.insert_or_assign(kind->key, TypedValue{static_cast<float>(raw / kind->divisor)});
        pos += 3;
    }
    return values;
}

}  // namespace korvel::detail
