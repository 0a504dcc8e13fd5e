#include "conversions.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <variant>

namespace py = pybind11;

namespace korvel::python {

py::str utf8_text(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

py::object to_python(const TypedValue& value) {
    return std::visit(
        [](auto v) -> py::object {
            if constexpr (std::is_floating_point_v<decltype(v)>) {
                return py::float_(static_cast<double>(v));
            } else {
                return py::int_(v);
            }
        },
        value);
}

ValueDict to_python(const TypedValueMap& values) {
    // std::map already iterates in ascending byte order of the keys.
    ValueDict result;
    for (const auto& [key, value] : values) {
        result[utf8_text(key)] = to_python(value);
    }
    return result;
}

namespace {

// The ints 0 to 255, one reference each, kept for the life of the process. They are the
// interpreter's cached small ints, so a byte's element costs one new reference instead
// of a call: on large frames building the list is most of a delivery.
PyObject* const* byte_values() {
    static const std::array<PyObject*, 256> values = [] {
        std::array<PyObject*, 256> made{};
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i] = PyLong_FromSize_t(i);
            if (made[i] == nullptr) {
                throw py::error_already_set();
            }
        }
        return made;
    }();
    return values.data();
}

}  // namespace

py::list to_python(const ByteBuffer& bytes) {
    PyObject* const* values = byte_values();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(bytes.size()));
    if (list == nullptr) {
        throw py::error_already_set();
    }
    Py_ssize_t index = 0;
    for (const std::uint8_t byte : bytes) {
        PyObject* value = values[byte];
        Py_INCREF(value);
        PyList_SET_ITEM(list, index++, value);  // steals the new reference
    }
    return py::reinterpret_steal<py::list>(list);
}

ValueDict interpret_data(const AbstractProtocol& protocol, const ByteListArg& data) {
    return to_python(protocol.interpret_data(data.bytes));
}

}  // namespace korvel::python
