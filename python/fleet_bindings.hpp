#pragma once

#include <pybind11/pybind11.h>

namespace korvel::python {

// Fleet, its events, NodeStatus and FleetStats, and the exit hook that stops running
// fleets. Registered after everything else in the module.
void bind_fleet(pybind11::module_& m);

}  // namespace korvel::python
