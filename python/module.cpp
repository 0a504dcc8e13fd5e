// The extension module Korvel: its definition, the protocol classes and DeviceClient. The
// enumerations and errors, the fleet and the model table are bound in files of their own.

#include <cstdio>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "blocking_call.hpp"
#include "conversions.hpp"
#include "enums_and_errors.hpp"
#include "fleet_bindings.hpp"
#include "influx_lines.hpp"
#include "mqtt_bindings.hpp"
#include "korvel/client/device_client.hpp"
#include "korvel/protocol/abstract_protocol.hpp"
#include "korvel/protocol/strainor_protocol.hpp"
#include "korvel/protocol/vessira_protocol.hpp"
#include "live_clients.hpp"
#include "model_bindings.hpp"
#include "python_event_handler.hpp"

namespace py = pybind11;

namespace {

void announce_cleanup() {
    std::fputs("Module cleaning up...\n", stdout);
    std::fflush(stdout);
}

// How the module ends with the interpreter, from first step to last:
// 1. Python waits for its non-daemon threads, then runs the atexit hooks, last registered
//    first, while listener threads can still take the interpreter lock. The fleets' hook
//    (fleet_bindings.cpp, registered after this one) runs first: it stops the loop of every
//    fleet in the registry of live fleets (live_fleets.cpp); loops never take the lock.
// 2. This hook releases the lock and calls stop_all_listeners() (live_clients.cpp): every client
//    in the registry of live clients is marked stopping (a deletion from a callback is
//    then handed over, not waited for), told to stop and disconnected (a callback blocked
//    in a send returns), and its listener joined; two seconds at most for all, a listener
//    blocked in a callback for good is detached. It then waits, within the same deadline,
//    for listener threads to give back their interpreter thread states.
// 3. Finalization begins. A thread that asks for the lock from now on is ended on the spot
//    (a forced unwind), so the event handler drops events (interpreter_gone()), a handler
//    destroyed off the lock leaks its references, a thread ended inside a callback leaks
//    the call's arguments and releases no lock (nor does its batch end), and a listener's
//    kept thread state is left alone. Daemon threads in blocking calls take the lock back
//    in plain code (without_lock in blocking_call.hpp), so their unwind runs no destructor.
// 4. The module is freed: the `_cleanup` capsule prints its line. The registry itself is
//    never destroyed, since a detached listener may end after static destruction.
void stop_listeners_at_exit() {
    const py::gil_scoped_release unlocked;
    korvel::python::stop_all_listeners();
}

korvel::DeviceClient* client_of(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    const auto value_and_holder = instance->get_value_and_holder();
    return value_and_holder.holder_constructed() ? value_and_holder.value_ptr<korvel::DeviceClient>() : nullptr;
}

std::shared_ptr<korvel::python::PythonEventHandler> handler_of(PyObject* self) {
    const korvel::DeviceClient* client = client_of(self);
    return client == nullptr
               ? nullptr
               : std::dynamic_pointer_cast<korvel::python::PythonEventHandler>(client->get_receive_handler());
}

// A client's handler commonly refers back to it (bound methods of an object that owns the
// client), so the collector is shown, and may clear, the references the handler holds.
int traverse_client(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const auto handler = handler_of(self);
    return handler ? handler->traverse(visit, arg) : 0;
}

int clear_client(PyObject* self) {
    if (const auto handler = handler_of(self)) {
        handler->clear();
    }
    return 0;
}

// Deletion stops the listener before pybind11 destroys the client with the lock held.
// From here on no callback starts (the handler finds no owner any more). Waiting for the
// listener, which may itself wait for the lock, is done without the lock, taken back in
// plain code (see without_lock); nothing is waited for on the listener's own thread.
void dealloc_client(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (korvel::DeviceClient* client = client_of(self)) {
        client->request_stop_listening();
        client->disconnect();  // a listener blocked in a send returns
        if (client->stop_would_wait()) {
            korvel::python::without_lock([client] { client->stop_listening(); });
        }
    }
    py::detail::pybind11_object_dealloc(self);
}

void set_up_client_type(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = traverse_client;
    type->tp_clear = clear_client;
    type->tp_dealloc = dealloc_client;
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
            [](const AbstractProtocol& self, const ByteListArg& packet) {
                return self.deconstruct_packet(packet.bytes);
            },
            py::arg("packet"), "Decodes and validates a packet, returning a tuple (status, data).")
        .def("create_rejection_packet", &AbstractProtocol::create_rejection_packet,
             "Creates a rejection packet in case of an invalid message.")
        // "director" (for dictionary) is the docstring as published, pinned by test_module.py.
        .def("interpret_data", &python::interpret_data, py::arg("data"),
             "Interprets the raw payload data into a director of typed values (str:x)");

    py::class_<VessiraProtocol, AbstractProtocol, std::shared_ptr<VessiraProtocol>>(m, "VessiraProtocol")
        .def(py::init<>(), "Initializes the protocol handler");

    py::class_<StrainorProtocol, AbstractProtocol, std::shared_ptr<StrainorProtocol>>(m, "StrainorProtocol")
        .def(py::init<>(), "Initializes the protocol handler");

    py::class_<DeviceClient, ClientHolder>(m, "DeviceClient", py::custom_type_setup(set_up_client_type))
        .def(py::init([](const std::string& ip, PortArg port) {
                 ClientHolder client = python::make_live_client(ip, port.value);
                 client->set_interrupt_check(&python::run_signal_handlers);
                 return client;
             }),
             py::arg("ip"), py::arg("port"), "Initializes the device client with IP and port.")
        // Blocking network calls let other Python threads and listeners run meanwhile.
        .def(
            "connect", [](DeviceClient& self) { python::without_lock([&] { self.connect(); }); },
            "Connects to the remote device.")
        .def(
            "disconnect", [](DeviceClient& self) { python::without_lock([&] { self.disconnect(); }); },
            "Disconnects from the remote device.")
        .def(
            "send_packet",
            [](DeviceClient& self, const ByteListArg& packet) {
                // A signal that came while the list was converted (the lock held, so its
                // handler could not run) is acted on now, before the send may block.
                if (PyErr_CheckSignals() != 0) {
                    throw py::error_already_set();
                }
                python::without_lock([&] { self.send_packet(packet.bytes); });
            },
            py::arg("packet"), "Sends a raw data packet (bytes) to the device.")
        .def("get_protocol_handler", &DeviceClient::get_protocol_handler,
             "Returns the protocol handler with shared ownership.")
        .def("get_device_type", &DeviceClient::get_device_type, "Returns the identified device type.")
        .def("assign_handlers", &python::assign_handlers, py::arg("on_data"), py::arg("on_warning") = py::none(),
             py::arg("on_fatal") = py::none(), "Assigns a python function to handle incoming messages.")
        // May join the thread of an ended run, which may need the lock to finish.
        .def(
            "start_listening", [](DeviceClient& self) { python::without_lock([&] { self.start_listening(); }); },
            "Starts the background network thread.")
        // A second overload with its own docstring, deliberate and pinned by test_module.py.
        .def("get_device_type", &DeviceClient::get_device_type, "Returns the type of the device.")
        .def("get_unique_id", &DeviceClient::get_unique_id, "Returns the 64-bit hardware UID.");

    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_listeners_at_exit));

    python::bind_disconnect_reason(m);  // an addition: after the names the module always had
    python::bind_fleet(m);
    python::bind_models(m);
    python::bind_influx_lines(m);
    python::bind_mqtt(m);
}
