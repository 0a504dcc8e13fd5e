// The extension module Korvel: every name Python code can reach is defined here.

#include <cstdio>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "blocking_call.hpp"
#include "conversions.hpp"
#include "enums_and_errors.hpp"
#include "korvel/client/device_client.hpp"
#include "korvel/protocol/abstract_protocol.hpp"
#include "korvel/protocol/strainor_protocol.hpp"
#include "korvel/protocol/vessira_protocol.hpp"
#include "live_clients.hpp"
#include "python_event_handler.hpp"

namespace py = pybind11;

namespace {

void announce_cleanup() {
    std::fputs("Module cleaning up...\n", stdout);
    std::fflush(stdout);
}

// Runs before finalization, while listener threads can still take the interpreter lock;
// once finalization has begun, a thread asking for it is ended on the spot.
void stop_listeners_at_exit() {
    const py::gil_scoped_release unlocked;
    korvel::python::stop_all_listeners();
}

}  // namespace

PYBIND11_MODULE(Korvel, m) {
    using namespace korvel;
    using korvel::python::ByteListArg;
    using korvel::python::ClientHolder;
    using korvel::python::PortArg;

    m.doc() = "Pybind11 bindings for the Korvel library.";

    m.add_object("_cleanup", py::capsule(&announce_cleanup));

    python::bind_exceptions(m);
    python::register_exception_translator();

    python::bind_device_type(m);
    py::module_ node_header = m.def_submodule("NodeHeader", "Protocol Headers");
    python::bind_node_headers(node_header);
    python::bind_async_error_code(m);

    py::class_<AbstractProtocol, std::shared_ptr<AbstractProtocol>>(m, "AbstractProtocol")
        .def(
            "deconstruct_packet",
            [](const AbstractProtocol& self, const ByteListArg& packet) { return self.deconstruct_packet(packet.bytes); },
            py::arg("packet"),
             "Decodes and validates a packet, returning a tuple (status, data).")
        .def("create_rejection_packet", &AbstractProtocol::create_rejection_packet,
             "Creates a rejection packet in case of an invalid message.")
        .def("interpret_data", &python::interpret_data, py::arg("data"),
             "Interprets the raw payload data into a director of typed values (str:x)");

    py::class_<VessiraProtocol, AbstractProtocol, std::shared_ptr<VessiraProtocol>>(m, "VessiraProtocol")
        .def(py::init<>(), "Initializes the protocol handler");

    py::class_<StrainorProtocol, AbstractProtocol, std::shared_ptr<StrainorProtocol>>(m, "StrainorProtocol")
        .def(py::init<>(), "Initializes the protocol handler");

    // The destructor stops and joins the listener, which may be waiting for the lock
    // to deliver an event: hence it runs with the lock released.
    py::class_<DeviceClient, ClientHolder>(m, "DeviceClient", py::release_gil_before_calling_cpp_dtor())
        .def(py::init([](const std::string& ip, PortArg port) { return python::make_live_client(ip, port.value); }),
             py::arg("ip"), py::arg("port"),
             "Initializes the device client with IP and port.")
        // Blocking network calls let other Python threads and listeners run meanwhile.
        .def("connect", &DeviceClient::connect, "Connects to the remote device.",
             py::call_guard<python::BlockingCall>())
        .def("disconnect", &DeviceClient::disconnect, "Disconnects from the remote device.",
             py::call_guard<python::BlockingCall>())
        .def(
            "send_packet", [](DeviceClient& self, const ByteListArg& packet) { self.send_packet(packet.bytes); },
            py::arg("packet"), "Sends a raw data packet (bytes) to the device.",
            py::call_guard<python::BlockingCall>())
        .def("get_protocol_handler", &DeviceClient::get_protocol_handler,
             "Returns the protocol handler with shared ownership.")
        .def("get_device_type", &DeviceClient::get_device_type, "Returns the identified device type.")
        .def("assign_handlers", &python::assign_handlers, py::arg("on_data"), py::arg("on_warning") = py::none(),
             py::arg("on_fatal") = py::none(), "Assigns a python function to handle incoming messages.")
        // May join the thread of an ended run, which may need the lock to finish.
        .def("start_listening", &DeviceClient::start_listening, "Starts the background network thread.",
             py::call_guard<python::BlockingCall>())
        .def("get_device_type", &DeviceClient::get_device_type, "Returns the type of the device.")
        .def("get_unique_id", &DeviceClient::get_unique_id, "Returns the 64-bit hardware UID.");

    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_listeners_at_exit));
}
