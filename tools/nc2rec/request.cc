/*
 * Builds a Request from options taken one at a time and carries it out. take_option() handles the
 * fields, the folder and the ground cover, and hands the rest to take_level_or_packing_option(),
 * whose false result means the option is unknown. After the last option check_request() looks at
 * the request as a whole, and write_history() then opens the inputs, prepares the plan and commits
 * it. The plan it returns supplies the calendar and first time that export_command() needs.
 */
#include "nc2rec/request.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>

#include "common/recfile.h"
#include "common/vertical.h"
#include "history/units.h"
#include "nc2rec/cfunits.h"
#include "nc2rec/commit.h"
#include "nc2rec/source.h"

namespace nephrun::nc2rec {

using tools::ToolError;

namespace {

// --hybrid A,B[,P0]: P0 is a variable's name or a pressure in Pa.
HybridNames parse_hybrid(const std::string& text) {
  std::vector<std::string> items;
  // getline gives no item after a final comma, so "A,B," would pass as two names. With the comma
  // added here it gives "A", "B" and an empty item, which is refused below.
  std::stringstream in(text + ",");
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  if (items.size() < 2 || items.size() > 3) throw ToolError("--hybrid is A,B or A,B,P0 (\"" + text + "\")");
  for (const std::string& item : items)
    if (item.empty()) throw ToolError("--hybrid: an empty name in \"" + text + "\"");
  HybridNames h{items[0], items[1], "", std::nullopt};
  if (items.size() == 3) {
    const char c = items[2][0];
    // The first character decides, and the check above ensures there is one: "100000" and "-5" are
    // read as numbers, "PREF" as the name of a variable.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-') {
      h.p0_value = tools::parse_real(items[2], "the P0 of --hybrid");
      if (!(*h.p0_value > 0.0) || !std::isfinite(*h.p0_value)) throw ToolError("--hybrid: P0 is a pressure above 0 Pa");
    } else {
      h.p0 = items[2];
    }
  }
  return h;
}

// Codes keep the order given, and repeated ones are kept too. An empty text yields no item at all,
// so it is the check after the loop that refuses it.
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

// An option of the levels, the units, the time or the packing into `c`
// (false: none of them).
bool take_level_or_packing_option(const std::string& arg, const OptionValue& value, ConversionOptions& c) {
  LevelOptions& levels = c.levels;
  if (arg == "--levels") {
    levels.levels = parse_levels(value());
  } else if (arg == "--coord") {
    levels.coord = tools::parse_coordinate(value());
  } else if (arg == "--lid") {
    levels.lid = tools::parse_real(value(), "--lid");
    // Written as the negation of the wanted range so that NaN, which fails every comparison, is
    // refused as well.
    if (!(*levels.lid >= 0.0 && *levels.lid < 101320.0)) {
      throw ToolError("--lid is a pressure in Pa from 0 to below 101320");
    }
  } else if (arg == "--lay") {
    levels.lay = tools::parse_integer(value(), "--lay");
    if (*levels.lay < 0 || *levels.lay > 4) throw ToolError("--lay is 0 ... 4");
  } else if (arg == "--units") {
    const std::string v = value();
    // The first '=' splits the text, so a unit may itself contain one. "=K" and "T=" are refused
    // because one side is empty.
    const std::size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      throw ToolError("--units is VAR=UNIT (\"" + v + "\")");
    }
    // When a variable is given twice, the later unit replaces the earlier.
    c.source.units[v.substr(0, eq)] = v.substr(eq + 1);
  } else if (arg == "--hybrid") {
    c.source.hybrid = parse_hybrid(value());
  } else if (arg == "--time-step") {
    c.time_step = tools::parse_real(value(), "--time-step");
    if (!(*c.time_step > 0.0) || !std::isfinite(*c.time_step)) throw ToolError("--time-step must be above 0");
  } else if (arg == "--threads") {
    const integer n = tools::parse_integer(value(), "--threads");
    // The range is checked while the number is still signed: after the cast, -1 would be a huge
    // count. 0 is refused because in `threads` it stands for the automatic choice.
    if (n < 1 || n > 256) throw ToolError("--threads is 1 ... 256");
    c.threads = static_cast<unsigned>(n);
  } else if (arg == "--density") {
    c.density = tools::parse_integer(value(), "--density");
    if (c.density < 0 || c.density > 4) throw ToolError("--density is 0 ... 4");
  } else {
    return false;
  }
  return true;
}

// A word for a shell: as it is when it is plain, else in single quotes.
std::string shell_quoted(const std::string& s) {
  // An empty word does not count as plain: it has to become '' or the shell would drop it.
  bool plain = !s.empty();
  for (char c : s) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:=@", c));
  if (plain) return s;
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

// The branch that matches calls value() exactly once, and an unknown option does not call it, so a
// caller that steps through its arguments stays in place.
bool take_option(const std::string& arg, const OptionValue& value, Request& o) {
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
    // The member pointer selects the string to fill, so a new naming option needs only a row in
    // the table.
    names.*name = value();
    return true;
  }
  if (arg == "-o") {
    o.folder = value();
  } else if (arg == "--gc-constant") {
    names.gc_constant = value();
    if (names.gc_constant != "water" && names.gc_constant != "land") throw ToolError("--gc-constant is water or land");
  } else if (arg == "--land-above") {
    c.land_above = fraction(value(), "--land-above");
  } else if (arg == "--ice-from") {
    c.ice_from = fraction(value(), "--ice-from");
  } else {
    return take_level_or_packing_option(arg, value, c);
  }
  return true;
}

void check_request(const Request& r) {
  if (r.inputs.empty()) throw ToolError("no input file named");
  if (r.folder.empty()) throw ToolError("no output folder named (-o FOLDER)");
  // An empty string stands for an option that was not given.
  if (!r.conversion.fields.gc.empty() && !r.conversion.fields.gc_constant.empty())
    throw ToolError("--gc and --gc-constant exclude each other");
}

Plan write_history(const Request& r) {
  const UnitSystem units;
  const InputFiles files(r.inputs);
  // Units are looked up only for variables met in the files, so a misspelt name would have no
  // effect and go unnoticed without this check.
  const std::string unknown = unknown_variables(files, r.conversion.source);
  if (!unknown.empty()) throw ToolError("--units names " + unknown + ", which no input file has");
  Plan plan = prepare(r.conversion, units, files);
  // The plan's sources point to datasets owned by `files`, so the commit must come before the
  // return. Callers can use the returned plan's times and calendar, but not read data through it.
  commit_history(plan, r.folder);
  return plan;
}

std::string run_command(const std::string& folder, const std::string& nephrun) {
  // With "&&" the program does not start in the wrong folder when cd fails.
  std::string command = "cd " + shell_quoted(folder) + " && " + shell_quoted(nephrun);
  // These arguments are added without quoting, so they must be plain words for the shell.
  for (const std::string& a : history::command_arguments("", "", kCardFile)) command += " " + a;
  return command;
}

std::string export_command(const Plan& plan, const std::string& folder, const std::string& rec2nc) {
  const std::optional<std::string> start = date_text(plan.calendar(), plan.first_time());
  if (!start) return "";
  std::string command = "cd " + shell_quoted(folder) + " && " + shell_quoted(rec2nc);
  // The order of the output table is the order of the files on the command line.
  for (std::size_t k = 0; k < history::kOutputCount; ++k) command += std::string(" ") + history::output_field(k).file;
  command += std::string(" ") + history::input_field(kLnsp).file;  // the surface pressure of the levels
  // The calendar named here is the one the start date was worked out in; the two must stay
  // together, as the same date can mean another time in another calendar.
  command += std::string(" -o nephrun.nc --cards ") + kCardFile + " --start " + *start + " --calendar " +
             calendar_name(plan.calendar());
  return command;
}

}  // namespace nephrun::nc2rec
