// A dataset layout (common/dataset.h) as Python values, the same for every
// extension module that hands one out: dimensions as (name, length),
// attributes as (name, value), coordinates as (name, dimensions, type,
// values, attributes) and data variables as (name, dimensions, type, fill
// value, attributes). nephrun.backend builds the xarray variables from them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/dataset.h"

namespace nephrun::pylayout {

namespace py = pybind11;

inline py::object attribute_value(const tools::AttributeValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return py::str(*s);
  if (const auto* d = std::get_if<double>(&v)) return py::float_(*d);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return py::int_(*i);
  if (const auto* dv = std::get_if<std::vector<double>>(&v)) return py::array_t<double>(dv->size(), dv->data());
  const auto& iv = std::get<std::vector<std::int64_t>>(v);
  return py::array_t<std::int64_t>(iv.size(), iv.data());
}

inline py::list attributes(const std::vector<tools::Attribute>& list) {
  py::list out;
  for (const tools::Attribute& a : list) out.append(py::make_tuple(a.name, attribute_value(a.value)));
  return out;
}

inline const char* type_name(tools::ValueType t) {
  switch (t) {
    case tools::ValueType::Float64:
      return "float64";
    case tools::ValueType::Float32:
      return "float32";
    case tools::ValueType::Int32:
      return "int32";
  }
  return "float64";
}

inline py::list dimensions(const tools::DatasetLayout& d) {
  py::list out;
  for (const tools::Dimension& dim : d.dimensions) out.append(py::make_tuple(dim.name, dim.length));
  return out;
}

inline py::list coordinates(const tools::DatasetLayout& d) {
  py::list out;
  for (const tools::CoordinateVariable& c : d.coordinates) {
    out.append(py::make_tuple(c.name, c.dimensions, type_name(c.type),
                              py::array_t<double>(c.values.size(), c.values.data()), attributes(c.attributes)));
  }
  return out;
}

inline py::list variables(const tools::DatasetLayout& d) {
  py::list out;
  for (const tools::DataVariable& v : d.variables)
    out.append(py::make_tuple(v.name, v.dimensions, type_name(v.type), v.fill_value, attributes(v.attributes)));
  return out;
}

// The layout's properties on a class that gives its layout by `layout_of`.
template <class Class, class... Options>
void def_layout(py::class_<Class, Options...>& c, const tools::DatasetLayout& (*layout_of)(const Class&)) {
  c.def_property_readonly("warnings", [layout_of](const Class& x) { return layout_of(x).warnings; })
      .def_property_readonly("lat", [layout_of](const Class& x) { return layout_of(x).lat; })
      .def_property_readonly("lon", [layout_of](const Class& x) { return layout_of(x).lon; })
      .def_property_readonly("dimensions", [layout_of](const Class& x) { return dimensions(layout_of(x)); })
      .def_property_readonly("global_attributes",
                             [layout_of](const Class& x) { return attributes(layout_of(x).global_attributes); })
      .def_property_readonly("coordinates", [layout_of](const Class& x) { return coordinates(layout_of(x)); })
      .def_property_readonly("variables", [layout_of](const Class& x) { return variables(layout_of(x)); });
}

}  // namespace nephrun::pylayout
