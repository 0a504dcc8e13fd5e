#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "korvel/client/device_client.hpp"
#include "korvel/client/event_handler.hpp"

namespace korvel::python {

// Hands a listener's events to Python callables. Runs on the listener thread and takes
// the interpreter lock for each event, or once for a batch of them. Every callable is
// given the Python object that owns the client (never a stand-in), and none is called
// once that object's deletion has begun. A Python exception raised by a callable is reported on standard error and
// swallowed, so a failing callback never ends the listener; a failure to build the
// arguments (out of memory) leaves the call as std::bad_alloc.
class PythonEventHandler : public IEventHandler {
public:
    // `owner` is the Python object that owns the client the handler is installed on.
    PythonEventHandler(pybind11::handle owner, pybind11::object on_data, pybind11::object on_warning,
                       pybind11::object on_fatal);

    // May run on the listener thread without the lock (when a callback replaced the
    // handlers or dropped its client), so it takes the lock to release the callables.
    ~PythonEventHandler() override;

    PythonEventHandler(const PythonEventHandler&) = delete;
    PythonEventHandler& operator=(const PythonEventHandler&) = delete;

    void on_data(DeviceClient* client, std::int32_t header, const ByteBuffer& data) override;
    void on_warning(DeviceClient* client, std::int32_t code, const std::string& message) override;
    void on_fatal(DeviceClient* client, std::int32_t code, const std::string& message) override;

    // The lock is taken once for the whole batch and released at its end; the events in
    // between run under it. The batch belongs to the thread, not to this handler: events
    // for a handler installed mid-batch run under it too, and a batch may be ended through
    // another handler than the one that began it.
    void begin_batch(DeviceClient* client) override;
    void end_batch(DeviceClient* client) noexcept override;

    // The garbage collector's view of the client (lock held): the references held, and
    // dropping them all, after which events are dropped.
    int traverse(visitproc visit, void* arg) const;
    void clear();

private:
    // Calls `stored` with the owning client, `number` and what make_last() returns.
    template <typename MakeLast>
    void deliver(const pybind11::object& stored, std::int32_t number, MakeLast&& make_last);
    pybind11::object owning_client() const;

    pybind11::object owner_ref;  // a weak reference: the client owns this handler
    pybind11::object data_callback;
    pybind11::object warning_callback;
    pybind11::object fatal_callback;
};

// DeviceClient.assign_handlers: installs a new handler made from the three objects.
void assign_handlers(DeviceClient& client, const pybind11::function& on_data, const pybind11::object& on_warning,
                     const pybind11::object& on_fatal);

}  // namespace korvel::python
