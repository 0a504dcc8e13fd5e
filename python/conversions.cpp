#include "conversions.hpp"

#include <type_traits>
#include <variant>

namespace py = pybind11;

namespace korvel::python {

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
        PyObject* text = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict");
        if (text == nullptr) {
            throw py::error_already_set();
        }
        result[py::reinterpret_steal<py::str>(text)] = to_python(value);
    }
    return result;
}

py::list to_python(const ByteBuffer& bytes) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(bytes.size()));
    if (list == nullptr) {
        throw py::error_already_set();
    }
    auto result = py::reinterpret_steal<py::list>(list);
    Py_ssize_t index = 0;
    for (const std::uint8_t byte : bytes) {
        // Values 0..255 come from the interpreter's cache of small ints: no allocation.
        PyObject* item = PyLong_FromLong(byte);
        if (item == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(list, index++, item);
    }
    return result;
}

ValueDict interpret_data(const AbstractProtocol& protocol, const ByteListArg& data) {
    return to_python(protocol.interpret_data(data.bytes));
}

}  // namespace korvel::python
