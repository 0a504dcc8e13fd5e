#include "enums_and_errors.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>

#include "korvel/core/async_error_code.hpp"
#include "korvel/core/device_type.hpp"
#include "korvel/core/disconnect_reason.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/node_header.hpp"

namespace py = pybind11;

namespace korvel::python {
namespace {

// Raises the module's current attribute `type_name` with the message unchanged. A
// failing import or look-up escapes as error_already_set, which pybind11 then reports
// in place of the library failure.
void raise_as(const char* type_name, const std::exception& error) {
    const py::object type = py::module_::import("Korvel").attr(type_name);
    py::set_error(type, error.what());
}

}  // namespace

void bind_exceptions(py::module_& m) {
    const py::exception<LibraryError> library_error(m, "LibraryError", PyExc_RuntimeError);
    py::exception<SocketError>(m, "SocketError", library_error);
    py::exception<ProtocolError>(m, "ProtocolError", library_error);
    py::exception<EncodingError>(m, "EncodingError", library_error);
    py::exception<LogicError>(m, "LogicError", library_error);
}

void register_exception_translator() {
    py::register_exception_translator([](std::exception_ptr error) {
        if (!error) {
            return;
        }
        // Subclasses before LibraryError, so each reaches its own type.
        try {
            std::rethrow_exception(error);
        } catch (const SocketError& e) {
            raise_as("SocketError", e);
        } catch (const ProtocolError& e) {
            raise_as("ProtocolError", e);
        } catch (const EncodingError& e) {
            raise_as("EncodingError", e);
        } catch (const LogicError& e) {
            raise_as("LogicError", e);
        } catch (const LibraryError& e) {
            raise_as("LibraryError", e);
        }
    });
}

void bind_device_type(py::module_& m) {
    py::enum_<DeviceType>(m, "DeviceType")
        .value("UNKNOWN", DeviceType::UNKNOWN)
        .value("VESSIRA", DeviceType::VESSIRA)
        .value("STRAINOR", DeviceType::STRAINOR)
        .export_values();
}

void bind_node_headers(py::module_& node_header) {
    using Protocol::NodeHeader::General;
    py::enum_<General>(node_header, "General")
        .value("MalformedPacket", General::MalformedPacket)
        .value("Data", General::Data)
        .export_values();
    py::enum_<Protocol::NodeHeader::Vessira>(node_header, "Vessira").export_values();
}

void bind_async_error_code(py::module_& m) {
    py::enum_<AsyncErrorCode>(m, "AsyncErrorCode")
        .value("TIMEOUT_OR_INACTIVITY", AsyncErrorCode::TIMEOUT_OR_INACTIVITY)
        .value("SOCKET_FAILURE", AsyncErrorCode::SOCKET_FAILURE)
        .value("LIBRARY_FATAL", AsyncErrorCode::LIBRARY_FATAL)
        .value("UNEXPECTED_SYSTEM_ERR", AsyncErrorCode::UNEXPECTED_SYSTEM_ERR)
        .export_values();
}

void bind_disconnect_reason(py::module_& m) {
    py::enum_<DisconnectReason> reasons(m, "DisconnectReason", "Why a node's link ended.");
    for (auto reason = DisconnectReason::None; reason <= DisconnectReason::Unexpected;
         reason = static_cast<DisconnectReason>(static_cast<int>(reason) + 1)) {
        std::string name = to_string(reason);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        reasons.value(name.c_str(), reason);
    }
}

}  // namespace korvel::python
