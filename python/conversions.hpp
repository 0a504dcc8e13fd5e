#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/core/typed_value.hpp"
#include "korvel/protocol/abstract_protocol.hpp"

namespace korvel::python {

using ValueDict = pybind11::typing::Dict<pybind11::str, pybind11::object>;

// An int for the eight integer alternatives, a float for float and double.
pybind11::object to_python(const TypedValue& value);

// A new dict in ascending byte order of the keys. Throws error_already_set when a key
// is not valid UTF-8.
ValueDict to_python(const TypedValueMap& values);

// A new list of int, one element per byte. Throws error_already_set when Python runs
// out of memory.
pybind11::list to_python(const ByteBuffer& bytes);

// The interpret_data bridge: the object's own reading, handed back as a dict.
ValueDict interpret_data(const AbstractProtocol& protocol, const ByteBuffer& data);

}  // namespace korvel::python
