// nc2rec: CF NetCDF files (temperature, specific humidity and surface
// pressure on model or pressure levels, land and sea-ice fractions) to the
// history the program runs on: its six record files and a card file.
//
// One time of the input at a time is read, turned into the program's grid
// (rows south to north, longitudes from 0 degrees eastwards, the first
// longitude repeated at the end of every row) and levels, and written with
// the record library; memory does not grow with the number of times.
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <sstream>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/counted.h"
#include "common/file_set.h"
#include "common/recfile.h"
#include "common/thread_count.h"
#include "common/vertical.h"
#include "history/cards.h"
#include "history/pressure.h"
#include "history/units.h"
#include "jobctl/namewords.h"
#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "nc2rec/cfunits.h"
#include "nc2rec/levels.h"
#include "nc2rec/source.h"
#include "recio/recio.h"
#include "vcoord/vcoord.h"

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

constexpr std::size_t kFiles = 7;  // the six record files and the card file
// The run's card file, named on the program's command line: the program reads
// it whole and leaves it as it is, so that the command can be run again.
constexpr const char* kCardFile = "cards";
constexpr const integer (&kUnits)[6] = unit::kInputs;
enum FileIndex { kTemp = 0, kShum, kLnsp, kPblt, kTcv, kGc, kCards };

struct Options {
  std::vector<std::string> inputs;
  std::string folder;
  std::string temp, shum, ps, land, ice, gc, pblt, tcv;
  std::string gc_constant;
  std::vector<integer> levels;
  // Not given: the export's own (a history rec2nc exported), else SIG, 0, 2.
  std::optional<integer> coord;
  std::optional<real> lid;
  std::optional<integer> lay;
  std::optional<real> time_step;
  SourceOptions source;  // --units, --hybrid
  integer density = 2;
  real land_above = 0.5, ice_from = 0.15;
  unsigned threads = 0;  // 0: the CPUs of the affinity mask, at most 8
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

// A real in 10 card columns that the card reader gives back exactly, or empty.
std::optional<std::string> card_field(real v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos && s.find('e') == std::string::npos) s += ".";
  if (s.size() > history::card::kRealWidth) return std::nullopt;
  real back = 0.0;
  if (!parse_real_field(s, back) || back != v) return std::nullopt;
  return std::string(history::card::kRealWidth - s.size(), ' ') + s;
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

// The program's points: row j (south to north), point i (eastwards).
struct Grid {
  std::size_t nlat = 0, nlon = 0;
  std::vector<real> lat, lon;
  std::size_t columns() const { return nlat * nlon; }
  integer ilg() const { return static_cast<integer>(nlon + 1); }
  integer cells() const { return static_cast<integer>((nlon + 1) * nlat); }
};

// Where one field's value at each of the main time axis' times comes from.
struct Track {
  std::vector<SourceVariable> sources;
  std::vector<std::pair<std::size_t, std::size_t>> at;  // (source, file time index) per step
  bool present() const { return !sources.empty(); }
};

std::string point_text(const Grid& g, std::size_t col) {
  const std::size_t j = col / g.nlon, i = col % g.nlon;
  return "latitude " + tools::short_number(g.lat[j]) + ", longitude " + tools::short_number(g.lon[i]);
}

// The values of one step as the files hold them (before any reordering).
struct RawStep {
  std::vector<real> temp, shum, ps, lnsp, gc, land, ice, pblt, tcv;
  std::vector<real> scratch;  // a variable's values in the file's order
};

// One step converted: the fields on the program's points, then packed and
// encoded for writing.
struct StepOut {
  integer step = 0;
  std::vector<real> lnsp, pblt, tcv, gc;
  std::vector<real> temp, shum;  // [target level][the program's points]
  struct Job {
    integer unit;
    real* values;  // the field on the program's points (packing leaves the values as they read back)
    integer name, code, density;
  };
  struct Encoded {
    std::vector<unsigned char> bytes;
    std::size_t label_bytes = 0, total_bytes = 0;
  };
  std::vector<Job> jobs;
  std::vector<std::vector<integer>> words;
  std::vector<Encoded> encoded;
  // The write that failed (its unit, 0: none), for the tool's thread to
  // report: the writing thread itself never prints nor ends.
  integer failed_unit = 0;
  EncodedWrite failed_write;
};

// What the values of a field may be once converted: finite numbers, and
// for a fraction within 0 ... 1, for a temperature above 0 K.
enum class Range { Finite, Fraction, Temperature };

class Converter {
 public:
  Converter(const Options& o, const UnitSystem& units, const InputFiles& files)
      : o_(o), units_(units), files_(files), finder_(files, units, o.source) {
    threads_ = o.threads;
    if (threads_ == 0) threads_ = static_cast<unsigned>(std::clamp(default_thread_count(), 1, 8));
  }
  void prepare();
  void write(const FileSet& folder);
  std::size_t steps() const { return times_.size(); }
  // The first time (seconds from the calendar's origin) and its calendar.
  real first_time() const { return times_[0]; }
  Calendar calendar() const { return temp_.sources[0].calendar; }
  std::size_t level_count() const { return codes_.size(); }
  const Grid& grid() const { return grid_; }

 private:
  Track track(const FieldQuery& q, bool required, bool level_field);
  // A problem of the inputs, named with the others at the end of the search.
  void problem(const std::string& text);
  void attempt(const std::function<void()>& step);
  void check_grid(const SourceVariable& v);
  void read_step(std::size_t s, RawStep& raw) const;
  std::string step_text(std::size_t s, std::size_t index) const;
  void read_surface(const Track& t, std::size_t step, const std::vector<real>& raw, const Conversion* conv,
                    std::vector<real>& out, bool allow_no_data, real no_data_value, const std::string& what,
                    Range range = Range::Finite);
  struct Gather;
  Gather gather_for(const Track& t, std::size_t step, const std::vector<real>& raw, const Conversion& conv,
                    Range range) const;
  // The first temperature outside 100 ... 400 K of a row range: its place.
  struct OddValue {
    bool found = false;
    std::string at;
    real value = 0.0;
  };
  void gather_row(const Gather& g, std::size_t j, real* columns, OddValue& odd) const;
  void convert_step(std::size_t s, const RawStep& raw, StepOut& out);
  void write_step(StepOut& out) const;

  const Options& o_;
  const UnitSystem& units_;
  const InputFiles& files_;
  SourceFinder finder_;

  Track temp_, shum_, ps_, lnsp_, land_, ice_, gc_, pblt_, tcv_;
  Conversion temp_conv_, shum_conv_, ps_conv_, land_conv_, ice_conv_;
  Grid grid_;
  std::vector<real> times_;
  std::vector<integer> step_numbers_;
  real delt_ = 0.0;
  VerticalCoordinate vc_;
  std::vector<std::size_t> source_order_;  // file levels, top first
  bool direct_ = false;
  std::vector<integer> codes_;
  std::vector<real> ach_, bch_;
  real plid_ = 0.0;
  std::string plid_field_, delt_field_;
  // The program's coordinate, lid and interface rule of the card.
  integer coord_ = 0, lay_ = 2;
  real lid_ = 0.0;

  // One step's work arrays.
  std::vector<real> ps_pa_, land_values_, ice_values_;
  // Work arrays of each thread's rows, kept from step to step.
  struct RowScratch {
    std::vector<real> p, lnp, tgt, ul, uv, rows_t, rows_q, done_t, done_q;
    std::vector<Bracket> brackets;
    OddValue odd;
    void resize(std::size_t nsrc, std::size_t ntgt, std::size_t nlon) {
      for (std::vector<real>* v : {&p, &lnp, &ul, &uv}) v->resize(nsrc);
      tgt.resize(ntgt);
      brackets.resize(ntgt);
      rows_t.resize(nlon * nsrc);
      rows_q.resize(nlon * nsrc);
      done_t.resize(nlon * ntgt);
      done_q.resize(nlon * ntgt);
    }
  };
  std::vector<RowScratch> scratch_;
  unsigned threads_ = 1;
  bool odd_temperature_noted_ = false;
  std::vector<std::string> problems_;
};

Track Converter::track(const FieldQuery& q, bool required, bool level_field) {
  Track t;
  t.sources = finder_.find(q, level_field);
  if (t.sources.empty()) {
    if (!q.named.empty()) throw ToolError("no input file has the variable " + q.named + " (" + q.option + ")");
    if (required) {
      throw ToolError("no " + q.what + ": no variable with " + SourceFinder::looked_for(q) +
                      " in the input files (name one with " + q.option + " VAR)");
    }
    return t;
  }
  for (SourceVariable& v : t.sources) {
    if (level_field && v.level_axis < 0) throw ToolError(v.where() + " (" + q.what + ") has no level dimension");
    if (!level_field && v.level_axis >= 0 && v.level_count() != 1) {
      throw ToolError(v.where() + " (" + q.what + ") has " + std::to_string(v.level_count()) +
                      " levels; a surface field has one");
    }
    // Levels that cannot be read are a problem of their own: the variable
    // stays, for the problems of its units, grid and times.
    if (!v.level_problem.empty()) problem(v.level_problem);
    // A surface field with a height coordinate of one value.
    if (!level_field) v.vertical.reset();
  }
  return t;
}

void Converter::check_grid(const SourceVariable& v) {
  const HorizontalGrid& g = v.grid;
  auto same = [](const std::vector<real>& a, const std::vector<real>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (std::fabs(a[k] - b[k]) > 1.0e-5) return false;
    return true;
  };
  if (!same(g.lat, grid_.lat) || !same(g.lon, grid_.lon)) {
    throw ToolError(v.where() + " is on a grid of " + std::to_string(g.lon.size()) + " x " +
                    std::to_string(g.lat.size()) + " points that differs from the grid of the temperature (" +
                    temp_.sources[0].where() + ", " + std::to_string(grid_.nlon) + " x " + std::to_string(grid_.nlat) +
                    "): put every variable on one grid first");
  }
}

void Converter::problem(const std::string& text) {
  if (std::find(problems_.begin(), problems_.end(), text) == problems_.end()) problems_.push_back(text);
}

void Converter::attempt(const std::function<void()>& step) {
  try {
    step();
  } catch (const ToolError& e) {
    problem(e.what());
  }
}

// The units a field's values may be in, each with the values it holds in
// them: the first is the unit it is converted to.
struct UnitFit {
  const char* unit;
  real lo, hi;
};
const UnitFit kTemperatureFits[] = {{"K", 100.0, 400.0}, {"degC", -173.15, 126.85}};
// (Models leave small negative humidities.)
const UnitFit kHumidityFits[] = {{"kg/kg", -0.01, 0.1}, {"g/kg", -10.0, 100.0}};
const UnitFit kPressureFits[] = {{"Pa", 20000.0, 120000.0}, {"hPa", 200.0, 1200.0}};
const UnitFit kFractionFits[] = {{"1", 0.0, 1.0}, {"%", 0.0, 100.0}};

// The smallest and largest value of the first time of a variable (none
// when it holds no number or cannot be read).
std::optional<std::pair<real, real>> value_span(const SourceVariable& v) {
  std::vector<real> raw, scratch;
  try {
    v.read_raw(0, raw, scratch, "its first time");
  } catch (const ToolError&) {
    return std::nullopt;
  }
  std::optional<std::pair<real, real>> span;
  for (real r : raw) {
    if (v.no_data(r)) continue;
    const real x = v.value(r);
    if (!std::isfinite(x)) continue;
    if (!span) span = {x, x};
    span->first = min_of(span->first, x);
    span->second = max_of(span->second, x);
  }
  return span;
}

// The first unit whose values the span fits ("" for none).
std::string fitting_unit(const std::pair<real, real>& span, std::span<const UnitFit> fits) {
  for (const UnitFit& f : fits)
    if (span.first >= f.lo && span.second <= f.hi) return f.unit;
  return "";
}

std::string span_text(const std::pair<real, real>& span) {
  return tools::short_number(span.first) + " ... " + tools::short_number(span.second);
}

void Converter::prepare() {
  auto query = [](std::string what, std::string option, std::string named, std::string record,
                  std::vector<std::string> standard, std::vector<std::string> shorts) {
    return FieldQuery{std::move(what),   std::move(option),   std::move(named),
                      std::move(record), std::move(standard), std::move(shorts)};
  };
  using history::field_name;
  // Every missing or unusable variable is named in one message: each search
  // and check below adds its problem and the next goes on.
  attempt([&] {
    temp_ = track(
        query("air temperature", "--temp", o_.temp, field_name(unit::kTemperature), {"air_temperature"}, {"ta"}),
        true, true);
  });
  attempt([&] {
    shum_ = track(
        query("specific humidity", "--shum", o_.shum, field_name(unit::kMoisture), {"specific_humidity"}, {"hus"}),
        true, true);
  });
  attempt([&] {
    if (o_.ps.empty()) {
      lnsp_ = track(query("log of surface pressure", "--ps", "", field_name(unit::kSurfacePressure), {}, {}), false,
                    false);
    }
    if (!lnsp_.present()) {
      ps_ = track(query("surface pressure", "--ps", o_.ps, "", {"surface_air_pressure"}, {"ps"}), true, false);
    }
  });
  attempt([&] {
    if (!o_.gc.empty()) {
      gc_ = track(query("ground cover", "--gc", o_.gc, "", {}, {}), true, false);
    } else if (o_.gc_constant.empty()) {
      // A ground cover record (a history that rec2nc exported), unless the
      // fractions are named.
      if (o_.land.empty() && o_.ice.empty()) {
        gc_ = track(query("ground cover", "--gc", "", field_name(unit::kGroundCover), {}, {}), false, false);
      }
      if (!gc_.present()) {
        land_ = track(query("land fraction", "--land", o_.land, "", {"land_area_fraction"}, {"sftlf"}), false, false);
        if (!land_.present()) {
          throw ToolError(
              "no ground cover: no variable with the standard name land_area_fraction or the name sftlf "
              "in the input files (name one with --land VAR, a ready ground cover with --gc VAR, or "
              "choose --gc-constant water|land)");
        }
        ice_ =
            track(query("sea-ice fraction", "--ice", o_.ice, "", {"sea_ice_area_fraction"}, {"siconc"}), false, false);
      }
    }
  });
  attempt([&] {
    pblt_ = track(query("boundary-layer top", "--pblt", o_.pblt, field_name(unit::kBoundaryLayerTop), {}, {}), false,
                  false);
  });
  attempt([&] {
    tcv_ = track(query("convection top", "--tcv", o_.tcv, field_name(unit::kConvectionTop), {}, {}), false, false);
  });

  // Units. A unit that does not convert is refused with the unit its values
  // fit, if any; one that converts to values that do not fit its field,
  // while the values as they are would fit another unit, is noted.
  auto conversion = [&](const Track& t, const char* what, bool assume_target, std::span<const UnitFit> fits,
                        Conversion& out) {
    if (!t.present()) return;
    const std::string& to = fits[0].unit;
    const SourceVariable& v = t.sources[0];
    for (const SourceVariable& w : t.sources) {
      if (w.has_units != v.has_units || w.units != v.units) {
        throw ToolError(w.where() + " has the unit \"" + w.units + "\", " + v.where() + " \"" + v.units + "\"");
      }
    }
    const std::optional<std::pair<real, real>> span = value_span(v);
    const std::string fit = span ? fitting_unit(*span, fits) : "";
    const std::string give = "give --units " + v.name + "=";
    const std::string hint = fit.empty() ? "; " + give + "UNIT if you know it"
                                         : "; its values, " + span_text(*span) + ", fit " + fit + ": " + give + fit +
                                               " if that is their unit";
    if (!v.has_units && !assume_target) throw ToolError(v.where() + " (" + what + ") has no units attribute" + hint);
    try {
      out = units_.conversion(v.has_units ? v.units : to, to, v.where() + " (" + what + ")");
    } catch (const ToolError& e) {
      throw ToolError(e.what() + hint);
    }
    if (!span || fit.empty() || fit == v.units) return;
    const real a = out(span->first), b = out(span->second);
    const std::pair<real, real> converted = {min_of(a, b), max_of(a, b)};
    if (!fitting_unit(converted, fits.first(1)).empty()) return;
    std::fprintf(stderr,
                 "nc2rec: note: %s (%s) in \"%s\" reads %s %s; its values, %s, fit %s: %s%s if that is their unit\n",
                 v.where().c_str(), what, v.has_units ? v.units.c_str() : to.c_str(), span_text(converted).c_str(),
                 to.c_str(), span_text(*span).c_str(), fit.c_str(), give.c_str(), fit.c_str());
  };
  attempt([&] { conversion(temp_, "air temperature", false, kTemperatureFits, temp_conv_); });
  attempt([&] { conversion(shum_, "specific humidity", true, kHumidityFits, shum_conv_); });
  attempt([&] { conversion(ps_, "surface pressure", false, kPressureFits, ps_conv_); });
  attempt([&] { conversion(land_, "land fraction", true, kFractionFits, land_conv_); });
  attempt([&] { conversion(ice_, "sea-ice fraction", true, kFractionFits, ice_conv_); });

  // The horizontal grid is the temperature's; every other field must agree.
  if (temp_.present()) {
    const HorizontalGrid& g = temp_.sources[0].grid;
    grid_.nlat = g.lat.size();
    grid_.nlon = g.lon.size();
    grid_.lat = g.lat;
    grid_.lon = g.lon;
    attempt([&] { check_grid_size(grid_.nlon, grid_.nlat, temp_.sources[0].where()); });
    for (const Track* t : {&temp_, &shum_, &ps_, &lnsp_, &land_, &ice_, &gc_, &pblt_, &tcv_})
      for (const SourceVariable& v : t->sources) attempt([&] { check_grid(v); });
  }
  // The fields that change from step to step have a time axis.
  for (const SourceVariable& v : temp_.sources)
    if (v.time_axis < 0) problem(v.where() + " (air temperature) has no time axis: " + v.no_time_axis);
  for (const Track* t : {&shum_, &ps_, &lnsp_})
    for (const SourceVariable& v : t->sources)
      if (v.time_axis < 0) problem(v.where() + " has no time axis: " + v.no_time_axis);
  if (problems_.size() == 1) throw ToolError(problems_[0]);
  if (problems_.size() > 1) {
    std::string text = "the input files have " + std::to_string(problems_.size()) + " problems:";
    for (const std::string& p : problems_) text += "\nnc2rec: " + p;
    throw ToolError(text);
  }
  // Notes of what was found, once nothing is refused.
  if (land_.present() && !ice_.present()) {
    std::fprintf(stderr, "nc2rec: note: no sea-ice fraction found: no point is ice\n");
  }
  if (!pblt_.present() || !tcv_.present()) {
    const bool both = !pblt_.present() && !tcv_.present();
    const std::string which = both ? "\"PBLT\" and \" TCV\"" : !pblt_.present() ? "\"PBLT\"" : "\" TCV\"";
    const std::string options = both ? "--pblt, --tcv" : !pblt_.present() ? "--pblt" : "--tcv";
    std::fprintf(stderr, "nc2rec: note: %s written as zero fields (no variable named with %s; they feed no output)\n",
                 which.c_str(), options.c_str());
  }
  if (grid_.lon[0] != 0.0) {
    std::fprintf(stderr, "nc2rec: note: the first longitude is %s degrees east, not 0\n",
                 tools::short_number(grid_.lon[0]).c_str());
  }
  if (!temp_.sources[0].vertical->note.empty()) {
    std::fprintf(stderr, "nc2rec: note: %s\n", temp_.sources[0].vertical->note.c_str());
  }

  // The time axis: the temperature's times, file after file, in order.
  struct Slot {
    std::size_t source, index;
    real time;
  };
  std::vector<Slot> slots;
  for (std::size_t s = 0; s < temp_.sources.size(); ++s) {
    const SourceVariable& v = temp_.sources[s];
    if (v.calendar != temp_.sources[0].calendar) {
      throw ToolError(v.where() + ": its time axis has another calendar than " + temp_.sources[0].where() + "'s");
    }
    for (std::size_t k = 0; k < v.times.size(); ++k) {
      if (!slots.empty() && !(v.times[k] > slots.back().time)) {
        throw ToolError(v.where() + ": the time axis is out of order: time index " + std::to_string(k) +
                        " is not later than the time before it" +
                        (k == 0 ? " (the last of " + temp_.sources[slots.back().source].path + ")" : std::string()));
      }
      slots.push_back({s, k, v.times[k]});
    }
  }
  if (slots.empty()) throw ToolError(temp_.sources[0].where() + " holds no time");
  for (const Slot& s : slots) {
    times_.push_back(s.time);
    temp_.at.push_back({s.source, s.index});
  }
  for (Track* t : {&shum_, &ps_, &lnsp_, &land_, &ice_, &gc_, &pblt_, &tcv_}) {
    if (!t->present()) continue;
    // Each source's times sorted once with their indices, a time that comes
    // again kept with its first index only: a time is found by a binary
    // search, not by a pass over every time of every source.
    std::vector<std::vector<std::pair<real, std::size_t>>> sorted(t->sources.size());
    for (std::size_t k = 0; k < t->sources.size(); ++k) {
      const std::vector<real>& times = t->sources[k].times;
      for (std::size_t i = 0; i < times.size(); ++i) sorted[k].push_back({times[i], i});
      std::sort(sorted[k].begin(), sorted[k].end());
      sorted[k].erase(std::unique(sorted[k].begin(), sorted[k].end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      sorted[k].end());
    }
    for (std::size_t s = 0; s < times_.size(); ++s) {
      bool found = false;
      for (std::size_t k = 0; k < t->sources.size() && !found; ++k) {
        const SourceVariable& v = t->sources[k];
        if (v.time_axis < 0) {  // a field that does not change (those that do have a time axis)
          t->at.push_back({k, 0});
          found = true;
          continue;
        }
        if (v.calendar != temp_.sources[0].calendar) {
          throw ToolError(v.where() + ": its time axis has another calendar than " + temp_.sources[0].where() + "'s");
        }
        // The first time index within 1 ms of the step's time; the search
        // starts a little below, the test is the exact one.
        std::size_t first = v.times.size();
        auto it =
            std::lower_bound(sorted[k].begin(), sorted[k].end(), std::pair<real, std::size_t>{times_[s] - 2.0e-3, 0});
        for (; it != sorted[k].end() && it->first <= times_[s] + 2.0e-3; ++it)
          if (std::fabs(it->first - times_[s]) <= 1.0e-3) first = std::min(first, it->second);
        if (first < v.times.size()) {
          t->at.push_back({k, first});
          found = true;
        }
      }
      if (!found) {
        const auto [src, index] = temp_.at[s];
        throw ToolError("no " + t->sources[0].where() + " at the time of time index " + std::to_string(index) + " of " +
                        temp_.sources[src].where());
      }
    }
  }

  // Step numbers: by the option's time step, else by the model time step an
  // export of rec2nc names, else by the smallest spacing.
  const std::optional<real> model_step = temp_.sources[0].model_time_step;
  bool model_step_known = model_step && *model_step > 0.0 && std::isfinite(*model_step);
  for (const SourceVariable& v : temp_.sources) model_step_known = model_step_known && v.model_time_step == model_step;
  if (o_.time_step) {
    delt_ = *o_.time_step;
  } else if (model_step_known) {
    delt_ = *model_step;
  } else if (times_.size() > 1) {
    delt_ = times_[1] - times_[0];
    for (std::size_t s = 2; s < times_.size(); ++s) delt_ = min_of(delt_, times_[s] - times_[s - 1]);
  }
  for (std::size_t s = 0; s < times_.size(); ++s) {
    const real since = times_[s] - times_[0];
    real n = 0.0;
    if (s > 0) n = since / delt_;
    const real whole = std::round(n);
    if (std::fabs(n - whole) > 1.0e-6 * max_of(1.0, std::fabs(whole)) || std::fabs(whole) > 9.0e15) {
      const auto [src, index] = temp_.at[s];
      throw ToolError(temp_.sources[src].where() + ": time index " + std::to_string(index) + " is " +
                      tools::short_number(since) + " s after the first time, not a whole number of time steps of " +
                      tools::short_number(delt_) + " s (--time-step)");
    }
    step_numbers_.push_back(static_cast<integer>(whole));
    if (s > 0 && step_numbers_[s] == step_numbers_[s - 1]) {
      const auto [src, index] = temp_.at[s];
      const auto [before_src, before_index] = temp_.at[s - 1];
      throw ToolError(temp_.sources[src].where() + ": time index " + std::to_string(index) + " (" +
                      tools::short_number(since) + " s after the first time) falls on step " +
                      std::to_string(step_numbers_[s]) + " as " + temp_.sources[before_src].where() + " time index " +
                      std::to_string(before_index) + " (" + tools::short_number(times_[s - 1] - times_[0]) +
                      " s) does, with the time step of " + tools::short_number(delt_) +
                      " s (--time-step): the time step must separate the times");
    }
  }

  // Vertical coordinate of the sources.
  vc_ = *temp_.sources[0].vertical;
  for (const Track* t : {&temp_, &shum_})
    for (const SourceVariable& v : t->sources)
      if (!v.vertical->same_as(vc_)) {
        throw ToolError(v.where() + " is on other levels than " + temp_.sources[0].where() +
                        ": temperature and humidity must share their levels");
      }
  const std::size_t nsrc = vc_.levels();
  source_order_.resize(nsrc);
  std::iota(source_order_.begin(), source_order_.end(), std::size_t{0});
  std::stable_sort(source_order_.begin(), source_order_.end(),
                   [&](std::size_t a, std::size_t b) { return vc_.reference_pressure(a) < vc_.reference_pressure(b); });
  for (std::size_t k = 1; k < nsrc; ++k) {
    if (vc_.reference_pressure(source_order_[k]) == vc_.reference_pressure(source_order_[k - 1])) {
      throw ToolError(temp_.sources[0].path + ": two levels of \"" + vc_.name + "\" have the same pressure");
    }
  }

  // The program's own coordinate of an export: its codes, coordinate, lid
  // and interface rule, for those the options do not give (the lid goes with
  // the coordinate).
  const integer sig = nc4to8(" SIG");
  const std::optional<VerticalCoordinate::Program>& own = vc_.program;
  const std::string own_where = temp_.sources[0].path + ": the level coordinate \"" + vc_.name + "\"";
  coord_ = o_.coord.value_or(sig);
  lid_ = o_.lid.value_or(0.0);
  lay_ = o_.lay.value_or(2);
  std::vector<integer> own_codes;
  if (own) {
    auto unusable = [&](const std::string& attribute, const std::string& why, const std::string& option) {
      return ToolError(own_where + ": its " + attribute + " " + why + " (give " + option + ")");
    };
    if (!o_.coord) {
      try {
        coord_ = tools::parse_coordinate(own->coord);
      } catch (const ToolError& e) {
        throw unusable("vertical_coordinate", "\"" + own->coord + "\" is no coordinate of the program", "--coord");
      }
      if (!o_.lid) {
        if (!own->lid) throw unusable("lid_pressure", "is missing", "--lid");
        if (!(*own->lid >= 0.0 && *own->lid < 101320.0)) {
          throw unusable("lid_pressure", tools::short_number(*own->lid) + " is no lid from 0 to below 101320 Pa",
                         "--lid");
        }
        // The program takes any lid up to 1e-10 Pa as 1e-10 Pa: the cards
        // show it as 0.
        lid_ = *own->lid <= history::kLidFloor ? 0.0 : *own->lid;
      }
    }
    if (!o_.lay && own->lay) {
      if (!(*own->lay >= 0.0 && *own->lay <= 4.0 && *own->lay == std::floor(*own->lay))) {
        throw unusable("interface_rule", tools::short_number(*own->lay) + " is no rule 0 ... 4", "--lay");
      }
      lay_ = static_cast<integer>(*own->lay);
    }
    if (o_.levels.empty()) {
      if (!own->codes) throw unusable("level_code", "does not hold a code for each level", "--levels");
      for (std::size_t k : source_order_) own_codes.push_back(static_cast<integer>((*own->codes)[k]));
    }
  }

  // Target levels.
  std::vector<integer> exact;
  if (vc_.kind == VerticalCoordinate::Kind::Sigma && vc_.ptop == 0.0) {
    for (std::size_t k : source_order_) {
      const std::optional<integer> c = exact_code(vc_.sigma[k]);
      if (!c) break;
      exact.push_back(*c);
    }
    if (exact.size() != nsrc) exact.clear();
  }
  if (!o_.levels.empty()) {
    codes_ = o_.levels;
  } else if (!own_codes.empty()) {
    codes_ = own_codes;
  } else {
    for (std::size_t k : source_order_) {
      const real thousandths = vc_.reference_pressure(k) / 101325.0 * 1000.0;
      const std::optional<integer> c = code_for(thousandths);
      if (!c) {
        throw ToolError(temp_.sources[0].path + ": the level at " + tools::short_number(vc_.reference_pressure(k)) +
                        " Pa has no level code: give the levels with --levels");
      }
      codes_.push_back(*c);
    }
    if (!exact.empty()) codes_ = exact;
  }
  direct_ = !exact.empty() && codes_ == exact && coord_ == sig;
  if (codes_.size() > static_cast<std::size_t>(maxl)) {
    throw ToolError(std::to_string(codes_.size()) + " levels: the program holds at most " + std::to_string(maxl) +
                    " (choose them with --levels)");
  }
  std::vector<real> sh;
  for (std::size_t l = 0; l < codes_.size(); ++l) {
    if (!tools::level_decodable(codes_[l])) {
      throw ToolError("the level code " + std::to_string(codes_[l]) + " cannot be decoded");
    }
    sh.push_back(lvdcode_value(codes_[l]) * 0.001);
    if (!(sh.back() > 0.0) || sh.back() > 1.0) {
      throw ToolError("the level code " + std::to_string(codes_[l]) + " stands for " + tools::short_number(sh.back()) +
                      ", not a level between the top (above 0) and the surface (1)" +
                      (o_.levels.empty() ? ": choose the levels with --levels" : ""));
    }
    if (l > 0 && !(sh[l] > sh[l - 1])) {
      throw ToolError("the levels " + std::to_string(codes_[l - 1]) + " and " + std::to_string(codes_[l]) +
                      " are not in order from the top down" + (o_.levels.empty() ? ": choose them with --levels" : ""));
    }
  }

  // The card fields and the lid as the program will read it back.
  const std::optional<std::string> lid = card_field(lid_);
  if (!lid) {
    throw ToolError((o_.lid || !own ? "--lid " : own_where + ": its lid_pressure ") + tools::exact_number(lid_) +
                    " does not fit the 10 columns of the card");
  }
  plid_field_ = *lid;
  const std::optional<std::string> dt = card_field(delt_);
  delt_field_ = dt ? *dt : fmt_exp(delt_, history::card::kRealWidth, 3);
  plid_ = history::floored_lid(lid_);
  if (coord_ != sig) {
    const real etoit = plid_ / 101320.0;
    for (std::size_t l = 0; l < sh.size(); ++l) {
      if (!(sh[l] > etoit)) {
        throw ToolError("the level code " + std::to_string(codes_[l]) + " lies at or above the lid of " +
                        tools::short_number(plid_) + " Pa");
      }
    }
  }
  ach_.assign(sh.size(), 0.0);
  bch_.assign(sh.size(), 0.0);
  coordab(ach_.data(), bch_.data(), static_cast<integer>(sh.size()), sh.data(), coord_, plid_);

  // Hybrid source levels whose coefficients are the program's, level for
  // level (an export of rec2nc on its own coordinate), are taken as they are.
  if (!direct_ && vc_.kind == VerticalCoordinate::Kind::Hybrid && codes_.size() == nsrc) {
    bool same = true;
    for (std::size_t l = 0; l < nsrc && same; ++l)
      same = vc_.ap[source_order_[l]] == ach_[l] && vc_.b[source_order_[l]] == bch_[l];
    direct_ = same;
  }
}

std::string Converter::step_text(std::size_t s, std::size_t index) const {
  return "step " + std::to_string(step_numbers_[s]) + " (time index " + std::to_string(index) + ")";
}

// Why a converted value cannot be taken ("" when it can): every value is a
// finite number, a fraction lies within 0 ... 1, a temperature above 0 K.
std::string refusal(real x, Range range) {
  if (!std::isfinite(x)) return "";
  if (range == Range::Fraction && !(x >= 0.0 && x <= 1.0)) return ": a fraction is 0 ... 1 (after its units)";
  if (range == Range::Temperature && !(x > 0.0)) return " K: a temperature is above 0 K";
  return {};
}

// A surface field at step s into out (the program's grid, repeated
// longitude included), converted; values with no data are an error unless
// allowed (then they become no_data_value); converted values outside the
// range are an error.
void Converter::read_surface(const Track& t, std::size_t s, const std::vector<real>& raw, const Conversion* conv,
                             std::vector<real>& out, bool allow_no_data, real no_data_value, const std::string& what,
                             Range range) {
  const auto [src, index] = t.at[s];
  const SourceVariable& v = t.sources[src];
  const std::size_t ilg = grid_.nlon + 1;
  out.resize(ilg * grid_.nlat);
  for (std::size_t j = 0; j < grid_.nlat; ++j) {
    for (std::size_t i = 0; i < grid_.nlon; ++i) {
      const real r = raw[v.offset_of(0, v.grid.row_from[j], v.grid.point_from[i])];
      real x;
      if (v.no_data(r)) {
        if (!allow_no_data) {
          throw ToolError(v.where() + " (" + what + ") holds " + (std::isnan(r) ? "NaN" : "a fill value") + " at " +
                          step_text(s, index) + ", " + point_text(grid_, j * grid_.nlon + i));
        }
        x = no_data_value;
      } else {
        x = v.value(r);
        if (conv) x = (*conv)(x);
        if (!std::isfinite(x) || !refusal(x, range).empty()) {
          throw ToolError(v.where() + " (" + what + ") holds " + tools::short_number(x) +
                          (std::isfinite(x) ? "" : " once unpacked and converted") + " at " + step_text(s, index) +
                          ", " + point_text(grid_, j * grid_.nlon + i) + refusal(x, range));
        }
      }
      out[j * ilg + i] = x;
    }
    out[j * ilg + grid_.nlon] = out[j * ilg];
  }
}

// Runs body(range, begin, end) over [0, n) in contiguous ranges (numbered
// from 0) on up to `threads` threads. An exception of a range is rethrown once all have ended, that of
// the first range in order: each range stops at its first failure, so the
// failure reported is the first in order whatever the number of threads.
// Ranges whose thread cannot be started (a limit on memory or threads) run
// on the calling thread, after the others have started.
void parallel_for(std::size_t n, unsigned threads,
                  const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  const std::size_t ranges = std::min<std::size_t>(threads, n);
  if (ranges <= 1) {
    if (n > 0) body(0, 0, n);
    return;
  }
  std::vector<std::exception_ptr> errors(ranges);
  auto run_range = [&](std::size_t c) {
    try {
      body(c, n * c / ranges, n * (c + 1) / ranges);
    } catch (...) {
      errors[c] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(ranges);
  std::size_t started = 0;
  try {
    for (; started < ranges; ++started) pool.emplace_back(run_range, started);
  } catch (const std::system_error&) {
  }
  for (std::size_t c = started; c < ranges; ++c) run_range(c);
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

// Where the values of one column of a level field lie in the file's values
// of a step: the offset is linear in the level, the row and the point.
struct Converter::Gather {
  const SourceVariable* v;
  const std::vector<real>* raw;
  const Conversion* conv;
  Range range;
  std::size_t step, index;
  std::vector<std::size_t> level_at, row_at, point_at;
};

Converter::Gather Converter::gather_for(const Track& t, std::size_t s, const std::vector<real>& raw,
                                        const Conversion& conv, Range range) const {
  const auto [src, index] = t.at[s];
  Gather g{&t.sources[src], &raw, &conv, range, s, index, {}, {}, {}};
  for (std::size_t k : source_order_) g.level_at.push_back(g.v->offset_of(k, 0, 0));
  for (std::size_t j = 0; j < grid_.nlat; ++j) g.row_at.push_back(g.v->offset_of(0, g.v->grid.row_from[j], 0));
  for (std::size_t i = 0; i < grid_.nlon; ++i) g.point_at.push_back(g.v->offset_of(0, 0, g.v->grid.point_from[i]));
  return g;
}

// The source levels (top first) of the points of row j into
// columns[i * levels + k], converted; no data becomes NaN on pressure levels
// and is an error on the others, as is a value that is no finite number once
// unpacked or converted, or outside the field's range. The first temperature
// of the row outside 100 ... 400 K goes to `odd` (when it has none yet). The
// reads run along the file's rows, the writes stay within the row's columns.
void Converter::gather_row(const Gather& g, std::size_t j, real* columns, OddValue& odd) const {
  const std::vector<real>& raw = *g.raw;
  const std::size_t nsrc = g.level_at.size(), nlon = grid_.nlon;
  const bool pressure_levels = vc_.kind == VerticalCoordinate::Kind::Pressure;
  auto at = [&](std::size_t k, std::size_t i) {
    return " at " + step_text(g.step, g.index) + ", level index " + std::to_string(source_order_[k]) + " of \"" +
           vc_.name + "\", " + point_text(grid_, j * nlon + i);
  };
  auto refuse = [&](real x, std::size_t k, std::size_t i, const char* when) {
    throw ToolError(g.v->where() + " holds " + tools::short_number(x) + when + at(k, i) + refusal(x, g.range));
  };
  for (std::size_t k = 0; k < nsrc; ++k) {
    const real* level = raw.data() + g.level_at[k] + g.row_at[j];
    for (std::size_t i = 0; i < nlon; ++i) {
      const real r = level[g.point_at[i]];
      real& x = columns[i * nsrc + k];
      if (g.v->no_data(r)) {
        if (!pressure_levels) {
          throw ToolError(g.v->where() + " holds " + (std::isnan(r) ? "NaN" : "a fill value") + at(k, i));
        }
        x = std::nan("");
      } else {
        x = g.v->value(r);
        if (!std::isfinite(x)) refuse(x, k, i, " once unpacked");
      }
    }
  }
  if (!g.conv->identity()) {
    for (std::size_t c = 0; c < nsrc * nlon; ++c)
      if (!std::isnan(columns[c])) columns[c] = (*g.conv)(columns[c]);
  }
  for (std::size_t c = 0; c < nsrc * nlon; ++c) {
    const real x = columns[c];
    if (std::isnan(x)) continue;  // no data on pressure levels
    const std::size_t i = c / nsrc, k = c % nsrc;
    if (!std::isfinite(x)) refuse(x, k, i, " once converted");
    if (!refusal(x, g.range).empty()) refuse(x, k, i, "");
    if (g.range == Range::Temperature && !odd.found && (x < 100.0 || x > 400.0)) odd = {true, at(k, i), x};
  }
}

// Packs and encodes the queued fields on the threads, then writes them in
// order: the same files as putfld2 one field after the other. A write that
// fails stops the writes and stays in `out` for the tool's thread to report.
// The packer's advisories are not asked for: they would go to the tool's
// empty log.
void Converter::write_step(StepOut& out) const {
  const integer ncells = grid_.cells();
  out.words.resize(out.jobs.size());
  out.encoded.resize(out.jobs.size());
  parallel_for(out.jobs.size(), threads_, [&](std::size_t, std::size_t f0, std::size_t f1) {
    for (std::size_t f = f0; f < f1; ++f) {
      const StepOut::Job& job = out.jobs[f];
      std::vector<integer>& buf = out.words[f];
      buf.resize(static_cast<std::size_t>(kLabelWords + ncells + 16));
      buf[kLabelKind] = nc4to8("GRID");
      buf[kLabelStep] = out.step;
      buf[kLabelName] = job.name;
      buf[kLabelLevel] = job.code;
      buf[kLabelDim1] = grid_.ilg();
      buf[kLabelDim2] = static_cast<integer>(grid_.nlat);
      buf[kLabelShape] = 1;
      buf[kLabelPack] = job.density;
      recpk2(buf.data(), ncells + 16, job.values, nullptr, PackAdvisories::Never);
      StepOut::Encoded& e = out.encoded[f];
      e.bytes.resize(encoded_field_bytes(buf.data()));
      encode_field(buf.data(), e.bytes.data(), e.label_bytes, e.total_bytes);
    }
  });
  out.failed_unit = 0;
  for (std::size_t f = 0; f < out.jobs.size(); ++f) {
    const EncodedWrite w = try_write_encoded_field(out.jobs[f].unit, out.encoded[f].bytes.data(),
                                                   out.encoded[f].label_bytes, out.encoded[f].total_bytes);
    if (w.code != 0) {
      out.failed_unit = out.jobs[f].unit;
      out.failed_write = w;
      break;
    }
  }
  out.jobs.clear();
}

void Converter::read_step(std::size_t s, RawStep& raw) const {
  auto get = [&](const Track& t, std::vector<real>& out) {
    if (!t.present()) return;
    const auto [src, index] = t.at[s];
    t.sources[src].read_raw(index, out, raw.scratch, step_text(s, index));
  };
  get(temp_, raw.temp);
  get(shum_, raw.shum);
  get(ps_, raw.ps);
  get(lnsp_, raw.lnsp);
  get(gc_, raw.gc);
  get(land_, raw.land);
  get(ice_, raw.ice);
  get(pblt_, raw.pblt);
  get(tcv_, raw.tcv);
}

void Converter::convert_step(std::size_t s, const RawStep& raw, StepOut& out) {
  out.step = step_numbers_[s];
  const integer step_number = out.step;
  const std::size_t ilg = grid_.nlon + 1, nlon = grid_.nlon, cells = ilg * grid_.nlat;
  const std::size_t nsrc = source_order_.size(), ntgt = codes_.size();

  // Surface pressure (Pa) and its log in hPa.
  const Track& pressure = lnsp_.present() ? lnsp_ : ps_;
  if (lnsp_.present()) {
    read_surface(lnsp_, s, raw.lnsp, nullptr, out.lnsp, false, 0.0, "log of surface pressure");
    ps_pa_.resize(cells);
    for (std::size_t c = 0; c < cells; ++c) ps_pa_[c] = history::lnsp_to_pa(out.lnsp[c]);
  } else {
    read_surface(ps_, s, raw.ps, &ps_conv_, ps_pa_, false, 0.0, "surface pressure");
  }
  for (std::size_t c = 0; c < cells; ++c) {
    if (!(ps_pa_[c] > 0.0) || !std::isfinite(ps_pa_[c])) {
      throw ToolError(pressure.sources[pressure.at[s].first].where() + " holds the surface pressure " +
                      tools::short_number(ps_pa_[c]) + " Pa at step " + std::to_string(step_number) + ", " +
                      point_text(grid_, (c / ilg) * nlon + c % ilg));
    }
  }
  if (!lnsp_.present()) {
    out.lnsp.resize(cells);
    for (std::size_t c = 0; c < cells; ++c) out.lnsp[c] = history::pa_to_lnsp(ps_pa_[c]);
  }

  const bool pressure_levels = vc_.kind == VerticalCoordinate::Kind::Pressure;
  const Gather gt = gather_for(temp_, s, raw.temp, temp_conv_, Range::Temperature);
  const Gather gq = gather_for(shum_, s, raw.shum, shum_conv_, Range::Finite);
  out.temp.resize(ntgt * cells);
  out.shum.resize(ntgt * cells);
  // Pressure levels lie at the same pressures in every column.
  std::vector<real> fixed_lnp;
  if (pressure_levels)
    for (std::size_t k = 0; k < nsrc; ++k) fixed_lnp.push_back(std::log(vc_.pressure(source_order_[k], 0.0)));
  // Row by row: the file's values of the row's columns, the columns
  // interpolated, the row of every level field.
  scratch_.resize(threads_);
  for (RowScratch& w : scratch_) w.odd = {};
  parallel_for(grid_.nlat, threads_, [&](std::size_t range, std::size_t j0, std::size_t j1) {
    RowScratch& w = scratch_[range];
    w.resize(nsrc, ntgt, nlon);
    std::vector<real>&p = w.p, &lnp = w.lnp, &tgt = w.tgt, &ul = w.ul, &uv = w.uv;
    std::vector<real>&rows_t = w.rows_t, &rows_q = w.rows_q, &done_t = w.done_t, &done_q = w.done_q;
    for (std::size_t j = j0; j < j1; ++j) {
      gather_row(gt, j, rows_t.data(), w.odd);
      gather_row(gq, j, rows_q.data(), w.odd);
      for (std::size_t i = 0; i < nlon && !direct_; ++i) {
        const std::size_t col = j * nlon + i;
        const real ps = ps_pa_[j * ilg + i];
        for (std::size_t k = 0; k < nsrc; ++k) {
          p[k] = vc_.pressure(source_order_[k], ps);
          if (!(p[k] > 0.0)) {
            throw ToolError(temp_.sources[0].path + ": level index " + std::to_string(source_order_[k]) + " of \"" +
                            vc_.name + "\" has the pressure " + tools::short_number(p[k]) + " Pa at step " +
                            std::to_string(step_number) + ", " + point_text(grid_, col));
          }
          lnp[k] = pressure_levels ? fixed_lnp[k] : std::log(p[k]);
          if (k > 0 && !(lnp[k] > lnp[k - 1])) {
            throw ToolError(temp_.sources[0].path + ": the levels of \"" + vc_.name +
                            "\" are not in order of pressure at step " + std::to_string(step_number) + ", " +
                            point_text(grid_, col));
          }
        }
        for (std::size_t l = 0; l < ntgt; ++l) tgt[l] = std::log(ach_[l] + bch_[l] * ps);
        for (int q = 0; q < 2; ++q) {
          const real* src = (q == 0 ? rows_t : rows_q).data() + i * nsrc;
          real* to = (q == 0 ? done_t : done_q).data() + i * ntgt;
          if (!pressure_levels) {
            // Both fields on the same levels: one set of brackets.
            if (q == 0) bracket_column(lnp.data(), nsrc, tgt.data(), ntgt, w.brackets.data());
            apply_brackets(w.brackets.data(), ntgt, src, to, 1);
            continue;
          }
          // Pressure levels below the ground, or without data, are not used.
          std::size_t n = 0;
          for (std::size_t k = 0; k < nsrc; ++k) {
            if (std::isnan(src[k]) || p[k] > ps) continue;
            ul[n] = lnp[k];
            uv[n] = src[k];
            ++n;
          }
          if (n == 0) {
            const Track& t = q == 0 ? temp_ : shum_;
            throw ToolError(t.sources[t.at[s].first].where() + " has no level above the ground at step " +
                            std::to_string(step_number) + ", " + point_text(grid_, col) + " (surface pressure " +
                            tools::short_number(ps) + " Pa)");
          }
          interpolate_column(ul.data(), uv.data(), n, tgt.data(), ntgt, w.brackets.data(), to, 1);
        }
      }
      const std::vector<real>& from_t = direct_ ? rows_t : done_t;
      const std::vector<real>& from_q = direct_ ? rows_q : done_q;
      for (std::size_t l = 0; l < ntgt; ++l) {
        real* row_t = out.temp.data() + l * cells + j * ilg;
        real* row_q = out.shum.data() + l * cells + j * ilg;
        for (std::size_t i = 0; i < nlon; ++i) {
          row_t[i] = from_t[i * ntgt + l];
          row_q[i] = from_q[i * ntgt + l];
        }
      }
    }
  });
  // One note in a run: the first temperature (in row order) that no air has.
  for (const RowScratch& w : scratch_) {
    if (odd_temperature_noted_ || !w.odd.found) continue;
    odd_temperature_noted_ = true;
    std::fprintf(stderr, "nc2rec: note: %s holds %s K%s: below 100 K or above 400 K (converted as it is)\n",
                 temp_.sources[temp_.at[s].first].where().c_str(), tools::short_number(w.odd.value).c_str(),
                 w.odd.at.c_str());
  }
  // The repeated first longitude.
  for (std::size_t l = 0; l < ntgt; ++l)
    for (std::size_t j = 0; j < grid_.nlat; ++j) {
      out.temp[l * cells + j * ilg + nlon] = out.temp[l * cells + j * ilg];
      out.shum[l * cells + j * ilg + nlon] = out.shum[l * cells + j * ilg];
    }

  // Ground cover.
  if (gc_.present()) {
    read_surface(gc_, s, raw.gc, nullptr, out.gc, false, 0.0, "ground cover");
    for (std::size_t c = 0; c < cells; ++c) {
      if (out.gc[c] != -1.0 && out.gc[c] != 0.0 && out.gc[c] != 1.0) {
        throw ToolError(gc_.sources[gc_.at[s].first].where() + " holds " + tools::short_number(out.gc[c]) +
                        " at step " + std::to_string(step_number) + ", " +
                        point_text(grid_, (c / ilg) * nlon + c % ilg) +
                        ": a ground cover is -1 (land), 0 (water) or 1 (ice)");
      }
    }
  } else if (!o_.gc_constant.empty()) {
    out.gc.assign(cells, o_.gc_constant == "land" ? -1.0 : 0.0);
  } else {
    read_surface(land_, s, raw.land, &land_conv_, land_values_, false, 0.0, "land fraction", Range::Fraction);
    if (ice_.present()) {
      read_surface(ice_, s, raw.ice, &ice_conv_, ice_values_, true, 0.0, "sea-ice fraction", Range::Fraction);
    } else {
      ice_values_.assign(cells, 0.0);
    }
    out.gc.resize(cells);
    for (std::size_t c = 0; c < cells; ++c) {
      out.gc[c] = land_values_[c] > o_.land_above ? -1.0 : (ice_values_[c] >= o_.ice_from ? 1.0 : 0.0);
    }
  }
  if (pblt_.present()) {
    read_surface(pblt_, s, raw.pblt, nullptr, out.pblt, false, 0.0, "boundary-layer top");
  } else {
    out.pblt.assign(cells, 0.0);
  }
  if (tcv_.present()) {
    read_surface(tcv_, s, raw.tcv, nullptr, out.tcv, false, 0.0, "convection top");
  } else {
    out.tcv.assign(cells, 0.0);
  }

  // Each field at the density of the table, or else the one asked for.
  auto job = [&](FileIndex k, real* values, integer code) {
    const history::Field& f = history::input_field(k);
    return StepOut::Job{f.unit, values, nc4to8(f.name), code,
                        f.density == history::kWritersDensity ? o_.density : f.density};
  };
  out.jobs.push_back(job(kLnsp, out.lnsp.data(), 1));
  out.jobs.push_back(job(kPblt, out.pblt.data(), 1));
  out.jobs.push_back(job(kTcv, out.tcv.data(), 1));
  out.jobs.push_back(job(kGc, out.gc.data(), 1));
  for (std::size_t l = 0; l < ntgt; ++l) {
    out.jobs.push_back(job(kTemp, out.temp.data() + l * cells, codes_[l]));
    out.jobs.push_back(job(kShum, out.shum.data() + l * cells, codes_[l]));
  }
}

void Converter::write(const FileSet& folder) {
  for (std::size_t k = 0; k < 6; ++k) connect_unit(kUnits[k], folder.temporary(k), UnitForm::Binary);
  const bool progress = ::isatty(2) != 0;
  // The next step is read from the files while this one is converted: one
  // reader at a time (the netCDF library is not made for more), two steps'
  // values in memory.
  RawStep raw[2];
  StepOut out[2];
  std::future<void> next = std::async(std::launch::async, [&] { read_step(0, raw[0]); });
  std::future<void> writing;
  std::size_t writing_out = 0;
  // The writes of a step done; a write that failed there ends the run here,
  // on the tool's thread, as the field's write would have.
  const auto writes_done = [&] {
    if (!writing.valid()) return;
    writing.get();
    const StepOut& done = out[writing_out];
    if (done.failed_unit != 0) report_write_failure(done.failed_unit, done.failed_write);
  };
  for (std::size_t s = 0; s < times_.size(); ++s) {
    next.get();
    if (s + 1 < times_.size()) next = std::async(std::launch::async, [&, s] { read_step(s + 1, raw[(s + 1) % 2]); });
    convert_step(s, raw[s % 2], out[s % 2]);
    // Step s - 1 written (its values free for step s + 1), step s on its way.
    writes_done();
    writing_out = s % 2;
    writing = std::async(std::launch::async, [&, s] { write_step(out[s % 2]); });
    if (progress) std::fprintf(stderr, "\rnc2rec: step %zu of %zu", s + 1, times_.size());
  }
  writes_done();
  if (progress) std::fprintf(stderr, "\n");
  for (integer u : kUnits) close_unit(u);

  // The first control card: lay, coordinate, lid, time step and no blocks
  // (the program chooses them).
  const std::string card = history::card::first_card(lay_, tools::name4(coord_), plid_field_, delt_field_, 0);
  std::FILE* f = std::fopen(folder.temporary(kCards).c_str(), "w");
  if (!f) throw ToolError(folder.temporary(kCards) + ": cannot write it");
  const bool ok = std::fprintf(f, "%s\n", card.c_str()) > 0;
  if (std::fclose(f) != 0 || !ok) throw ToolError(folder.temporary(kCards) + ": cannot write it");
}

int run(int argc, char** argv) {
  Options o;
  tools::CommandLine args(argc, argv);
  auto fraction = [](const std::string& text, const char* what) {
    const real v = tools::parse_real(text, what);
    if (!(v >= 0.0 && v <= 1.0)) throw ToolError(std::string(what) + " is a fraction from 0 to 1");
    return v;
  };
  for (std::string arg; args.next(arg);) {
    if (tools::CommandLine::is_help(arg)) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "-o") {
      o.folder = args.value(arg);
    } else if (arg == "--temp") {
      o.temp = args.value(arg);
    } else if (arg == "--shum") {
      o.shum = args.value(arg);
    } else if (arg == "--ps") {
      o.ps = args.value(arg);
    } else if (arg == "--land") {
      o.land = args.value(arg);
    } else if (arg == "--ice") {
      o.ice = args.value(arg);
    } else if (arg == "--gc") {
      o.gc = args.value(arg);
    } else if (arg == "--gc-constant") {
      o.gc_constant = args.value(arg);
      if (o.gc_constant != "water" && o.gc_constant != "land") throw ToolError("--gc-constant is water or land");
    } else if (arg == "--pblt") {
      o.pblt = args.value(arg);
    } else if (arg == "--tcv") {
      o.tcv = args.value(arg);
    } else if (arg == "--land-above") {
      o.land_above = fraction(args.value(arg), "--land-above");
    } else if (arg == "--ice-from") {
      o.ice_from = fraction(args.value(arg), "--ice-from");
    } else if (arg == "--levels") {
      o.levels = parse_levels(args.value(arg));
    } else if (arg == "--coord") {
      o.coord = tools::parse_coordinate(args.value(arg));
    } else if (arg == "--lid") {
      o.lid = tools::parse_real(args.value(arg), "--lid");
      if (!(*o.lid >= 0.0 && *o.lid < 101320.0)) throw ToolError("--lid is a pressure in Pa from 0 to below 101320");
    } else if (arg == "--lay") {
      o.lay = tools::parse_integer(args.value(arg), "--lay");
      if (*o.lay < 0 || *o.lay > 4) throw ToolError("--lay is 0 ... 4");
    } else if (arg == "--units") {
      const std::string v = args.value(arg);
      const std::size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
        throw ToolError("--units is VAR=UNIT (\"" + v + "\")");
      }
      o.source.units[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (arg == "--hybrid") {
      o.source.hybrid = parse_hybrid(args.value(arg));
    } else if (arg == "--time-step") {
      o.time_step = tools::parse_real(args.value(arg), "--time-step");
      if (!(*o.time_step > 0.0) || !std::isfinite(*o.time_step)) throw ToolError("--time-step must be above 0");
    } else if (arg == "--threads") {
      const integer n = tools::parse_integer(args.value(arg), "--threads");
      if (n < 1 || n > 256) throw ToolError("--threads is 1 ... 256");
      o.threads = static_cast<unsigned>(n);
    } else if (arg == "--density") {
      o.density = tools::parse_integer(args.value(arg), "--density");
      if (o.density < 0 || o.density > 4) throw ToolError("--density is 0 ... 4");
    } else if (arg.size() > 1 && arg[0] == '-') {
      return tools::usage_error("nc2rec", kUsage, "unknown option " + arg);
    } else {
      o.inputs.push_back(arg);
    }
  }
  if (o.inputs.empty()) return tools::usage_error("nc2rec", kUsage, "no input file named");
  if (o.folder.empty()) return tools::usage_error("nc2rec", kUsage, "no output folder named (-o FOLDER)");
  if (!o.gc.empty() && !o.gc_constant.empty()) {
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
  try {
    const UnitSystem units;
    const InputFiles files(o.inputs);
    const std::string unknown = unknown_variables(files, o.source);
    if (!unknown.empty()) throw ToolError("--units names " + unknown + ", which no input file has");
    Converter c(o, units, files);
    c.prepare();
    std::vector<std::string> names;
    for (std::size_t k = 0; k < history::kInputCount; ++k) names.push_back(history::input_field(k).file);
    names.push_back(kCardFile);
    // The folder is new, empty or nc2rec's own (.nephrun-nc2rec lists what
    // it made), held for the run; the files are written into a temporary
    // folder in it and moved in together.
    std::optional<FileSet> made;
    try {
      made.emplace(o.folder, ".nephrun-nc2rec", "nc2rec", names, true);
    } catch (const std::exception& e) {
      throw ToolError(e.what());
    }
    FileSet& folder = *made;
    try {
      c.write(folder);
    } catch (const tools::LibraryStop&) {
      for (integer u : kUnits) close_unit(u);
      throw ToolError(o.folder + ": writing the history failed (a full disk or a file size limit); nothing is "
                      "left of it");
    } catch (...) {
      for (integer u : kUnits) close_unit(u);
      throw;
    }
    try {
      folder.commit();
    } catch (const std::exception& e) {
      throw ToolError(e.what());
    }
    std::fprintf(stderr, "nc2rec: %s of %s on %lld x %zu points written to %s\n",
                 counted(static_cast<long long>(c.steps()), 0, "step").c_str(),
                 counted(static_cast<long long>(c.level_count()), 0, "level").c_str(),
                 static_cast<long long>(c.grid().ilg()), c.grid().nlat, o.folder.c_str());
    std::string command = "cd " + shell_quoted(o.folder) + " && " + shell_quoted(program_path("nephrun"));
    for (const std::string& a : history::command_arguments("", "", kCardFile)) command += " " + a;
    std::printf("%s\n", command.c_str());
    // The run's outputs back to NetCDF on the source's time axis: the cards
    // give the time step (none for one time), the start and calendar are the
    // source's.
    if (const std::optional<std::string> start = date_text(c.calendar(), c.first_time())) {
      std::string export_command = "cd " + shell_quoted(o.folder) + " && " + shell_quoted(program_path("rec2nc"));
      for (std::size_t k = 0; k < history::kOutputCount; ++k)
        export_command += std::string(" ") + history::output_field(k).file;
      export_command += std::string(" ") + history::input_field(kLnsp).file;  // the surface pressure of the levels
      export_command += std::string(" -o nephrun.nc --cards ") + kCardFile + " --start " + *start + " --calendar " +
                        calendar_name(c.calendar());
      std::fprintf(stderr, "nc2rec: the run's outputs with the source's dates: %s\n", export_command.c_str());
    }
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

}  // namespace

int main(int argc, char** argv) { return nephrun::tools::tool_main("nc2rec", kUsage, argc, argv, run); }
