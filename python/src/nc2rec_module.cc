// The extension module _nc2rec: nc2rec's conversion of CF NetCDF files to
// the program's history, by the same library as the command: the options
// taken by their names with the same checks and messages, the files found
// and converted, the history committed into its folder all or nothing.
//
// The conversion writes through the record library's numbered units, which
// are the process's: one conversion at a time, on whichever thread asks,
// which is the committing thread while it converts (jobctl/thread_role.h).
// The interpreter lock is released meanwhile.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/recfile.h"
#include "jobctl/thread_role.h"
#include "nc2rec/request.h"

namespace py = pybind11;

namespace nephrun::pync2rec {

struct OptionError : tools::ToolError {
  using ToolError::ToolError;
};
struct ConversionError : tools::ToolError {
  using ToolError::ToolError;
};

std::mutex conversion_mutex;

py::dict convert(const std::vector<std::string>& inputs, const std::string& folder,
                 const std::vector<std::pair<std::string, std::string>>& options, const std::string& nephrun,
                 const std::string& rec2nc) {
  nc2rec::Request request;
  request.inputs = inputs;
  request.folder = folder;
  try {
    for (const auto& [option, value] : options) {
      if (!nc2rec::take_option(option, [&] { return value; }, request)) throw OptionError("unknown option " + option);
    }
    nc2rec::check_request(request);
  } catch (const OptionError&) {
    throw;
  } catch (const tools::ToolError& e) {
    throw OptionError(e.what());
  }

  nc2rec::Plan plan;
  {
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> one_at_a_time(conversion_mutex);
    const ScopedThreadRole committing(ThreadRole::Committing);
    try {
      plan = nc2rec::write_history(request);
    } catch (const tools::LibraryStop&) {
      throw ConversionError("the record library stopped: nothing is written");
    } catch (const std::system_error& e) {
      throw ConversionError(std::string(e.what()) + " (under a limit on memory or threads?): nothing is written");
    } catch (const ConversionError&) {
      throw;
    } catch (const tools::ToolError& e) {
      throw ConversionError(e.what());
    }
  }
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
}
