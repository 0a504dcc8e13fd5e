#pragma once

#include <pybind11/pybind11.h>

namespace korvel::python {

// _MqttSession, _MqttReceived and _ReadingMessages: the sans-I/O MQTT client session and
// the encoding of blocks of readings into its messages, for korvel.mqtt.broker_link and
// korvel.outputs.mqtt (not a public API).
void bind_mqtt(pybind11::module_& m);

}  // namespace korvel::python
