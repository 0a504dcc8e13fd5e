#include "model_bindings.hpp"

#include <string>

#include "korvel/protocol/models.hpp"

namespace py = pybind11;

namespace korvel::python {

void bind_models(py::module_& m) {
    // The table is static: Python holds references into it, never copies.
    py::class_<ModelValue>(m, "ModelValue", "One value a model reports: reading / scale, in unit.")
        .def_property_readonly("key", [](const ModelValue& v) { return std::string(v.key); })
        .def_property_readonly("quantity", [](const ModelValue& v) { return std::string(v.quantity); })
        .def_readonly("sub_header", &ModelValue::sub_header)
        .def_property_readonly("unit", [](const ModelValue& v) { return std::string(v.unit); })
        .def_readonly("scale", &ModelValue::scale)
        .def("__repr__",
             [](const ModelValue& v) { return "ModelValue(key='" + std::string(v.key) + "', unit='" + v.unit + "')"; });

    py::class_<NodeModel>(m, "NodeModel", "A model of node: its device-ID code, name, type and values.")
        .def_readonly("code", &NodeModel::code)
        .def_property_readonly("name", [](const NodeModel& model) { return std::string(model.name); })
        .def_readonly("device_type", &NodeModel::device_type)
        .def_property_readonly("values",
                               [](const NodeModel& model) {
                                   py::tuple values(model.values.size());
                                   for (std::size_t i = 0; i < model.values.size(); ++i) {
                                       values[i] = py::cast(&model.values[i], py::return_value_policy::reference);
                                   }
                                   return values;
                               })
        .def("__repr__", [](const NodeModel& model) { return "NodeModel(name='" + std::string(model.name) + "')"; });

    const auto models = node_models();
    py::tuple all(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        all[i] = py::cast(&models[i], py::return_value_policy::reference);
    }
    m.attr("MODELS") = all;
}

}  // namespace korvel::python
