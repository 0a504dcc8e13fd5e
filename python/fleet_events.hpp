#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "korvel/fleet/fleet_event.hpp"

namespace korvel::python {

// FleetEvent and its four kinds as small, immutable Python objects. They are plain
// CPython types rather than pybind11 classes: a batch of thousands is made under one
// hold of the interpreter lock, and each costs an allocation or two, not a pybind11
// instance with its holder. NodePacket.values() reads the data with the node's model.
void bind_fleet_events(pybind11::module_& m);

// A list of the events, moved out of `batch`. Throws error_already_set when Python runs
// out of memory.
pybind11::list to_python(std::vector<FleetEvent>& batch);

}  // namespace korvel::python
