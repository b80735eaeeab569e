// The Diagnosis class of the extension module _nc2rec (diagnose/diagnose.h):
// a dataset described from Python (its dimensions, variables, attributes and
// the values of its small variables), made once, then computed block by
// block from NumPy arrays with the interpreter lock released, on any number
// of threads at once.
#include "diagnose_module.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnose/diagnose.h"
#include "layout_py.h"
#include "nc2rec/input_dataset.h"
#include "nc2rec/request.h"

namespace nephrun::pync2rec {

namespace {

using diagnose::BlockInputs;
using diagnose::Diagnosis;
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The description nephrun.diagnose makes of a dataset: {"path": str,
// "dimensions": [(name, length, unlimited)], "variables": [(name,
// [dimension names], [(attribute, kind, value)], text, values or None)]},
// kind "text" (a str), "whole" or "real" (a list of numbers).
std::unique_ptr<nc2rec::InputDataset> described(const py::dict& d) {
  // Each item must unpack as exactly a name, a length and a flag; the cast throws on any other
  // shape, so a malformed description fails before a dataset exists.
  std::vector<nc2rec::MemoryDimension> dims;
  for (const py::handle item : d["dimensions"].cast<py::list>()) {
    const auto [name, length, unlimited] = item.cast<std::tuple<std::string, std::size_t, bool>>();
    dims.push_back({name, length, unlimited});
  }
  std::vector<nc2rec::MemoryVariable> vars;
  for (const py::handle item : d["variables"].cast<py::list>()) {
    // The tuple is read by position, 0 to 4: name, dimension names, attributes, text flag, values.
    // Reordering it on the Python side breaks this loop.
    const py::tuple t = item.cast<py::tuple>();
    nc2rec::MemoryVariable v;
    v.name = t[0].cast<std::string>();
    v.dimensions = t[1].cast<std::vector<std::string>>();
    for (const py::handle a : t[2].cast<py::list>()) {
      const py::tuple at = a.cast<py::tuple>();
      const std::string kind = at[1].cast<std::string>();
      // Only "text" is compared here; every other kind takes the numeric branch, where "whole"
      // sets the flag to true and "real" leaves it false. The numbers must come as a sequence even
      // when there is one, and a repeated attribute name keeps its last value.
      if (kind == "text") {
        v.attributes[at[0].cast<std::string>()] = at[2].cast<std::string>();
      } else {
        v.attributes[at[0].cast<std::string>()] = nc2rec::MemoryNumbers{at[2].cast<std::vector<double>>(), kind == "whole"};
      }
    }
    v.text = t[3].cast<bool>();
    // None leaves the values empty. Given values are converted to binary64 and copied flat in
    // row-major order, so their shape survives only through the dimension names.
    if (!t[4].is_none()) {
      const Array values = t[4].cast<Array>();
      v.values.assign(values.data(), values.data() + values.size());
    }
    vars.push_back(std::move(v));
  }
  return std::make_unique<nc2rec::MemoryDataset>(d["path"].cast<std::string>(), std::move(dims), std::move(vars));
}

// The arrays of a block by input name, each contiguous binary64 at an
// aligned address (an array that lies elsewhere, as one unpickled from a
// message may, is copied); they stay alive in `held` for the computation.
BlockInputs block_inputs(const py::dict& arrays, std::vector<Array>& held) {
  BlockInputs in;
  for (const auto& [key, value] : arrays) {
    Array a = value.cast<Array>();
    // The cast above settles element type and contiguity but not alignment, hence this check. The
    // copy is one-dimensional, which loses nothing, since only a pointer and a count are passed
    // on.
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) != 0) a = Array(a.size(), a.data());
    held.push_back(std::move(a));
    // The pointer is taken after the move into held. Later growth of held moves the array handles,
    // not their data, so earlier pointers stay valid.
    in[key.cast<std::string>()] = {held.back().data(), static_cast<std::size_t>(held.back().size())};
  }
  return in;
}

}  // namespace

void add_diagnosis(py::module_& m) {
  // Static because the translator below must be a captureless function and still reach this type
  // after add_diagnosis has returned.
  static py::exception<diagnose::DiagnoseError> diagnose_error(m, "DiagnoseError", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Any other exception type leaves this function uncaught, and pybind11 then offers it to the
      // next translator.
      if (p) std::rethrow_exception(p);
    } catch (const diagnose::DiagnoseError& e) {
      const py::object type = py::reinterpret_borrow<py::object>(diagnose_error.ptr());
      // The Python exception is built by hand so that its args hold the message, time, step, row,
      // code and line in this order, not the message alone.
      const py::object error = type(py::str(e.what()), e.time, e.step, e.row, e.code, py::str(e.line));
      PyErr_SetObject(diagnose_error.ptr(), error.ptr());
    }
  });

  py::class_<Diagnosis, std::shared_ptr<Diagnosis>> c(m, "Diagnosis");
  c.def(py::init([](const py::dict& description, const std::vector<std::pair<std::string, std::string>>& options,
                    std::optional<std::string> cards, std::vector<integer> levtop, std::vector<integer> levbase,
                    const std::string& history) {
          const nc2rec::Request request = options_request(options);
          std::unique_ptr<nc2rec::InputDataset> dataset = described(description);
          diagnose::CardChoices choices{std::move(cards), std::move(levtop), std::move(levbase)};
          // The lambda moves the dataset out of the enclosing scope, so it can be run only once.
          return made_as_conversion([&] {
            return std::make_shared<Diagnosis>(std::move(dataset), request.conversion, choices, history);
          });
        }),
        py::arg("description"), py::arg("options"), py::arg("cards"), py::arg("levtop"), py::arg("levbase"),
        py::arg("history"))
      .def_property_readonly("times", &Diagnosis::times)
      .def_property_readonly("steps", [](const Diagnosis& d) { return d.plan().time.steps; })
      .def_property_readonly("levels", [](const Diagnosis& d) { return d.plan().levels.codes; })
      .def_property_readonly("inputs",
                             [](const Diagnosis& d) {
                               py::list out;
                               for (const diagnose::NeededInput& n : d.inputs())
                                 out.append(py::make_tuple(n.name, n.time_axis, n.shape));
                               return out;
                             })
      .def_property_readonly("export",
                             [](const Diagnosis& d) {
                               return py::make_tuple(d.export_choices().start, d.export_choices().calendar);
                             })
      .def("time_range", &Diagnosis::time_range, py::arg("name"), py::arg("t0"), py::arg("t1"))
      .def(
          "missing_levels",
          [](const Diagnosis& d, const py::dict& arrays) {
            std::vector<Array> held;
            const BlockInputs in = block_inputs(arrays, held);
            // Declared after held, so it is destroyed first: the lock is back before the arrays
            // drop their references. The dict has to be read before this point, as that touches
            // Python objects.
            const py::gil_scoped_release unlocked;
            return d.missing_levels(in);
          },
          py::arg("arrays"))
      .def(
          "run",
          [](const Diagnosis& d, const py::dict& arrays, std::size_t t0, std::size_t t1, integer msg, bool packed) {
            std::vector<Array> held;
            const BlockInputs in = block_inputs(arrays, held);
            const tools::DatasetLayout& l = d.layout();
            py::list out;
            std::vector<double*> to;
            for (const tools::DataVariable& v : l.variables) {
              // An empty or reversed range gives length 0 instead of a wrapped unsigned
              // difference. With t0 = 2, t1 = 5, 10 levels, 6 rows and 12 points, a
              // four-dimensional variable gets (3, 10, 6, 12) and any other (3, 6, 12).
              std::vector<std::size_t> shape{t1 > t0 ? t1 - t0 : 0};
              if (v.dimensions.size() == 4) shape.push_back(v.levels);
              shape.push_back(l.lat);
              shape.push_back(l.lon);
              py::array_t<double> a(shape);
              // Pointers follow the order of the layout's variables, and the list keeps each array
              // alive once the local handle is gone.
              to.push_back(a.mutable_data());
              out.append(a);
            }
            {
              // The output arrays are created before this because allocation needs the lock. If
              // run throws, unwinding takes the lock back before the exception is translated.
              const py::gil_scoped_release unlocked;
              d.run(in, t0, t1, msg, packed, to);
            }
            return out;
          },
          py::arg("arrays"), py::arg("t0"), py::arg("t1"), py::arg("msg"), py::arg("packed"));
  // The plus turns the lambda into a plain function pointer.
  pylayout::def_layout(c, +[](const Diagnosis& d) -> const tools::DatasetLayout& { return d.layout(); });
}

}  // namespace nephrun::pync2rec
