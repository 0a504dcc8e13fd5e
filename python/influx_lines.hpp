#pragma once

#include <pybind11/pybind11.h>

namespace korvel::python {

// _influx_lines(): the rows of a block of readings as line protocol, the loop over rows of
// korvel.outputs.influx_lines done in C++ (that module keeps the rules' other half: the
// escaped heads and field names, and the documentation).
void bind_influx_lines(pybind11::module_& m);

}  // namespace korvel::python
