/*
 * Exposes a ReadingBatch to Python as an object whose four columns are read-only buffers over the
 * batch's own memory, along with the key names, the non-value events and conversions to pyarrow
 * and pandas. A column property wraps the Python batch in a ColumnObject, which pybind11 exports
 * through the buffer protocol, and returns a memoryview of it, so every view keeps the batch
 * alive. to_arrow and to_pandas pass those views to their libraries, which are imported only when
 * called. to_python moves a C++ batch into a BatchObject and converts its events once into (index,
 * event) pairs.
 */
#include "reading_batch.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fleet_events.hpp"

namespace py = pybind11;

namespace korvel::python {
namespace {

// The batch as Python holds it: the columns stay where the fleet wrote them.
struct BatchObject {
    ReadingBatch batch;
    // Built once by to_python; the events property hands back this same list object on every
    // access.
    py::list events;  // (index, event) pairs, made when the batch was taken
};

// Picks the span column_buffer exports; each case's format character must match that column's
// element type.
enum class Column { Time, Node, Key, Value };

// One column as a buffer exporter; it keeps the batch alive for as long as a view does.
struct ColumnObject {
    // The Python BatchObject: the memoryview references this object, and this object references
    // the batch, so the columns outlive every view.
    py::object owner;
    Column which;
};

template <typename T>
py::buffer_info read_only(std::span<const T> column, const char* format) {
    // A buffer of no items still needs a pointer that is not null.
    static const T none{};
    // An empty column exports the static `none` with a length of 0, so consumers still get a
    // pointer that is not null.
    const T* first = column.empty() ? &none : column.data();
    // const_cast is needed only because buffer_info takes a mutable pointer; the final `true`
    // marks the buffer read-only, so no view can write through it.
    return py::buffer_info(const_cast<T*>(first), sizeof(T), format, 1, {static_cast<py::ssize_t>(column.size())},
                           {static_cast<py::ssize_t>(sizeof(T))}, true);
}

py::buffer_info column_buffer(const ColumnObject& column) {
    const ReadingBatch& batch = column.owner.cast<const BatchObject&>().batch;
    switch (column.which) {
        case Column::Time:
            return read_only(batch.time(), "d");
        case Column::Node:
            return read_only(batch.node(), "q");
        case Column::Key:
            return read_only(batch.key(), "h");
        case Column::Value:
            // Value leaves the switch and is returned below, so every path returns a buffer
            // without a default case.
            break;
    }
    return read_only(batch.value(), "d");
}

py::memoryview view_of(py::object batch, Column which) {
    // The ColumnObject is made a Python object first, so the memoryview can hold a reference to
    // it.
    const py::object column = py::cast(ColumnObject{std::move(batch), which});
    // Returns a new reference, or null with a Python error set; hence the throw and
    // reinterpret_steal.
    PyObject* view = PyMemoryView_FromObject(column.ptr());
    if (view == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::memoryview>(view);
}

py::tuple key_names() {
    const auto keys = ReadingBatch::keys();
    py::tuple names(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        names[i] = py::str(keys[i]);
    }
    return names;
}

// The module, or ImportError naming what needs it and how to get it.
py::module_ optional_module(const char* name, const char* needed_by) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set& e) {
        // Only an ImportError is reworded; any other failure from the import propagates unchanged.
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        // Chains the original error as the cause, e.g. "ReadingBatch.to_arrow() needs pyarrow,
        // which is not installed: pip install pyarrow".
        py::raise_from(
            e, PyExc_ImportError,
            (std::string(needed_by) + " needs " + name + ", which is not installed: pip install " + name).c_str());
        throw py::error_already_set();
    }
}

struct NodeKeyHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int16_t>& place) const noexcept {
        // Mixes both parts into one hash, e.g. node 3, key 2 gives 3*65599+2 = 196799; collisions
        // only cost speed, since the set compares the whole pair.
        return std::hash<std::int64_t>{}(place.first * 65599 + place.second);
    }
};

// The rows in [start, stop) that are the last of their node and key, in row order: all
// that a reader of the latest values needs of a batch (a few rows a node, not every row).
std::vector<std::size_t> last_rows(const BatchObject& self, std::size_t start, std::optional<std::size_t> until) {
    const ReadingBatch& batch = self.batch;
    // Both bounds are clamped: with 10 rows, start 12 and no stop give stop 10, start 10 and an
    // empty result.
    const std::size_t stop = std::min(until.value_or(batch.size()), batch.size());
    start = std::min(start, stop);
    const auto node = batch.node();
    const auto key = batch.key();
    std::unordered_set<std::pair<std::int64_t, std::int16_t>, NodeKeyHash> seen;
    std::vector<std::size_t> rows;
    // Walking backwards means the first row met for each (node, key) is its last; `row-- > start`
    // tests before decrementing, so row 0 is visited without underflow. Rows A,B,A,B keep 3 and 2,
    // then skip 1 and 0.
    for (std::size_t row = stop; row-- > start;) {
        if (seen.emplace(node[row], key[row]).second) {
            rows.push_back(row);
        }
    }
    // Restores row order: [3, 2] becomes [2, 3].
    std::reverse(rows.begin(), rows.end());
    return rows;
}

py::object to_arrow(py::object self) {
    const py::module_ pa = optional_module("pyarrow", "ReadingBatch.to_arrow()");
    const auto rows = static_cast<py::ssize_t>(self.cast<const BatchObject&>().batch.size());
    const auto column = [&](Column which, const char* type) {
        py::list buffers;
        // A None validity buffer tells pyarrow the column has no nulls.
        buffers.append(py::none());
        buffers.append(pa.attr("py_buffer")(view_of(self, which)));
        return pa.attr("Array").attr("from_buffers")(pa.attr(type)(), rows, buffers);
    };
    // The int16 key codes become indices into a string dictionary of the key names.
    const py::object keys =
        pa.attr("DictionaryArray")
            .attr("from_arrays")(column(Column::Key, "int16"), pa.attr("array")(key_names(), pa.attr("string")()));
    py::list arrays;
    arrays.append(column(Column::Time, "float64"));
    arrays.append(column(Column::Node, "int64"));
    arrays.append(keys);
    arrays.append(column(Column::Value, "float64"));
    return pa.attr("RecordBatch")
        .attr("from_arrays")(arrays, py::arg("names") = py::make_tuple("time", "node", "key", "value"));
}

py::object to_pandas(py::object self) {
    const py::module_ pd = optional_module("pandas", "ReadingBatch.to_pandas()");
    const py::module_ np = optional_module("numpy", "ReadingBatch.to_pandas()");
    const auto array = [&](Column which) { return np.attr("asarray")(view_of(self, which)); };
    py::dict columns;
    columns["time"] = array(Column::Time);
    columns["node"] = array(Column::Node);
    // The int16 codes index the key names as categories; copy=False below asks pandas not to copy
    // the other column arrays.
    columns["key"] = pd.attr("Categorical").attr("from_codes")(array(Column::Key), py::arg("categories") = key_names());
    columns["value"] = array(Column::Value);
    return pd.attr("DataFrame")(columns, py::arg("copy") = false);
}

}  // namespace

void bind_reading_batch(py::module_& m) {
    // Registered so view_of can cast a ColumnObject to Python and export its buffer.
    py::class_<ColumnObject>(m, "_ReadingColumn", py::buffer_protocol()).def_buffer(&column_buffer);

    // No constructor is bound, so Python cannot create a ReadingBatch itself; to_python makes each
    // one.
    py::class_<BatchObject>(m, "ReadingBatch",
                            "Values of many data packets as columns (time, node, key, value), one row per value, "
                            "and the other events with the row each stands before.")
        .def_property_readonly(
            "time", [](py::object self) { return view_of(std::move(self), Column::Time); },
            "Seconds since the epoch at which each value's packet was received (float64).")
        .def_property_readonly(
            "node", [](py::object self) { return view_of(std::move(self), Column::Node); },
            "The node's handle (int64).")
        .def_property_readonly(
            "key", [](py::object self) { return view_of(std::move(self), Column::Key); },
            "Which value: an index into keys (int16).")
        .def_property_readonly(
            "value", [](py::object self) { return view_of(std::move(self), Column::Value); },
            "The reading divided by the model's scale (float64): 21.52, as the node meant it.")
        .def_property_readonly(
            "keys", [](const BatchObject&) { return key_names(); },
            "The names the key column indexes, from the model table: ('Temperature_C', ...).")
        .def_property_readonly(
            "events", [](const BatchObject& self) { return self.events; },
            "The events that gave no values, each as (index, event): it came after the first index rows and "
            "before the rest.")
        .def("__len__", [](const BatchObject& self) { return self.batch.size(); })
        .def("last_rows", &last_rows, py::arg("start") = 0, py::arg("stop") = py::none(),
             "The rows from start to stop that are the last of their node and key, in order: where each "
             "node's latest value of each key is.")
        .def("to_arrow", &to_arrow, "The columns as a pyarrow.RecordBatch, without a copy (key as a dictionary).")
        .def("to_pandas", &to_pandas, "The columns as a pandas.DataFrame (key as a categorical).")
        .def("__repr__", [](const BatchObject& self) {
            return "ReadingBatch(readings=" + std::to_string(self.batch.size()) +
                   ", events=" + std::to_string(py::len(self.events)) + ")";
        });
}

py::object to_python(ReadingBatch&& batch) {
    // The events are taken out before the batch is moved into the BatchObject.
    std::vector<PlacedEvent> placed = batch.take_events();
    std::vector<FleetEvent> events;
    events.reserve(placed.size());
    for (PlacedEvent& e : placed) {
        events.push_back(std::move(e.event));
    }
    // Converted in one call; objects[i] belongs to placed[i] because the order is kept.
    const py::list objects = to_python(events);
    py::list pairs;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        pairs.append(py::make_tuple(placed[i].index, objects[i]));
    }
    // Casting the rvalue moves the batch and the pairs into a new Python-owned object.
    return py::cast(BatchObject{std::move(batch), std::move(pairs)});
}

}  // namespace korvel::python
