#pragma once

#include <pybind11/pybind11.h>

#include "korvel/fleet/readings.hpp"

namespace korvel::python {

// ReadingBatch: the four columns as read-only buffers (numpy.asarray, memoryview and
// pyarrow see the batch's own memory), the key names, the other events with their
// places, and to_arrow() / to_pandas() for whoever has those installed.
void bind_reading_batch(pybind11::module_& m);

// The batch as a Python ReadingBatch, moved out of `batch`. Needs the interpreter lock.
pybind11::object to_python(ReadingBatch&& batch);

}  // namespace korvel::python
