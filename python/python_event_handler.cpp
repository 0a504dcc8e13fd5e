#include "python_event_handler.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <memory>
#include <new>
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

PyThreadState* current_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// A listener thread's interpreter thread state, made at its first event and kept until
// the thread ends. Making and deleting one per event (each with a freshly mapped frame
// stack) costs more than all the rest of a delivery. A Python thread that calls a handler
// (a handshake run by connect()) uses its own state instead, which is Python's to keep.
//
// It also holds the thread's open batch: begin_batch takes the lock once for all the
// events of one read, and every event in between finds it held (whichever handler it goes
// to: a callback may replace the handlers mid-batch) and neither takes nor releases it.
class ListenerThreadState {
public:
    ListenerThreadState() = default;
    ListenerThreadState(const ListenerThreadState&) = delete;
    ListenerThreadState& operator=(const ListenerThreadState&) = delete;

    // Runs as the thread ends. Once finalization has begun the state is left alone:
    // taking the lock then would end this thread on the spot.
    ~ListenerThreadState() {
        if (state == nullptr) {
            return;
        }
        if (!interpreter_gone()) {
            PyEval_RestoreThread(state);
            PyGILState_Release(PyGILState_UNLOCKED);  // the first event's: deletes the state
        }
        listener_thread_state_released();
    }

    // Once shutdown has begun, the interpreter may end the thread in here (forced unwind).
    void lock() {
        if (state != nullptr) {
            PyEval_RestoreThread(state);
        } else if (PyThreadState* const own = PyGILState_GetThisThreadState()) {
            PyEval_RestoreThread(own);  // a Python thread's: not counted, not kept
        } else {
            PyGILState_Ensure();  // makes the state; released only as the thread ends
            state = PyGILState_GetThisThreadState();
            listener_thread_state_kept();
        }
    }

    void unlock() { PyEval_SaveThread(); }

    // False after the interpreter ended the thread inside a callback, lock released.
    bool held() const {
        PyThreadState* const mine = state != nullptr ? state : PyGILState_GetThisThreadState();
        return mine != nullptr && current_thread_state() == mine;
    }

    // A batch inside a batch, or on a thread that holds the lock already, takes nothing.
    void begin_batch() {
        if (batch_depth == 0 && !interpreter_gone() && !held()) {
            lock();
            batch_locked = true;
        }
        ++batch_depth;
    }

    // Also runs as a thread ended inside a callback unwinds: the lock is then not held.
    void end_batch() noexcept {
        if (batch_depth == 0 || --batch_depth > 0 || !batch_locked) {
            return;
        }
        batch_locked = false;
        if (held()) {
            unlock();
        }
    }

private:
    PyThreadState* state = nullptr;  // made here for a listener thread; never a Python thread's
    unsigned batch_depth = 0;
    bool batch_locked = false;  // the outermost open batch took the lock
};

thread_local ListenerThreadState listener_thread_state;

// The lock for the length of one event, unless this thread holds it already (an open batch).
class EventLock {
public:
    EventLock() : taken(!listener_thread_state.held()) {
        if (taken) {
            listener_thread_state.lock();
        }
    }
    ~EventLock() {
        if (taken && listener_thread_state.held()) {
            listener_thread_state.unlock();
        }
    }
    EventLock(const EventLock&) = delete;
    EventLock& operator=(const EventLock&) = delete;

private:
    const bool taken;
};

// Written by the library itself, in one write, so that replacing sys.stderr does not
// hide it and reports from several listeners do not interleave.
void report(const py::error_already_set& error) {
    std::string text = "Exception in Python callback: ";
    text += error.what();
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A failure to build an argument is no error of the callback's: running out of memory
// becomes std::bad_alloc, for the listener to report as an unexpected system error.
template <typename Make>
py::object argument(Make&& make) {
    try {
        return std::forward<Make>(make)();
    } catch (const py::error_already_set& error) {
        if (error.matches(PyExc_MemoryError)) {
            throw std::bad_alloc();
        }
        throw;
    }
}

py::object new_int(std::int32_t value) {
    return argument([value] {
        PyObject* made = PyLong_FromLong(value);
        if (made == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(made);
    });
}

// Calls `callable` with three positional arguments; a Python error becomes
// error_already_set. The result is dropped.
void call(const py::object& callable, const py::handle first, const py::handle second, const py::handle third) {
    PyObject* const args[] = {first.ptr(), second.ptr(), third.ptr()};
    PyObject* result = PyObject_Vectorcall(callable.ptr(), args, 3, nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(result);
}

}  // namespace

PythonEventHandler::PythonEventHandler(py::handle owner, py::object on_data, py::object on_warning, py::object on_fatal)
    : owner_ref(py::weakref(owner)),
      data_callback(std::move(on_data)),
      warning_callback(std::move(on_warning)),
      fatal_callback(std::move(on_fatal)) {}

PythonEventHandler::~PythonEventHandler() {
    if (!PyGILState_Check() && interpreter_gone()) {
        // The process is ending; leaking four references beats being ended.
        fatal_callback.release();
        warning_callback.release();
        data_callback.release();
        owner_ref.release();
        return;
    }
    // The last reference may go on a listener thread: take the lock unless held already.
    const py::gil_scoped_acquire gil;
    fatal_callback = py::object();
    warning_callback = py::object();
    data_callback = py::object();
    owner_ref = py::object();
}

// The owning object, or nothing once its deletion has begun (its count is then zero, so
// the weak reference no longer hands it out) or the collector has cleared this handler.
py::object PythonEventHandler::owning_client() const {
    if (!owner_ref) {
        return {};
    }
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* owner = nullptr;
    if (PyWeakref_GetRef(owner_ref.ptr(), &owner) < 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(owner);
#else
    PyObject* owner = PyWeakref_GetObject(owner_ref.ptr());
    if (owner == nullptr) {
        throw py::error_already_set();
    }
    return owner == Py_None ? py::object() : py::reinterpret_borrow<py::object>(owner);
#endif
}

// The one path of every event: the lock (unless a batch holds it), the checks that keep
// callbacks away from a deleted client, the arguments, the call, and the report.
template <typename MakeLast>
void PythonEventHandler::deliver(const py::object& stored, std::int32_t number, MakeLast&& make_last) {
    if (interpreter_gone()) {
        return;
    }
    const EventLock lock;
    // Declared outside the try: a thread ended by the interpreter inside the callback no
    // longer holds the lock, so it must leak these rather than drop them.
    py::object callable;
    py::object client;
    py::object second;
    py::object third;
    try {
        if (!stored || stored.is_none()) {
            return;  // None drops the event; so does a handler the collector has cleared
        }
        client = owning_client();
        if (!client) {
            return;
        }
        callable = stored;  // alive through the call, even if the callable replaces the handlers
        second = new_int(number);
        third = argument(std::forward<MakeLast>(make_last));
        call(callable, client, second, third);
    } catch (const py::error_already_set& error) {
        report(error);
    } catch (abi::__forced_unwind&) {
        static_cast<void>(third.release());
        static_cast<void>(second.release());
        static_cast<void>(client.release());
        static_cast<void>(callable.release());
        throw;
    }
}

void PythonEventHandler::on_data(DeviceClient*, std::int32_t header, const ByteBuffer& data) {
    deliver(data_callback, header, [&] { return to_python(data); });
}

// A message that is not UTF-8 is reported like a callback's error.
void PythonEventHandler::on_warning(DeviceClient*, std::int32_t code, const std::string& message) {
    deliver(warning_callback, code, [&] { return utf8_text(message); });
}

void PythonEventHandler::on_fatal(DeviceClient*, std::int32_t code, const std::string& message) {
    deliver(fatal_callback, code, [&] { return utf8_text(message); });
}

void PythonEventHandler::begin_batch(DeviceClient*) {
    listener_thread_state.begin_batch();
}

void PythonEventHandler::end_batch(DeviceClient*) noexcept {
    listener_thread_state.end_batch();
}

int PythonEventHandler::traverse(visitproc visit, void* arg) const {
    for (const py::object* held : {&owner_ref, &data_callback, &warning_callback, &fatal_callback}) {
        Py_VISIT(held->ptr());
    }
    return 0;
}

void PythonEventHandler::clear() {
    // Moved out first: dropping one may run code that reaches this handler again.
    const py::object owner = std::move(owner_ref);
    const py::object data = std::move(data_callback);
    const py::object warning = std::move(warning_callback);
    const py::object fatal = std::move(fatal_callback);
}

void assign_handlers(DeviceClient& client, const py::function& on_data, const py::object& on_warning,
                     const py::object& on_fatal) {
    // The object that owns `client` is registered with pybind11, so this finds it.
    const py::object owner = py::cast(&client, py::return_value_policy::reference);
    client.assign_receive_handler(std::make_shared<PythonEventHandler>(owner, on_data, on_warning, on_fatal));
}

}  // namespace korvel::python
