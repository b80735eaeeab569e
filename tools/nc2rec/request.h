// A conversion as it is asked for, by nc2rec's options, and carried out:
// the options taken one by one with their checks and messages, the checks
// across them, the history written, and the commands that go on from it.
// The command line and the Python package both ask through here, so an
// option means the same and is refused with the same words in both.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "nc2rec/plan.h"

namespace nephrun::nc2rec {

struct Request {
  std::vector<std::string> inputs;
  std::string folder;  // -o
  ConversionOptions conversion;
};

// The value of an option, asked for once the option is known to be one of
// nc2rec's (the command line's next argument, say).
using OptionValue = std::function<std::string()>;
// Takes the option `arg` ("--lid") with its value; false when nc2rec has no
// such option. A value it refuses is a ToolError naming the option.
bool take_option(const std::string& arg, const OptionValue& value, Request& request);
// The checks across the options, once all are taken (ToolError): input
// files and a folder named, --gc and --gc-constant not both.
void check_request(const Request& request);

// Writes the history the request asks for into its folder (commit.h), or
// throws: ToolError naming every problem (nothing written then),
// std::bad_alloc, std::system_error (a thread that cannot start).
Plan write_history(const Request& request);

// The program's run on the history written into `folder`, with `nephrun`
// the program to name: "cd FOLDER && nephrun temp.rec ... cards ...".
std::string run_command(const std::string& folder, const std::string& nephrun);
// The export of the run's outputs back to NetCDF on the source's time axis
// (the cards give the time step; the start and calendar are the source's),
// with `rec2nc` the program to name; "" when the first time has no date of
// the calendar.
std::string export_command(const Plan& plan, const std::string& folder, const std::string& rec2nc);

}  // namespace nephrun::nc2rec
