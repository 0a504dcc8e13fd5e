#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "korvel/client/device_client.hpp"
#include "korvel/client/event_handler.hpp"

namespace korvel::python {

// Hands a listener's events to Python callables. Runs on the listener thread and takes
// the interpreter lock for each event. A Python exception raised by a callable is
// reported on standard error and swallowed, so a failing callback never ends the
// listener.
class PythonEventHandler : public IEventHandler {
public:
    PythonEventHandler(pybind11::object on_data, pybind11::object on_warning, pybind11::object on_fatal);

    // May run on the listener thread without the lock (when a callback replaced the
    // handlers or dropped its client), so it takes the lock to release the callables.
    ~PythonEventHandler() override;

    PythonEventHandler(const PythonEventHandler&) = delete;
    PythonEventHandler& operator=(const PythonEventHandler&) = delete;

    void on_data(DeviceClient* client, std::int32_t header, const ByteBuffer& data) override;
    void on_warning(DeviceClient* client, std::int32_t code, const std::string& message) override;
    void on_fatal(DeviceClient* client, std::int32_t code, const std::string& message) override;

private:
    void notify(const pybind11::object& callback, DeviceClient* client, std::int32_t code,
                const std::string& message);

    pybind11::object data_callback;
    pybind11::object warning_callback;
    pybind11::object fatal_callback;
};

// DeviceClient.assign_handlers: installs a new handler made from the three objects.
void assign_handlers(DeviceClient& client, const pybind11::function& on_data,
                     const pybind11::object& on_warning, const pybind11::object& on_fatal);

}  // namespace korvel::python
