// reclist: what packed record files hold, field by field.
//
//   reclist FILE...                                     one line per field, a summary per file
//   reclist --csv --name NAME [--step N] [--level L] [--repeated] FILE...
//                                                       one field's values as CSV, one point per line
//
// Exit status: 0 when every file was read to its end, 1 when a file is
// damaged or cannot be read (or holds no field of the choice), 2 for a wrong
// command line.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <charconv>
#include <map>

#include "common/describe.h"
#include "common/grid.h"
#include "common/recfile.h"
#include "common/survey.h"
#include "history/units.h"
#include "jobctl/namewords.h"
#include "jobctl/textfmt.h"
#include "recio/recio.h"

namespace {

using namespace nephrun;
using namespace nephrun::tools;

const char kUsage[] =
    "usage: reclist FILE...\n"
    "       reclist --csv --name NAME [--step N] [--level L] [--repeated] FILE...\n"
    "Lists every field of packed record files: kind, step, name, level code and\n"
    "what it stands for (sigma or eta, the code / 1000; \"block N\" for the layer\n"
    "blocks; \"surface\" or \"column\" for a field of one level, code 1),\n"
    "dimensions, shape code, packing density, the minimum and maximum, the plain\n"
    "mean of the values as stored and the area mean (the rows weighted by their\n"
    "Gaussian weights, the repeated last longitude left out); then a summary line\n"
    "per file. A damaged record ends the file's listing with a line naming the\n"
    "file and the byte offset of the damage.\n"
    "  --csv        print the values of the first field chosen by --name, --step\n"
    "               and --level instead: a header line, then latitude,longitude,value\n"
    "               for every point, south first, from 0 degrees east\n"
    "  --repeated   with --csv: keep the last point of every row, which repeats the\n"
    "               first at 360 degrees east\n"
    "  --lat gaussian|equal  the latitudes of the rows in the CSV [gaussian]\n"
    "  --name NAME  field name (\"RHC\" stands for \" RHC\", \"GC\" for \"  GC\")\n"
    "  --step N     step number      --level L  level code\n"
    "Exit status: 0 good, 1 a damaged or unreadable file (or no such field), 2 usage.\n";

void out(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

void error_line(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "reclist: %s\n", message.c_str());
}

std::string header_line() {
  return " kind      step  name     level       value    dim1    dim2   shape  pack             min           max"
         "    plain mean     area mean";
}

// Text right-aligned in `width` columns (never cut).
std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// What the level codes of a name stand for in one file: layer blocks, a
// single level of code 1 (the surface fields and the column totals), or
// model levels whose code counts thousandths of sigma or eta.
enum class LevelMeaning { Model, Block, Surface, Column };

using LevelMeanings = std::map<integer, LevelMeaning>;

LevelMeanings level_meanings(const std::vector<NameHoldings>& holdings) {
  static const integer clds = history::field_word(unit::kTotalCloudCover),
                       tlwc = history::field_word(unit::kColumnLiquidWater);
  LevelMeanings m;
  for (const NameHoldings& h : holdings) {
    LevelMeaning meaning = LevelMeaning::Model;
    if (is_block_name(h.name) && are_block_levels(h.levels.set)) {
      meaning = LevelMeaning::Block;
    } else if (h.levels.set.size() == 1 && *h.levels.set.begin() == 1) {
      meaning = h.name == clds || h.name == tlwc ? LevelMeaning::Column : LevelMeaning::Surface;
    }
    m[h.name] = meaning;
  }
  return m;
}

std::string level_value_text(const Field& f, const LevelMeanings& meanings) {
  const integer code = f.level();
  const auto found = meanings.find(f.name());
  const LevelMeaning meaning = f.is_text() || found == meanings.end() ? LevelMeaning::Model : found->second;
  switch (meaning) {
    case LevelMeaning::Block:
      return "block " + std::to_string(code - 900);
    case LevelMeaning::Surface:
      return "surface";
    case LevelMeaning::Column:
      return "column";
    case LevelMeaning::Model:
      break;
  }
  return level_decodable(code) ? short_number(level_coordinate(code)) : "?";
}

// The mean over the sphere of a grid field's distinct points (the repeated
// last longitude left out): every row's mean of its finite values weighted
// by the row's Gaussian weight. False when there is no such mean (a complex
// field, fewer than two points a row, no finite value).
bool area_mean(const Field& f, real& mean) {
  if (f.is_complex() || f.dim1() < 2 || f.dim2() < 1) return false;
  const std::vector<real> weight = gaussian_weights(f.dim2());
  real sum = 0.0, weights = 0.0;
  for (integer r = 0; r < f.dim2(); ++r) {
    real row = 0.0;
    integer finite = 0;
    for (integer i = 0; i + 1 < f.dim1(); ++i) {
      const real v = f.values[static_cast<std::size_t>(r * f.dim1() + i)];
      if (!std::isfinite(v)) continue;
      row += v;
      ++finite;
    }
    if (finite == 0) continue;
    sum += weight[static_cast<std::size_t>(r)] * (row / static_cast<real>(finite));
    weights += weight[static_cast<std::size_t>(r)];
  }
  if (weights == 0.0) return false;
  mean = sum / weights;
  return true;
}

std::string field_line(const Field& f, const LevelMeanings& meanings) {
  std::string line = " " + name4(f.kind()) + fmt_int(f.step(), 10) + "  " + name4(f.name()) +
                     fmt_int(f.level(), 10) + right(level_value_text(f, meanings), 12) + fmt_int(f.dim1(), 8) +
                     fmt_int(f.dim2(), 8) + fmt_int(f.label.shape(), 8) + fmt_int(f.label.pack(), 6);
  if (f.is_text()) {
    std::string text = f.text;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return line + "  \"" + text + "\"";
  }
  real lo = 0.0, hi = 0.0, sum = 0.0;
  std::size_t finite = 0;
  for (real v : f.values) {
    if (!std::isfinite(v)) continue;
    if (finite == 0) {
      lo = hi = v;
    } else {
      lo = min_of(lo, v);
      hi = max_of(hi, v);
    }
    sum += v;
    ++finite;
  }
  if (finite == 0) return line + "  (no finite values)";
  line += "  " + fmt_exp(lo, 14, 6) + fmt_exp(hi, 14, 6) + fmt_exp(sum / static_cast<real>(finite), 14, 6);
  real weighted = 0.0;
  line += area_mean(f, weighted) ? fmt_exp(weighted, 14, 6) : right("-", 14);
  if (finite < f.values.size()) line += "  (" + std::to_string(f.values.size() - finite) + " not finite)";
  return line;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string summary_line(const std::string& path, std::size_t fields, std::size_t texts, const FirstSeen& steps,
                         const FirstSeen& names, const FirstSeen& levels) {
  std::string line = path + ": " + plural(fields, "field", "fields");
  if (!steps.order.empty()) {
    line += ", " + plural(steps.order.size(), "step", "steps") + " (" + std::to_string(*steps.set.begin());
    if (steps.set.size() > 1) line += " ... " + std::to_string(*steps.set.rbegin());
    line += ")";
  }
  if (!names.order.empty()) {
    line += ", " + plural(names.order.size(), "name", "names") + " (";
    for (std::size_t i = 0; i < names.order.size(); ++i) {
      line += (i ? " \"" : "\"") + name4(names.order[i]) + "\"";
    }
    line += ")";
  }
  if (!levels.order.empty()) {
    line += ", " + plural(levels.order.size(), "level", "levels") + " (";
    if (levels.order.size() <= 6) {
      for (std::size_t i = 0; i < levels.order.size(); ++i) line += (i ? " " : "") + std::to_string(levels.order[i]);
    } else {
      line += std::to_string(levels.order.front()) + " ... " + std::to_string(levels.order.back());
    }
    line += ")";
  }
  if (texts > 0) line += ", " + plural(texts, "text record", "text records");
  return line;
}

// Lists one file; false when it is damaged or unreadable.
bool list_file(const std::string& path, bool first) {
  if (!first) out("");
  try {
    {
      const RecordFile probe(path);
      const std::string reason = probe.not_a_record_file_reason();
      if (!reason.empty()) throw ToolError(path + ": not a packed record file: " + reason);
    }
    out(path);
    out(header_line());
    // What the level codes mean depends on all the codes of a name in the
    // file: a first pass collects them, up to any damage, which the listing
    // then reports when it gets there.
    LevelMeanings meanings;
    try {
      std::string damage;
      meanings = level_meanings(survey_file(path, &damage));
    } catch (const ToolError&) {
    }
    RecordFile file(path);
    Field f;
    std::size_t fields = 0, texts = 0;
    FirstSeen steps, names, levels;
    while (file.next(f)) {
      out(field_line(f, meanings));
      if (f.is_text()) {
        ++texts;
        continue;
      }
      ++fields;
      steps.add(f.step());
      names.add(f.name());
      levels.add(f.level());
    }
    out(summary_line(path, fields, texts, steps, names, levels));
    return true;
  } catch (const ToolError& e) {
    error_line(e.what());
    return false;
  }
}

// The shortest text that reads back as the same value ("87.863799994", "0").
std::string coordinate_text(real v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

struct CsvOptions {
  bool repeated = false;
  LatitudeGrid grid = LatitudeGrid::Gaussian;
};

void print_csv(const Field& f, const CsvOptions& o) {
  const integer ilg = f.dim1(), ilat = f.dim2();
  const std::vector<real> lat = latitudes(o.grid, ilat);
  // The last point of a row repeats the first, at 360 degrees east.
  const integer distinct = ilg > 1 ? ilg - 1 : ilg;
  std::vector<real> lon = longitudes(distinct);
  lon.push_back(360.0);
  const integer shown = o.repeated ? ilg : distinct;
  out("latitude,longitude," + name_trimmed(f.name()));
  for (integer r = 0; r < ilat; ++r) {
    const std::string row = coordinate_text(lat[static_cast<std::size_t>(r)]) + ",";
    for (integer i = 0; i < shown; ++i) {
      out(row + coordinate_text(lon[static_cast<std::size_t>(i)]) + "," +
          exact_number(f.values[static_cast<std::size_t>(r * ilg + i)]));
    }
  }
}

// Prints the first chosen field found in the files; the exit status.
int csv(const std::vector<std::string>& paths, const FieldChoice& choice, const CsvOptions& o) {
  for (const std::string& path : paths) {
    try {
      RecordFile file(path);
      Field f;
      while (file.next(f)) {
        if (!choice.matches(f)) continue;
        if (f.is_complex() || f.dim1() < 1 || f.dim2() < 1) {
          error_line(path + ": the \"" + name4(f.name()) + "\" field chosen is a \"" + name4(f.kind()) + "\" field of " +
                     std::to_string(f.dim1()) + " x " + std::to_string(f.dim2()) +
                     ", not a grid of latitudes and longitudes");
          return 1;
        }
        print_csv(f, o);
        return 0;
      }
    } catch (const ToolError& e) {
      error_line(e.what());
      return 1;
    }
  }
  std::string holdings;
  for (const std::string& path : paths) holdings += "\n" + holdings_text(path, survey_file(path), "reclist: ");
  error_line("no field with " + choice.describe() + " in the files given" + holdings);
  return 1;
}

int run(int argc, char** argv) {
  std::vector<std::string> paths;
  bool want_csv = false;
  FieldChoice choice;
  bool named = false;
  CsvOptions csv_options;
  bool csv_only = false;
  CommandLine args(argc, argv);
  for (std::string arg; args.next(arg);) {
    auto value = [&](const char* option) { return args.value(option); };
    if (CommandLine::is_help(arg)) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--csv") {
      want_csv = true;
    } else if (arg == "--repeated") {
      csv_options.repeated = true;
    } else if (arg == "--lat") {
      csv_options.grid = parse_latitude_grid(value("--lat"));
      csv_only = true;
    } else if (arg == "--name") {
      choice.name = name_word(value("--name"));
      named = true;
    } else if (arg == "--step") {
      choice.step = parse_integer(value("--step"), "--step");
    } else if (arg == "--level") {
      choice.level = parse_integer(value("--level"), "--level");
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("reclist", kUsage, "unknown option " + arg);
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) return usage_error("reclist", kUsage, "no file named");
  if (want_csv && !named) return usage_error("reclist", kUsage, "--csv needs --name");
  if (!want_csv && (named || choice.step || choice.level || csv_options.repeated || csv_only))
    return usage_error("reclist", kUsage, "--name, --step, --level, --repeated and --lat go with --csv");

  start_tool();
  if (want_csv) return csv(paths, choice, csv_options);
  bool good = true;
  for (std::size_t i = 0; i < paths.size(); ++i) good = list_file(paths[i], i == 0) && good;
  return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return nephrun::tools::tool_main("reclist", kUsage, argc, argv, run); }
