#pragma once

#include <pybind11/pybind11.h>

namespace korvel::python {

// Creates LibraryError and its four subclasses as attributes of `m`, in this order:
// LibraryError, SocketError, ProtocolError, EncodingError, LogicError.
void bind_exceptions(pybind11::module_& m);

// Maps the library's exceptions to the Python types of the same names. The type is
// read from the module when the failure happens, so rebinding an attribute redirects it.
void register_exception_translator();

// Classic enumerations, members exported into their scope.
void bind_device_type(pybind11::module_& m);
void bind_node_headers(pybind11::module_& node_header);
void bind_async_error_code(pybind11::module_& m);
// Korvel.DisconnectReason: members named after to_string(), in capitals.
void bind_disconnect_reason(pybind11::module_& m);

}  // namespace korvel::python
