// nc2rec: CF NetCDF files (temperature, specific humidity and surface
// pressure on model or pressure levels, land and sea-ice fractions) to the
// history the program runs on: its six record files and a card file.
//
// The command line over the conversion's library: the options, the usage,
// and the commands printed once the history is written (the program's run
// on it, and the export of the run's outputs on the source's time axis).
#include <malloc.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/counted.h"
#include "common/recfile.h"
#include "common/vertical.h"
#include "history/units.h"
#include "nc2rec/cfunits.h"
#include "nc2rec/commit.h"
#include "nc2rec/plan.h"
#include "nc2rec/source.h"

namespace {

using namespace nephrun;
using namespace nephrun::nc2rec;
using tools::ToolError;

const char kUsage[] =
    "usage: nc2rec FILE.nc... -o FOLDER [options]\n"
    "Converts CF NetCDF files to the program's history in FOLDER: temp.rec shum.rec\n"
    "lnsp.rec pblt.rec tcv.rec gc.rec and the card file cards, then prints the nephrun\n"
    "command, which names cards for its card unit: run again, it reads them again.\n"
    "FOLDER is new, empty or one nc2rec wrote before (its file .nephrun-nc2rec lists\n"
    "what it made: only those files are replaced); any other folder, or one of the\n"
    "seven names taken there by something nc2rec did not make, is refused untouched.\n"
    "The files are written into a temporary folder in FOLDER and moved in together\n"
    "at the end; one nc2rec at a time writes into a folder.\n"
    "Variables are found by the option's name, else by the record_name attribute that\n"
    "rec2nc writes, else by CF standard name, else by short name:\n"
    "  --temp VAR        air_temperature, ta (to K)\n"
    "  --shum VAR        specific_humidity, hus (to kg/kg)\n"
    "  --ps VAR          surface_air_pressure, ps (to Pa); \"LNSP\" = ln(ps in hPa)\n"
    "  --land VAR        land_area_fraction, sftlf (to 1)\n"
    "  --ice VAR         sea_ice_area_fraction, siconc (to 1; fill values: no ice)\n"
    "  --gc VAR          a ready ground cover (-1 land, 0 water, 1 ice) instead of the fractions\n"
    "  --gc-constant water|land   one ground cover everywhere instead\n"
    "  --land-above F    land where the land fraction exceeds F [0.5]\n"
    "  --ice-from F      else ice where the sea-ice fraction is at least F [0.15]\n"
    "  --pblt VAR, --tcv VAR      \"PBLT\" and \" TCV\" (else zero fields; they feed no output)\n"
    "  --units VAR=UNIT  VAR's units instead of its units attribute (any variable, coordinates\n"
    "                    too; repeat it for more)\n"
    "Levels (top first, as the program's level codes: thousandths of sigma or eta,\n"
    "negative codes for small values):\n"
    "  --levels C,C,...  the codes [the source levels' sigma at 1013.25 hPa, rounded to codes]\n"
    "  --coord NAME      the program's coordinate: SIG, ETA, ET10, ET15, ET16 [SIG]\n"
    "  --lid PA          its lid pressure [0]\n"
    "  --lay N           the program's interface rule, 0 ... 4 [2]\n"
    "  --hybrid A,B[,P0] hybrid levels p = A x P0 + B x ps from the variables A and B of the\n"
    "                    level dimension; P0 a variable or a pressure in Pa [100000]; with an A\n"
    "                    in units of pressure and no P0 given, p = A + B x ps. Without the option\n"
    "                    the level coordinate's attributes A_var, B_var and P0_var name them.\n"
    "  A history rec2nc exported says its own in attributes of the level coordinate\n"
    "  (level_code, vertical_coordinate, lid_pressure, interface_rule): those stand for\n"
    "  the options not given (the lid goes with the coordinate), and levels whose\n"
    "  coefficients are the program's are taken as they are.\n"
    "  Sigma levels with a zero top pressure that are codes exactly are taken as they\n"
    "  are. Hybrid, other sigma and pressure levels are interpolated, per column: linear\n"
    "  in ln p between the two source levels that bracket the target pressure; above the\n"
    "  highest source level, the highest level's value; below the lowest usable source\n"
    "  level, that level's value (temperature and humidity alike). The target pressure\n"
    "  of a level is A + B x ps with the program's coefficients A, B of the level and the\n"
    "  column's surface pressure ps. Pressure levels below the ground (above ps, or\n"
    "  fill values) are not used.\n"
    "Time: each time of the files is one saved step, numbered by the time since the first\n"
    "divided by the time step:\n"
    "  --time-step SECONDS  [the time axis' model_time_step (rec2nc's), else its smallest spacing]\n"
    "Packing:\n"
    "  --density N       0 ... 4 [2: 32 bits a value]; \"  GC\" is written at density 1\n"
    "  --threads N       threads for the interpolation and the packing [OMP_NUM_THREADS, else the CPUs; at most 8];\n"
    "                    the files are the same for any number\n"
    "Every missing or unusable variable is named in one message.\n"
    "Exit status: 0 written, 1 an input or output error or a folder refused (nothing written), 2 usage.\n";

struct Options {
  std::vector<std::string> inputs;
  std::string folder;
  ConversionOptions conversion;
};

// --hybrid A,B[,P0]: P0 is a variable's name or a pressure in Pa.
HybridNames parse_hybrid(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text + ",");
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  if (items.size() < 2 || items.size() > 3) throw ToolError("--hybrid is A,B or A,B,P0 (\"" + text + "\")");
  for (const std::string& item : items)
    if (item.empty()) throw ToolError("--hybrid: an empty name in \"" + text + "\"");
  HybridNames h{items[0], items[1], "", std::nullopt};
  if (items.size() == 3) {
    const char c = items[2][0];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-') {
      h.p0_value = tools::parse_real(items[2], "the P0 of --hybrid");
      if (!(*h.p0_value > 0.0) || !std::isfinite(*h.p0_value)) throw ToolError("--hybrid: P0 is a pressure above 0 Pa");
    } else {
      h.p0 = items[2];
    }
  }
  return h;
}

std::vector<integer> parse_levels(const std::string& text) {
  std::vector<integer> codes;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (item.empty()) throw ToolError("--levels: an empty code in \"" + text + "\"");
    codes.push_back(tools::parse_integer(item, "a code of --levels"));
  }
  if (codes.empty()) throw ToolError("--levels needs at least one code");
  return codes;
}

std::string shell_quoted(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:=@", c));
  if (plain) return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A program built beside nc2rec (nephrun, rec2nc), else its name.
std::string program_path(const std::string& name) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string p(self, static_cast<std::size_t>(n));
    p = p.substr(0, p.rfind('/') + 1) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// An option of the levels, the units, the time or the packing into `c`
// (false: none of them).
bool take_level_or_packing_option(tools::CommandLine& args, const std::string& arg, ConversionOptions& c) {
  LevelOptions& levels = c.levels;
  if (arg == "--levels") {
    levels.levels = parse_levels(args.value(arg));
  } else if (arg == "--coord") {
    levels.coord = tools::parse_coordinate(args.value(arg));
  } else if (arg == "--lid") {
    levels.lid = tools::parse_real(args.value(arg), "--lid");
    if (!(*levels.lid >= 0.0 && *levels.lid < 101320.0)) {
      throw ToolError("--lid is a pressure in Pa from 0 to below 101320");
    }
  } else if (arg == "--lay") {
    levels.lay = tools::parse_integer(args.value(arg), "--lay");
    if (*levels.lay < 0 || *levels.lay > 4) throw ToolError("--lay is 0 ... 4");
  } else if (arg == "--units") {
    const std::string v = args.value(arg);
    const std::size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      throw ToolError("--units is VAR=UNIT (\"" + v + "\")");
    }
    c.source.units[v.substr(0, eq)] = v.substr(eq + 1);
  } else if (arg == "--hybrid") {
    c.source.hybrid = parse_hybrid(args.value(arg));
  } else if (arg == "--time-step") {
    c.time_step = tools::parse_real(args.value(arg), "--time-step");
    if (!(*c.time_step > 0.0) || !std::isfinite(*c.time_step)) throw ToolError("--time-step must be above 0");
  } else if (arg == "--threads") {
    const integer n = tools::parse_integer(args.value(arg), "--threads");
    if (n < 1 || n > 256) throw ToolError("--threads is 1 ... 256");
    c.threads = static_cast<unsigned>(n);
  } else if (arg == "--density") {
    c.density = tools::parse_integer(args.value(arg), "--density");
    if (c.density < 0 || c.density > 4) throw ToolError("--density is 0 ... 4");
  } else {
    return false;
  }
  return true;
}

// An option with its value into `o` (false: not one of nc2rec's options).
bool take_option(tools::CommandLine& args, const std::string& arg, Options& o) {
  ConversionOptions& c = o.conversion;
  FieldNames& names = c.fields;
  auto fraction = [](const std::string& text, const char* what) {
    const real v = tools::parse_real(text, what);
    if (!(v >= 0.0 && v <= 1.0)) throw ToolError(std::string(what) + " is a fraction from 0 to 1");
    return v;
  };
  // The options that name the variable of a field.
  static constexpr std::pair<const char*, std::string FieldNames::*> kNamingOptions[] = {
      {"--temp", &FieldNames::temp}, {"--shum", &FieldNames::shum}, {"--ps", &FieldNames::ps},
      {"--land", &FieldNames::land}, {"--ice", &FieldNames::ice},   {"--gc", &FieldNames::gc},
      {"--pblt", &FieldNames::pblt}, {"--tcv", &FieldNames::tcv}};
  for (const auto& [option, name] : kNamingOptions) {
    if (arg != option) continue;
    names.*name = args.value(arg);
    return true;
  }
  if (arg == "-o") {
    o.folder = args.value(arg);
  } else if (arg == "--gc-constant") {
    names.gc_constant = args.value(arg);
    if (names.gc_constant != "water" && names.gc_constant != "land") throw ToolError("--gc-constant is water or land");
  } else if (arg == "--land-above") {
    c.land_above = fraction(args.value(arg), "--land-above");
  } else if (arg == "--ice-from") {
    c.ice_from = fraction(args.value(arg), "--ice-from");
  } else {
    return take_level_or_packing_option(args, arg, c);
  }
  return true;
}

// What was written, and the commands that go on from it: the program's run
// on the history (standard output), and the export of the run's outputs back
// to NetCDF on the source's time axis (the cards give the time step, none
// for one time; the start and calendar are the source's).
void print_commands(const Plan& plan, const std::string& folder) {
  std::fprintf(stderr, "nc2rec: %s of %s on %lld x %zu points written to %s\n",
               counted(static_cast<long long>(plan.steps()), 0, "step").c_str(),
               counted(static_cast<long long>(plan.levels.codes.size()), 0, "level").c_str(),
               static_cast<long long>(plan.grid.ilg()), plan.grid.nlat, folder.c_str());
  std::string command = "cd " + shell_quoted(folder) + " && " + shell_quoted(program_path("nephrun"));
  for (const std::string& a : history::command_arguments("", "", kCardFile)) command += " " + a;
  std::printf("%s\n", command.c_str());
  if (const std::optional<std::string> start = date_text(plan.calendar(), plan.first_time())) {
    std::string export_command = "cd " + shell_quoted(folder) + " && " + shell_quoted(program_path("rec2nc"));
    for (std::size_t k = 0; k < history::kOutputCount; ++k)
      export_command += std::string(" ") + history::output_field(k).file;
    export_command += std::string(" ") + history::input_field(kLnsp).file;  // the surface pressure of the levels
    export_command += std::string(" -o nephrun.nc --cards ") + kCardFile + " --start " + *start + " --calendar " +
                      calendar_name(plan.calendar());
    std::fprintf(stderr, "nc2rec: the run's outputs with the source's dates: %s\n", export_command.c_str());
  }
}

// The conversion of the options' inputs into their folder: 0, or 1 with
// the reason on standard error.
int convert(const Options& o) {
  try {
    const UnitSystem units;
    const InputFiles files(o.inputs);
    const std::string unknown = unknown_variables(files, o.conversion.source);
    if (!unknown.empty()) throw ToolError("--units names " + unknown + ", which no input file has");
    const Plan plan = prepare(o.conversion, units, files);
    commit_history(plan, o.folder);
    print_commands(plan, o.folder);
  } catch (const ToolError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "nc2rec: %s\n", e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "nc2rec: out of memory (under a memory limit?): nothing is written\n");
    return 1;
  } catch (const std::system_error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "nc2rec: %s (under a limit on memory or threads?): nothing is written\n", e.what());
    return 1;
  }
  return 0;
}

int run(int argc, char** argv) {
  Options o;
  tools::CommandLine args(argc, argv);
  for (std::string arg; args.next(arg);) {
    if (tools::CommandLine::is_help(arg)) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (take_option(args, arg, o)) {
      continue;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return tools::usage_error("nc2rec", kUsage, "unknown option " + arg);
    } else {
      o.inputs.push_back(arg);
    }
  }
  if (o.inputs.empty()) return tools::usage_error("nc2rec", kUsage, "no input file named");
  if (o.folder.empty()) return tools::usage_error("nc2rec", kUsage, "no output folder named (-o FOLDER)");
  if (!o.conversion.fields.gc.empty() && !o.conversion.fields.gc_constant.empty()) {
    return tools::usage_error("nc2rec", kUsage, "--gc and --gc-constant exclude each other");
  }

  tools::start_tool();
  // The threads that read, convert and write share one malloc arena: with an
  // arena per thread, each would keep its own high-water mark and the memory
  // would creep up with the steps.
  mallopt(M_ARENA_MAX, 1);
  // A file size limit makes a write fail (and the temporaries go) instead of
  // ending the process with the files left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  return convert(o);
}

}  // namespace

int main(int argc, char** argv) { return nephrun::tools::tool_main("nc2rec", kUsage, argc, argv, run); }
