#include "fleet_events.hpp"

#include <Python.h>
#include <structmember.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "conversions.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/models.hpp"

namespace py = pybind11;

namespace korvel::python {
namespace {

struct EventObject {
    PyObject_HEAD PyObject* node;  // an int, shared by the events of one node in a batch
    double time;
};
struct ConnectedObject {
    EventObject base;
    PyObject* device_type;
    unsigned long long unique_id;
};
struct PacketObject {
    EventObject base;
    PyObject* data;
    int model;  // DeviceType of the node when it sent the packet
    unsigned char header;
};
struct WarningObject {
    EventObject base;
    PyObject* message;
    int code;
};
struct DisconnectedObject {
    EventObject base;
    PyObject* message;
    PyObject* reason;  // a DisconnectReason
    double retry_in;
    int code;
};

// The types, made once at import and kept for the life of the process.
struct EventTypes {
    PyTypeObject* event = nullptr;
    PyTypeObject* connected = nullptr;
    PyTypeObject* packet = nullptr;
    PyTypeObject* warning = nullptr;
    PyTypeObject* disconnected = nullptr;
};

EventTypes& types() {
    static EventTypes made;
    return made;
}

void clear(PyObject*& field) {
    Py_CLEAR(field);
}

template <typename T, PyObject* T::*... Fields>
void dealloc(PyObject* self) {
    [[maybe_unused]] T* object = reinterpret_cast<T*>(self);
    clear(reinterpret_cast<EventObject*>(self)->node);
    (clear(object->*Fields), ...);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef event_members[] = {
    {"node", T_OBJECT_EX, offsetof(EventObject, node), READONLY, "The node's handle, as add() returned it."},
    {"time", T_DOUBLE, offsetof(EventObject, time), READONLY, "When the event was received, as time.time()."},
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef connected_members[] = {
    {"device_type", T_OBJECT_EX, offsetof(ConnectedObject, device_type), READONLY, "The node's model."},
    {"unique_id", T_ULONGLONG, offsetof(ConnectedObject, unique_id), READONLY, "The node's 64-bit identifier."},
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef packet_members[] = {
    {"header", T_UBYTE, offsetof(PacketObject, header), READONLY, "The packet's header byte."},
    {"data", T_OBJECT_EX, offsetof(PacketObject, data), READONLY, "The packet's data, after the header byte."},
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef warning_members[] = {
    {"code", T_INT, offsetof(WarningObject, code), READONLY, "The warning's code (200)."},
    {"message", T_OBJECT_EX, offsetof(WarningObject, message), READONLY, "What was wrong with the frame."},
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef disconnected_members[] = {
    {"code", T_INT, offsetof(DisconnectedObject, code), READONLY,
     "100 inactivity, 101 socket failure (refused, reset, closed, timed out), 200 protocol failure."},
    {"message", T_OBJECT_EX, offsetof(DisconnectedObject, message), READONLY, "Why the link ended."},
    {"reason", T_OBJECT_EX, offsetof(DisconnectedObject, reason), READONLY,
     "Why the link ended, as a DisconnectReason."},
    {"retry_in", T_DOUBLE, offsetof(DisconnectedObject, retry_in), READONLY,
     "Seconds until the next connection attempt."},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* make_type(const char* name, const char* doc, int size, PyMemberDef* members, destructor free_fields,
                        PyTypeObject* base) {
    PyType_Slot slots[] = {
        {Py_tp_members, members},
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(free_fields)},
        {0, nullptr},
    };
    // No instances from Python, no cycles through the fields (they are immutable), so
    // no garbage-collector header either.
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    if (base == nullptr) {
        flags |= Py_TPFLAGS_BASETYPE;
    }
    PyType_Spec type_spec{name, size, 0, flags, slots};
    PyObject* type = base == nullptr ? PyType_FromSpec(&type_spec)
                                     : PyType_FromSpecWithBases(&type_spec, reinterpret_cast<PyObject*>(base));
    if (type == nullptr) {
        throw py::error_already_set();
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

template <typename T>
T* new_event(PyTypeObject* type, const FleetEvent& event, PyObject* node) {
    T* object = PyObject_New(T, type);
    if (object != nullptr) {
        EventObject& base = reinterpret_cast<EventObject&>(*object);
        Py_INCREF(node);
        base.node = node;
        base.time = std::chrono::duration<double>(event.time.time_since_epoch()).count();
    }
    return object;
}

PyObject* make_text(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// New reference, or nullptr with a Python error set. `node` is the int for event.node.
PyObject* make_event(FleetEvent& event, PyObject* node) {
    EventTypes& made = types();
    if (auto* packet = std::get_if<NodePacket>(&event.what)) {
        PyObject* data = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packet->data.data()),
                                                   static_cast<Py_ssize_t>(packet->data.size()));
        if (data == nullptr) {
            return nullptr;
        }
        auto* object = new_event<PacketObject>(made.packet, event, node);
        if (object == nullptr) {
            Py_DECREF(data);
            return nullptr;
        }
        object->data = data;
        object->header = packet->header;
        object->model = static_cast<int>(packet->device_type);
        return reinterpret_cast<PyObject*>(object);
    }
    if (auto* connected = std::get_if<NodeConnected>(&event.what)) {
        py::object device_type = py::cast(connected->device_type);
        auto* object = new_event<ConnectedObject>(made.connected, event, node);
        if (object == nullptr) {
            return nullptr;
        }
        object->device_type = device_type.release().ptr();
        object->unique_id = connected->unique_id;
        return reinterpret_cast<PyObject*>(object);
    }
    if (auto* warning = std::get_if<NodeWarning>(&event.what)) {
        PyObject* message = make_text(warning->message);
        if (message == nullptr) {
            return nullptr;
        }
        auto* object = new_event<WarningObject>(made.warning, event, node);
        if (object == nullptr) {
            Py_DECREF(message);
            return nullptr;
        }
        object->message = message;
        object->code = warning->code;
        return reinterpret_cast<PyObject*>(object);
    }
    auto& disconnected = std::get<NodeDisconnected>(event.what);
    py::object reason = py::cast(disconnected.reason);
    PyObject* message = make_text(disconnected.message);
    if (message == nullptr) {
        return nullptr;
    }
    auto* object = new_event<DisconnectedObject>(made.disconnected, event, node);
    if (object == nullptr) {
        Py_DECREF(message);
        return nullptr;
    }
    object->message = message;
    object->reason = reason.release().ptr();
    object->code = disconnected.code;
    object->retry_in = disconnected.retry_in.count();
    return reinterpret_cast<PyObject*>(object);
}

PacketObject& packet_of(py::handle self) {
    if (!PyObject_TypeCheck(self.ptr(), types().packet)) {
        throw py::type_error("a NodePacket is required");
    }
    return *reinterpret_cast<PacketObject*>(self.ptr());
}

ValueDict packet_values(py::handle self) {
    const PacketObject& packet = packet_of(self);
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(packet.data, &bytes, &size) != 0) {
        throw py::error_already_set();
    }
    // A node of no known model has nothing to interpret.
    const NodeModel* model = find_model(static_cast<DeviceType>(packet.model));
    if (model == nullptr) {
        return ValueDict{};
    }
    const PacketRecords read =
        decode_records(*model, std::span(reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(size)));
    if (!read.readable()) {
        throw ProtocolError(fault_text(read.fault));
    }
    // In ascending order of the keys, as interpret_data's dict: an insertion sort of a few.
    std::array<const Record*, kMostModelValues> sorted{};
    std::size_t count = 0;
    for (const Record& record : read.records()) {
        std::size_t at = count++;
        for (; at > 0 && std::strcmp(sorted[at - 1]->value->key, record.value->key) > 0; --at) {
            sorted[at] = sorted[at - 1];
        }
        sorted[at] = &record;
    }
    ValueDict values;
    for (std::size_t i = 0; i < count; ++i) {
        values[utf8_text(sorted[i]->value->key)] = py::float_(sorted[i]->decimal());
    }
    return values;
}

py::str describe(py::handle self) {
    const py::str type_name = py::type::handle_of(self).attr("__name__");
    std::string fields;
    for (const char* name :
         {"node", "time", "device_type", "unique_id", "header", "data", "code", "message", "reason", "retry_in"}) {
        if (py::hasattr(self, name)) {
            fields +=
                (fields.empty() ? "" : ", ") + std::string(name) + "=" + py::repr(self.attr(name)).cast<std::string>();
        }
    }
    return py::str(type_name.cast<std::string>() + "(" + fields + ")");
}

void add_type(py::module_& m, const char* name, PyTypeObject* type) {
    m.add_object(name, py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)));
}

}  // namespace

void bind_fleet_events(py::module_& m) {
    EventTypes& made = types();
    made.event = make_type("Korvel.FleetEvent", "What a fleet reports about one of its nodes.", sizeof(EventObject),
                           event_members, dealloc<EventObject>, nullptr);
    made.connected = make_type("Korvel.NodeConnected", "The node identified itself and streams from now on.",
                               sizeof(ConnectedObject), connected_members,
                               dealloc<ConnectedObject, &ConnectedObject::device_type>, made.event);
    made.packet = make_type("Korvel.NodePacket", "One packet from the node.", sizeof(PacketObject), packet_members,
                            dealloc<PacketObject, &PacketObject::data>, made.event);
    made.warning =
        make_type("Korvel.NodeWarning", "A frame from the node could not be used; it was rejected.",
                  sizeof(WarningObject), warning_members, dealloc<WarningObject, &WarningObject::message>, made.event);
    made.disconnected = make_type(
        "Korvel.NodeDisconnected", "The link ended or could not be made; the fleet connects again after retry_in.",
        sizeof(DisconnectedObject), disconnected_members,
        dealloc<DisconnectedObject, &DisconnectedObject::message, &DisconnectedObject::reason>, made.event);

    const py::handle event_type(reinterpret_cast<PyObject*>(made.event));
    event_type.attr("__repr__") = py::cpp_function(&describe, py::is_method(event_type), py::name("__repr__"));
    const py::handle packet_type(reinterpret_cast<PyObject*>(made.packet));
    packet_type.attr("values") =
        py::cpp_function(&packet_values, py::is_method(packet_type), py::name("values"),
                         "Interprets the data with the node's model, each value as the node meant it, e.g. "
                         "{\"Temperature_C\": 21.53}.");

    add_type(m, "FleetEvent", made.event);
    add_type(m, "NodeConnected", made.connected);
    add_type(m, "NodePacket", made.packet);
    add_type(m, "NodeWarning", made.warning);
    add_type(m, "NodeDisconnected", made.disconnected);
}

py::list to_python(std::vector<FleetEvent>& batch) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(batch.size()));
    if (list == nullptr) {
        throw py::error_already_set();
    }
    py::list result = py::reinterpret_steal<py::list>(list);
    Py_ssize_t index = 0;
    // A read brings a run of one node's events: they share its int.
    NodeId node_id = 0;
    py::object node;
    for (FleetEvent& event : batch) {
        if (!node || event.node != node_id) {
            node = py::int_(event.node);
            node_id = event.node;
        }
        PyObject* object = make_event(event, node.ptr());
        if (object == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(list, index++, object);
    }
    batch.clear();
    return result;
}

}  // namespace korvel::python
