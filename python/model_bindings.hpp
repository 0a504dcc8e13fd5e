#pragma once

#include <pybind11/pybind11.h>

namespace korvel::python {

// NodeModel, ModelValue and MODELS: the library's table of node models, read-only, for the
// recorder, the plot and the bridge to take units and names from.
void bind_models(pybind11::module_& m);

}  // namespace korvel::python
