// The parts the extension module _nc2rec shares between its conversion and
// its diagnosis: nc2rec's options taken by their command-line names, and the
// one-at-a-time frame of the work that drives the record library and the
// units database.
#pragma once

#include <pybind11/pybind11.h>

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

// An option nc2rec refuses (ValueError).
struct OptionError : tools::ToolError {
  using ToolError::ToolError;
};
// A conversion that cannot be made (nephrun.ConversionError).
struct ConversionError : tools::ToolError {
  using ToolError::ToolError;
};

// The options as (option, value) pairs, taken as nc2rec's command line takes
// them (OptionError with its words).
nc2rec::Request options_request(const std::vector<std::pair<std::string, std::string>>& options,
                                std::vector<std::string> inputs = {}, std::string folder = {});

// The process's conversions and diagnoses are made one at a time.
std::mutex& conversion_mutex();

// make() with the interpreter lock released, one at a time, as the
// committing thread; its failures as ConversionErrors with nc2rec's words.
template <class Make>
auto made_as_conversion(Make&& make) {
  const py::gil_scoped_release unlocked;
  const std::lock_guard<std::mutex> one_at_a_time(conversion_mutex());
  const ScopedThreadRole committing(ThreadRole::Committing);
  try {
    return make();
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

// The class Diagnosis and the exception DiagnoseError, into `m`.
void add_diagnosis(py::module_& m);

}  // namespace nephrun::pync2rec
