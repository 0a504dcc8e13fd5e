#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <string>
#include <utility>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/core/typed_value.hpp"
#include "korvel/protocol/abstract_protocol.hpp"

namespace korvel::python {

// Argument types that convert exactly like a signed 32-bit int and a byte buffer but
// show in signatures as "typing.SupportsInt" and
// "collections.abc.Sequence[typing.SupportsInt]", whatever pybind11 version builds us.
struct PortArg {
    std::int32_t value = 0;
};
struct ByteListArg {
    ByteBuffer bytes;
};

using ValueDict = pybind11::typing::Dict<pybind11::str, pybind11::object>;

// A new str from UTF-8 bytes. Throws error_already_set when they are not valid UTF-8.
pybind11::str utf8_text(const std::string& text);

// An int for the eight integer alternatives, a float for float and double.
pybind11::object to_python(const TypedValue& value);

// A new dict in ascending byte order of the keys. Throws error_already_set when a key
// is not valid UTF-8.
ValueDict to_python(const TypedValueMap& values);

// A new list of int, one element per byte. Throws error_already_set when Python runs
// out of memory.
pybind11::list to_python(const ByteBuffer& bytes);

// The interpret_data bridge: the object's own reading, handed back as a dict.
ValueDict interpret_data(const AbstractProtocol& protocol, const ByteListArg& data);

}  // namespace korvel::python

namespace pybind11::detail {

template <>
struct type_caster<korvel::python::PortArg> {
    PYBIND11_TYPE_CASTER(korvel::python::PortArg, const_name("typing.SupportsInt"));

    bool load(handle source, bool convert) {
        make_caster<std::int32_t> inner;
        if (!inner.load(source, convert)) {
            return false;
        }
        value.value = cast_op<std::int32_t>(inner);
        return true;
    }
};

template <>
struct type_caster<korvel::python::ByteListArg> {
    PYBIND11_TYPE_CASTER(korvel::python::ByteListArg, const_name("collections.abc.Sequence[typing.SupportsInt]"));

    bool load(handle source, bool convert) {
        make_caster<korvel::ByteBuffer> inner;
        if (!inner.load(source, convert)) {
            return false;
        }
        value.bytes = cast_op<korvel::ByteBuffer&&>(std::move(inner));
        return true;
    }
};

}  // namespace pybind11::detail
