// The extension module _nc2rec: nc2rec's conversion of CF NetCDF files to
// the program's history, by the same library as the command: the options
// taken by their names with the same checks and messages, the files found
// and converted, the history committed into its folder all or nothing.
//
// The conversion writes through the record library's numbered units, which
// are the process's: one conversion at a time, on whichever thread asks,
// which is the committing thread while it converts (jobctl/thread_role.h).
// The interpreter lock is released meanwhile. The module's diagnosis of a
// dataset in memory is diagnose_module.cc's.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "diagnose_module.h"

namespace nephrun::pync2rec {

std::mutex& conversion_mutex() {
  static std::mutex m;
  return m;
}

nc2rec::Request options_request(const std::vector<std::pair<std::string, std::string>>& options,
                                std::vector<std::string> inputs, std::string folder) {
  nc2rec::Request request;
  request.inputs = std::move(inputs);
  request.folder = std::move(folder);
  try {
    for (const auto& [option, value] : options) {
      if (!nc2rec::take_option(option, [&] { return value; }, request)) throw OptionError("unknown option " + option);
    }
  } catch (const OptionError&) {
    throw;
  } catch (const tools::ToolError& e) {
    throw OptionError(e.what());
  }
  return request;
}

py::dict convert(const std::vector<std::string>& inputs, const std::string& folder,
                 const std::vector<std::pair<std::string, std::string>>& options, const std::string& nephrun,
                 const std::string& rec2nc) {
  const nc2rec::Request request = options_request(options, inputs, folder);
  try {
    nc2rec::check_request(request);
  } catch (const tools::ToolError& e) {
    throw OptionError(e.what());
  }
  const nc2rec::Plan plan = made_as_conversion([&] { return nc2rec::write_history(request); });
  py::dict written;
  written["steps"] = plan.steps();
  written["levels"] = plan.levels.codes;
  written["grid"] = py::make_tuple(plan.grid.ilg(), plan.grid.nlat);
  written["run_command"] = nc2rec::run_command(folder, nephrun);
  const std::string export_run = nc2rec::export_command(plan, folder, rec2nc);
  written["export_command"] = export_run.empty() ? py::object(py::none()) : py::object(py::str(export_run));
  return written;
}

}  // namespace nephrun::pync2rec

PYBIND11_MODULE(_nc2rec, m) {
  using namespace nephrun;
  using namespace nephrun::pync2rec;
  m.doc() = "nc2rec's conversion of CF NetCDF files to the program's history";
  // The record library's ends become exceptions, and its log lines go
  // nowhere, as in the command.
  tools::start_tool();
  static py::exception<ConversionError> conversion_error(m, "ConversionError", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const OptionError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const ConversionError& e) {
      conversion_error(e.what());
    }
  });
  m.def("convert", &convert, py::arg("inputs"), py::arg("folder"), py::arg("options"), py::arg("nephrun"),
        py::arg("rec2nc"),
        "Converts the NetCDF files `inputs` to a history in `folder`, with nc2rec's options as (option, value) "
        "pairs; a dict of what was written (steps, level codes, grid, the commands that follow).");
  add_diagnosis(m);
}
