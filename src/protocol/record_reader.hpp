#pragma once

#include <cstdint>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/core/typed_value.hpp"

namespace korvel::detail {

// One known record of a model: which sub-header, under which key, at which scale.
struct RecordKind {
    std::uint8_t sub_header;
    const char* key;
    double divisor;
};

// Reads three-byte records (sub-header, int16 little-endian) into a map, the last
// of a repeated key winning. Throws ProtocolError for empty data, an unknown
// sub-header (checked before the length) or a record cut short.
TypedValueMap read_records(const ByteBuffer& data, const RecordKind* kinds, std::size_t kind_count);

template <std::size_t N>
TypedValueMap read_records(const ByteBuffer& data, const RecordKind (&kinds)[N]) {
    return read_records(data, kinds, N);
}

}  // namespace korvel::detail
