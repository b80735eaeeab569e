// recplot: the pictures of a packed record file's fields people look at
// first.
//
//   recplot FILE --name NAME [--step N] [--level L] [--gc GCFILE] [--log] -o MAP.png
//   recplot FILE --name NAME --section [--step N | --all-steps] [--log]
//           [--pressure --lnsp LNSPFILE (--cards CARDS | --coord NAME [--lid PA])] -o SECTION.png
//   recplot FILE --name NAME --blocks [--step N] [--gc GCFILE] [--log] -o BLOCKS.png
//
// The map is a longitude-latitude picture (0 to 360 degrees east, north at
// the top, latitude and longitude marked every 30 degrees), each pixel taking
// the value of the grid point nearest to it; the colour bar below it is
// marked at round values of the range and names the units, and the title
// names the field, its step and its level, wrapped to the picture's width.
// With the ground-cover file, the land outline (the edges between points of
// "  GC" below -0.5 and the others) is drawn over it. The cross-section shows
// the zonal mean of a field on several levels by latitude and level value,
// or by the logarithm of the levels' mean pressure; the block panel shows
// the layer blocks' maps side by side on one colour scale. A field that is
// not in the file is reported with what the file holds; a file damaged after
// some complete fields is drawn from those, with a warning naming the damage.
#include <algorithm>
#include <cmath>
#include <map>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/describe.h"
#include "common/grid.h"
#include "common/recfile.h"
#include "common/vertical.h"
#include "common/survey.h"
#include "history/units.h"
#include "jobctl/namewords.h"
#include "recplot/pictures.h"
#include "recplot/section.h"
#include "recplot/titles.h"

namespace {

using namespace nephrun;
using namespace nephrun::tools;

const char kUsage[] =
    "usage: recplot FILE --name NAME [--step N] [--level L] [--gc GCFILE] [--log] -o MAP.png\n"
    "       recplot FILE --name NAME --section [--step N | --all-steps] [--log]\n"
    "               [--pressure --lnsp LNSPFILE (--cards CARDS | --coord NAME [--lid PA])] -o SECTION.png\n"
    "       recplot FILE --name NAME --blocks [--step N] [--gc GCFILE] [--log] -o BLOCKS.png\n"
    "Draws one field (the first with that name, step and level code) as a map;\n"
    "with --section the zonal mean of a field on levels by latitude and level\n"
    "(of the first step, the one chosen, or the mean of all steps); with --blocks\n"
    "the layer blocks (levels 901 ...) of one step as maps side by side.\n"
    "  --name NAME        field name (\"RHC\" stands for \" RHC\")\n"
    "  --step N, --level L  the step number and the level code of the field\n"
    "  --section          the zonal-mean cross-section of the field's levels\n"
    "  --all-steps        with --section: the mean over all steps\n"
    "  --blocks           the panel of the layer blocks\n"
    "  --gc GCFILE        draw the land outline from the \"  GC\" field of GCFILE\n"
    "                     (the one of the same step, else the first)\n"
    "  --log              colours by the logarithm of the value, for positive\n"
    "                     fields (ITAC, ZTAC, TLWC): from the smallest positive\n"
    "                     value, at most 4 decades below the largest\n"
    "  --pressure         with --section: each level at its mean pressure, on a\n"
    "                     logarithmic pressure axis; needs --lnsp and the coordinate\n"
    "  --lnsp LNSPFILE    the history's \"LNSP\" file (log of surface pressure)\n"
    "  --cards CARDS      the run's control cards: the coordinate and the lid\n"
    "                     from the first card\n"
    "  --coord NAME, --lid PA  the coordinate (SIG, ET10, ETA, ET15, ET16) and the\n"
    "                     lid pressure, in place of the card's\n"
    "  --lat gaussian|equal  the latitudes of the rows [gaussian]\n"
    "  --min V, --max V   the value range of the colours [the field's own]\n"
    "  -o PICTURE.png     the picture to write\n"
    "Exit status: 0 written, 1 an input or output error, 2 usage.\n";

enum class Picture { Map, Section, Blocks };

struct Options {
  std::string input, gc_file, output;
  FieldChoice choice;
  bool named = false;
  Picture picture = Picture::Map;
  bool all_steps = false;
  LatitudeGrid grid = LatitudeGrid::Gaussian;
  std::optional<real> lo, hi;
  bool log = false;
  bool pressure = false;
  std::string lnsp_file, cards, coord, lid;
};

// Damage met in a file after some complete fields: the picture is drawn
// from the fields before it, and the damage named once on standard error.
void warn_of_damage(const std::string& damage) {
  static std::set<std::string> warned;
  if (damage.empty() || !warned.insert(damage).second) return;
  std::fprintf(stderr, "recplot: warning: %s; the picture shows the fields before it\n", damage.c_str());
}

// The next complete field of the file; false at its end or at damage after
// complete fields (warned about).
bool next_field(RecordFile& file, Field& f) {
  std::string damage;
  if (file.next_complete(f, damage)) return true;
  warn_of_damage(damage);
  return false;
}

std::vector<NameHoldings> survey(const std::string& path) {
  std::string damage;
  std::vector<NameHoldings> holdings = survey_file(path, &damage);
  warn_of_damage(damage);
  return holdings;
}

// "<path>: no field with ...", and on the following lines what the file holds.
ToolError not_in_file(const std::string& path, const FieldChoice& choice) {
  return ToolError(path + ": no field with " + choice.describe() + "\n" + holdings_text(path, survey(path), "recplot: "));
}

// A field's grid must be one a picture can show.
void check_mappable(const std::string& path, const Field& f) {
  if (f.is_complex()) throw ToolError(path + ": a \"" + name4(f.kind()) + "\" field is no grid to map");
  if (f.dim1() < 2 || f.dim2() < 1) {
    throw ToolError(path + ": a grid of " + std::to_string(f.dim1()) + " x " + std::to_string(f.dim2()) +
                    " points cannot be mapped");
  }
}

void check_same_grid(const std::string& path, const Field& f, integer dim1, integer dim2) {
  if (f.dim1() != dim1 || f.dim2() != dim2) {
    throw ToolError(path + ": \"" + name4(f.name()) + "\" of step " + std::to_string(f.step()) + " level " +
                    std::to_string(f.level()) + " has a grid of " + std::to_string(f.dim1()) + " x " +
                    std::to_string(f.dim2()) + " points, the first " + std::to_string(dim1) + " x " +
                    std::to_string(dim2));
  }
}

// The chosen field, whether it is a layer-block record (which depends on
// all the level codes of its name in the file), and those codes.
struct Chosen {
  Field field;
  bool block = false;
  std::set<integer> levels;
};

Chosen find_field(const std::string& path, const FieldChoice& choice) {
  Chosen c;
  bool found = false;
  std::set<integer> levels;
  {
    RecordFile file(path);
    Field f;
    while (next_field(file, f)) {
      if (f.is_text() || f.name() != choice.name) continue;
      levels.insert(f.level());
      if (!found && choice.matches(f)) {
        c.field = f;
        found = true;
      }
    }
  }
  if (!found) throw not_in_file(path, choice);
  c.block = is_block_name(choice.name) && are_block_levels(levels);
  c.levels = levels;
  return c;
}

// The "  GC" field of the plotted step, else the first one, on the grid of
// `f`.
std::optional<Field> find_ground_cover(const std::string& path, const Field& of) {
  if (path.empty()) return std::nullopt;
  RecordFile file(path);
  const integer gc = history::field_word(unit::kGroundCover);
  Field f, first;
  bool found = false;
  while (next_field(file, f)) {
    if (f.is_text() || f.name() != gc) continue;
    if (f.step() == of.step()) {
      first = f;
      found = true;
      break;
    }
    if (!found) first = f;
    found = true;
  }
  if (!found) throw ToolError(path + ": no \"  GC\" field");
  if (first.dim1() != of.dim1() || first.dim2() != of.dim2()) {
    throw ToolError(path + ": the \"  GC\" field has a grid of " + std::to_string(first.dim1()) + " x " +
                    std::to_string(first.dim2()) + " points, the map " + std::to_string(of.dim1()) + " x " +
                    std::to_string(of.dim2()));
  }
  return first;
}

// The title names the field and what the picture shows of it; the caption
// of the colour bar is the same without the name.
Legend legend_of(const Options& o, integer name, bool block, const std::string& what) {
  Legend l;
  l.title = field_title(name, block, what);
  l.caption = field_words(name, block);
  l.grid = o.grid;
  return l;
}

// The colours' range of the values shown: linear over their range, or with
// --log over their positive values.
ColourRange colour_range(const Options& o, const std::vector<real>& values) {
  if (o.log) return log_range(values, o.lo, o.hi);
  ColourRange r;
  for (real v : values) r.include(v);
  return with_given_ends(r, o.lo, o.hi);
}

Image draw_map(const Options& o) {
  const Chosen c = find_field(o.input, o.choice);
  const Field& f = c.field;
  check_mappable(o.input, f);
  const std::optional<Field> gc = find_ground_cover(o.gc_file, f);
  Legend legend = legend_of(o, f.name(), c.block, map_subject(f.step(), f.level(), c.block, c.levels));
  legend.range = colour_range(o, distinct_values({&f}));
  return map_picture(f, gc ? &*gc : nullptr, legend);
}

// The levels of a name in the file, and the step a picture of one step
// shows: the one asked for, else the name's first.
struct NameSurvey {
  FirstSeen steps, levels;
};

NameSurvey survey_name(const std::string& path, integer name) {
  for (const NameHoldings& h : survey(path)) {
    if (h.name == name) return {h.steps, h.levels};
  }
  return {};
}

std::string codes_text(const FirstSeen& levels) {
  std::string text;
  for (integer code : levels.order) text += (text.empty() ? "" : " ") + std::to_string(code);
  return text;
}

// The mean pressure (Pa) of each level of the section over the sphere and
// the section's steps: the coefficients of the run's coordinate over the
// mean of the steps' mean surface pressures.
std::vector<real> level_pressures(const Options& o, const ZonalSection& z, const std::vector<integer>& steps) {
  const RunCoordinate coordinate = resolve_coordinate(o.cards, o.coord, o.lid);
  const integer lnsp = history::field_word(unit::kSurfacePressure);
  std::map<integer, real> mean_ps;  // by step
  {
    RecordFile file(o.lnsp_file);
    Field f;
    while (next_field(file, f)) {
      if (f.is_text() || f.name() != lnsp || mean_ps.count(f.step())) continue;
      check_mappable(o.lnsp_file, f);
      mean_ps[f.step()] = mean_surface_pressure(f, o.grid);
    }
  }
  real sum = 0.0;
  for (integer step : steps) {
    const auto found = mean_ps.find(step);
    if (found == mean_ps.end()) {
      FieldChoice wanted;
      wanted.name = lnsp;
      wanted.step = step;
      throw not_in_file(o.lnsp_file, wanted);
    }
    sum += found->second;
  }
  const real ps = sum / static_cast<real>(steps.size());
  const LevelCoefficients k = level_coefficients(coordinate, z.values);
  const std::vector<real>& a = k.level_a;
  const std::vector<real>& b = k.level_b;
  std::vector<real> p(a.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    p[k] = a[k] + b[k] * ps;
    if (!std::isfinite(p[k]) || p[k] <= 0.0 || (k > 0 && p[k] <= p[k - 1])) {
      throw ToolError("the levels' pressures with the coordinate \"" + name4(coordinate.icoord) + "\" and the lid " +
                      short_number(coordinate.plid) + " Pa do not rise from the top level down (level code " +
                      std::to_string(z.codes[k]) + ": " + short_number(p[k]) + " Pa)");
    }
  }
  return p;
}

Image draw_section(const Options& o) {
  const NameSurvey s = survey_name(o.input, o.choice.name);
  if (s.levels.empty()) throw not_in_file(o.input, o.choice);
  const std::string quoted = "\"" + name4(o.choice.name) + "\"";
  if (is_block_name(o.choice.name) && are_block_levels(s.levels.set)) {
    throw ToolError(o.input + ": " + quoted + " holds layer blocks (levels " + codes_text(s.levels) +
                    "), not model levels: draw them with --blocks");
  }
  if (s.levels.size() < 2) {
    throw ToolError(o.input + ": " + quoted + " has one level only (" + codes_text(s.levels) +
                    "): a cross-section needs a field on several levels, such as \"ICLD\" or \" RHC\"");
  }
  for (integer code : s.levels.order) {
    if (!level_decodable(code)) throw ToolError(o.input + ": level code " + std::to_string(code) + " cannot be decoded");
  }
  if (o.choice.step && !s.steps.set.count(*o.choice.step)) throw not_in_file(o.input, o.choice);
  const integer step = o.choice.step ? *o.choice.step : s.steps.order.front();

  ZonalSum sum;
  {
    RecordFile file(o.input);
    Field f;
    while (next_field(file, f)) {
      if (f.is_text() || f.name() != o.choice.name || (!o.all_steps && f.step() != step)) continue;
      check_mappable(o.input, f);
      if (!sum.empty()) check_same_grid(o.input, f, sum.dim1(), sum.dim2());
      sum.add(f);
    }
  }
  const ZonalSection z = sum.finish();
  std::string what = "zonal mean, ";
  if (!o.all_steps) {
    what += "step " + std::to_string(step);
  } else if (s.steps.size() == 1) {
    what += "step " + std::to_string(s.steps.order.front());
  } else {
    what += "mean of " + std::to_string(s.steps.size()) + " steps (" + std::to_string(*s.steps.set.begin()) +
            " ... " + std::to_string(*s.steps.set.rbegin()) + ")";
  }
  VerticalAxis axis = coordinate_axis(z);
  if (o.pressure) {
    std::vector<integer> steps;
    if (o.all_steps) {
      steps = s.steps.order;
    } else {
      steps = {step};
    }
    axis = log_pressure_axis(level_pressures(o, z, steps));
    what += ", levels at their mean pressure";
  }
  Legend legend = legend_of(o, o.choice.name, false, what);
  legend.range = colour_range(o, z.means);
  return section_picture(z, axis, legend);
}

Image draw_blocks(const Options& o) {
  const NameSurvey s = survey_name(o.input, o.choice.name);
  if (s.levels.empty()) throw not_in_file(o.input, o.choice);
  if (!is_block_name(o.choice.name) || !are_block_levels(s.levels.set)) {
    throw ToolError(o.input + ": \"" + name4(o.choice.name) + "\" holds no layer blocks (levels " +
                    codes_text(s.levels) + "; blocks are \"ICLD\", \"ITAC\" or \"IEMI\" of levels 901 ... 905)");
  }
  if (o.choice.step && !s.steps.set.count(*o.choice.step)) throw not_in_file(o.input, o.choice);
  const integer step = o.choice.step ? *o.choice.step : s.steps.order.front();

  std::vector<Field> blocks;
  {
    RecordFile file(o.input);
    std::set<integer> seen;
    Field f;
    while (next_field(file, f)) {
      if (f.is_text() || f.name() != o.choice.name || f.step() != step || !seen.insert(f.level()).second) continue;
      check_mappable(o.input, f);
      if (!blocks.empty()) check_same_grid(o.input, f, blocks.front().dim1(), blocks.front().dim2());
      blocks.push_back(f);
    }
  }
  std::sort(blocks.begin(), blocks.end(), [](const Field& a, const Field& b) { return a.level() < b.level(); });
  const std::optional<Field> gc = find_ground_cover(o.gc_file, blocks.front());
  std::vector<const Field*> shown;
  for (const Field& f : blocks) shown.push_back(&f);
  Legend legend = legend_of(o, o.choice.name, true,
                            "step " + std::to_string(step) + ", " + std::to_string(blocks.size()) + " blocks");
  legend.range = colour_range(o, distinct_values(shown));
  return blocks_picture(blocks, gc ? &*gc : nullptr, legend);
}

int run(int argc, char** argv) {
  Options o;
  CommandLine args(argc, argv);
  for (std::string arg; args.next(arg);) {
    auto value = [&](const char* option) { return args.value(option); };
    if (CommandLine::is_help(arg)) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--name") {
      o.choice.name = name_word(value("--name"));
      o.named = true;
    } else if (arg == "--step") {
      o.choice.step = parse_integer(value("--step"), "--step");
    } else if (arg == "--level") {
      o.choice.level = parse_integer(value("--level"), "--level");
    } else if (arg == "--section") {
      o.picture = Picture::Section;
    } else if (arg == "--blocks") {
      o.picture = Picture::Blocks;
    } else if (arg == "--all-steps") {
      o.all_steps = true;
    } else if (arg == "--gc") {
      o.gc_file = value("--gc");
    } else if (arg == "--lat") {
      o.grid = parse_latitude_grid(value("--lat"));
    } else if (arg == "--min") {
      o.lo = parse_real(value("--min"), "--min");
    } else if (arg == "--max") {
      o.hi = parse_real(value("--max"), "--max");
    } else if (arg == "--log") {
      o.log = true;
    } else if (arg == "--pressure") {
      o.pressure = true;
    } else if (arg == "--lnsp") {
      o.lnsp_file = value("--lnsp");
    } else if (arg == "--cards") {
      o.cards = value("--cards");
    } else if (arg == "--coord") {
      o.coord = value("--coord");
      parse_coordinate(o.coord);  // a wrong name is a wrong command line
    } else if (arg == "--lid") {
      o.lid = value("--lid");
      parse_real(o.lid, "--lid");
    } else if (arg == "-o") {
      o.output = value("-o");
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("recplot", kUsage, "unknown option " + arg);
    } else if (o.input.empty()) {
      o.input = arg;
    } else {
      return usage_error("recplot", kUsage, "one record file only, not also " + arg);
    }
  }
  if (o.input.empty()) return usage_error("recplot", kUsage, "no record file named");
  if (!o.named) return usage_error("recplot", kUsage, "no field named (--name NAME)");
  if (o.output.empty()) return usage_error("recplot", kUsage, "no picture named (-o PICTURE.png)");
  if (o.picture != Picture::Map && o.choice.level)
    return usage_error("recplot", kUsage, "--level goes with a map, not with --section or --blocks");
  if (o.all_steps && o.picture != Picture::Section)
    return usage_error("recplot", kUsage, "--all-steps goes with --section");
  if (o.all_steps && o.choice.step) return usage_error("recplot", kUsage, "--step or --all-steps, not both");
  if (o.picture == Picture::Section && !o.gc_file.empty())
    return usage_error("recplot", kUsage, "--gc goes with a map or --blocks, not with --section");
  const bool coordinate_given = !o.lnsp_file.empty() || !o.cards.empty() || !o.coord.empty() || !o.lid.empty();
  if (!o.pressure && coordinate_given)
    return usage_error("recplot", kUsage, "--lnsp, --cards, --coord and --lid go with --pressure");
  if (o.pressure && o.picture != Picture::Section)
    return usage_error("recplot", kUsage, "--pressure goes with --section");
  if (o.pressure && o.lnsp_file.empty())
    return usage_error("recplot", kUsage, "--pressure needs --lnsp LNSPFILE (the history's \"LNSP\" file)");
  if (o.pressure && o.cards.empty() && o.coord.empty())
    return usage_error("recplot", kUsage, "--pressure needs the run's coordinate: --cards CARDS or --coord NAME");

  start_tool();
  try {
    const Image image = o.picture == Picture::Section ? draw_section(o)
                        : o.picture == Picture::Blocks ? draw_blocks(o)
                                                       : draw_map(o);
    std::string error;
    if (!write_png(o.output, image, error)) throw ToolError(o.output + ": " + error);
  } catch (const ToolError& e) {
    std::fprintf(stderr, "recplot: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return nephrun::tools::tool_main("recplot", kUsage, argc, argv, run); }
