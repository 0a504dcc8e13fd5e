#include "python_event_handler.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include "conversions.hpp"
#include "live_clients.hpp"

namespace py = pybind11;

namespace korvel::python {
namespace {

// A thread that asks for the lock once finalization has begun is ended by the
// interpreter on the spot, which a C++ thread does not survive; such events are dropped.
bool interpreter_gone() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// A listener thread's interpreter thread state, made at its first event and kept until
// the thread ends. Making and deleting one per event (each with a freshly mapped frame
// stack) costs more than all the rest of a delivery.
class KeptThreadState {
public:
    KeptThreadState() = default;
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;

    // Called with `gil` held on this thread: one extra reference keeps the state alive
    // after the guard lets go.
    void keep(py::gil_scoped_acquire& gil) {
        if (!kept) {
            gil.inc_ref();
            kept = true;
            listener_thread_state_kept();
        }
    }

    // Runs as the thread ends. Once finalization has begun the state is left alone:
    // taking the lock then would end this thread on the spot.
    ~KeptThreadState() {
        if (!kept) {
            return;
        }
        if (!interpreter_gone()) {
            py::gil_scoped_acquire gil;
            gil.dec_ref();  // the guard's own release now deletes the state
        }
        listener_thread_state_released();
    }

private:
    bool kept = false;
};

thread_local KeptThreadState kept_thread_state;

// Written by the library itself, in one write, so that replacing sys.stderr does not
// hide it and reports from several listeners do not interleave.
void report(const py::error_already_set& error) {
    std::string text = "Exception in Python callback: ";
    text += error.what();
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Calls `callable` with three positional arguments; a Python error becomes
// error_already_set. The result is dropped.
void call(const py::object& callable, const py::handle first, const py::handle second,
          const py::handle third) {
    PyObject* const args[] = {first.ptr(), second.ptr(), third.ptr()};
    PyObject* result = PyObject_Vectorcall(callable.ptr(), args, 3, nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(result);
}

// The client's owning Python object when there is one, else a new non-owning one.
py::object client_object(DeviceClient* client) {
    return py::cast(client, py::return_value_policy::reference);
}

}  // namespace

PythonEventHandler::PythonEventHandler(py::object on_data, py::object on_warning, py::object on_fatal)
    : data_callback(std::move(on_data)),
      warning_callback(std::move(on_warning)),
      fatal_callback(std::move(on_fatal)) {}

PythonEventHandler::~PythonEventHandler() {
    if (!PyGILState_Check() && interpreter_gone()) {
        // The process is ending; leaking three references beats being ended.
        fatal_callback.release();
        warning_callback.release();
        data_callback.release();
        return;
    }
    // The last reference may go on a listener thread: take the lock unless held already.
    const py::gil_scoped_acquire gil;
    fatal_callback = py::object();
    warning_callback = py::object();
    data_callback = py::object();
}

void PythonEventHandler::on_data(DeviceClient* client, std::int32_t header, const ByteBuffer& data) {
    if (interpreter_gone()) {
        return;
    }
    py::gil_scoped_acquire gil;
    kept_thread_state.keep(gil);
    try {
        // Declared in this order so the client object goes last: dropping it may
        // destroy the client, which then must not be touched again.
        const py::object owner = client_object(client);
        const py::int_ header_value(header);
        const py::list values = to_python(data);
        call(data_callback, owner, header_value, values);
    } catch (const py::error_already_set& error) {
        report(error);
    }
}

void PythonEventHandler::on_warning(DeviceClient* client, std::int32_t code, const std::string& message) {
    notify(warning_callback, client, code, message);
}

void PythonEventHandler::on_fatal(DeviceClient* client, std::int32_t code, const std::string& message) {
    notify(fatal_callback, client, code, message);
}

void PythonEventHandler::notify(const py::object& callback, DeviceClient* client, std::int32_t code,
                                const std::string& message) {
    if (interpreter_gone()) {
        return;
    }
    py::gil_scoped_acquire gil;
    kept_thread_state.keep(gil);
    if (callback.is(py::none())) {
        return;
    }
    try {
        const py::object owner = client_object(client);
        const py::int_ code_value(code);
        PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "strict");
        if (text == nullptr) {
            throw py::error_already_set();
        }
        const auto text_value = py::reinterpret_steal<py::str>(text);
        call(callback, owner, code_value, text_value);
    } catch (const py::error_already_set& error) {
        report(error);
    }
}

void assign_handlers(DeviceClient& client, const py::function& on_data, const py::object& on_warning,
                     const py::object& on_fatal) {
    client.assign_receive_handler(std::make_shared<PythonEventHandler>(on_data, on_warning, on_fatal));
}

}  // namespace korvel::python
