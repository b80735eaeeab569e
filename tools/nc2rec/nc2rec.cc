// nc2rec: CF NetCDF files (temperature, specific humidity and surface
// pressure on model or pressure levels, land and sea-ice fractions) to the
// history the program runs on: its six record files and a card file.
//
// The command line over the conversion's library: the options, the usage,
// and the commands printed once the history is written (the program's run
// on it, and the export of the run's outputs on the source's time axis).
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <system_error>

#include "common/counted.h"
#include "common/recfile.h"
#include "nc2rec/plan.h"
#include "nc2rec/request.h"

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

// What was written, and the commands that go on from it: the program's run
// on the history (standard output), and the export of the run's outputs back
// to NetCDF on the source's time axis (the cards give the time step, none
// for one time; the start and calendar are the source's).
void print_commands(const Plan& plan, const std::string& folder) {
  std::fprintf(stderr, "nc2rec: %s of %s on %lld x %zu points written to %s\n",
               counted(static_cast<long long>(plan.steps()), 0, "step").c_str(),
               counted(static_cast<long long>(plan.levels.codes.size()), 0, "level").c_str(),
               static_cast<long long>(plan.grid.ilg()), plan.grid.nlat, folder.c_str());
  std::printf("%s\n", run_command(folder, program_path("nephrun")).c_str());
  const std::string export_run = export_command(plan, folder, program_path("rec2nc"));
  if (!export_run.empty()) std::fprintf(stderr, "nc2rec: the run's outputs with the source's dates: %s\n", export_run.c_str());
}

// The conversion of the options' inputs into their folder: 0, or 1 with
// the reason on standard error.
int convert(const Request& o) {
  try {
    const Plan plan = write_history(o);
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
  Request o;
  tools::CommandLine args(argc, argv);
  for (std::string arg; args.next(arg);) {
    if (tools::CommandLine::is_help(arg)) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (take_option(arg, [&] { return args.value(arg); }, o)) {
      continue;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return tools::usage_error("nc2rec", kUsage, "unknown option " + arg);
    } else {
      o.inputs.push_back(arg);
    }
  }
  check_request(o);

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

// An error thrown while run() reads the options comes before its try block and so passes on to
// tool_main.
int main(int argc, char** argv) { return nephrun::tools::tool_main("nc2rec", kUsage, argc, argv, run); }
