// recplot: a quick-look map of one field of a packed record file.
//
//   recplot FILE --name NAME [--step N] [--level L] [--gc GCFILE] -o MAP.png
//
// The map is a plain longitude-latitude picture (0 to 360 degrees east, north
// at the top), each pixel taking the value of the grid point nearest to it;
// the colour bar below it spans the value range, and the title line names
// the field, its step and its level. With the ground-cover file, the land
// outline (the edges between points of "  GC" below -0.5 and the others) is
// drawn over the map.
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/describe.h"
#include "common/grid.h"
#include "common/recfile.h"
#include "recio/namewords.h"
#include "recplot/colormap.h"
#include "recplot/image.h"

namespace {

using namespace nephrun;
using namespace nephrun::tools;

const char kUsage[] =
    "usage: recplot FILE --name NAME [--step N] [--level L] [--gc GCFILE] -o MAP.png\n"
    "Draws one field (the first with that name, step and level code) as a map.\n"
    "  --name NAME        field name (\"RHC\" stands for \" RHC\")\n"
    "  --step N, --level L  the step number and the level code of the field\n"
    "  --gc GCFILE        draw the land outline from the \"  GC\" field of GCFILE\n"
    "                     (the one of the same step, else the first)\n"
    "  --lat gaussian|equal  the latitudes of the rows [gaussian]\n"
    "  --min V, --max V   the value range of the colours [the field's own]\n"
    "  -o MAP.png         the picture to write\n"
    "Exit status: 0 written, 1 an input or output error, 2 usage.\n";

// The picture's layout, in pixels.
constexpr int kMargin = 20;
constexpr int kMapWidth = 1024, kMapHeight = 512;
constexpr int kTextScale = 2;
constexpr int kMapTop = 48;
constexpr int kBarTop = kMapTop + kMapHeight + 20;
constexpr int kBarHeight = 18;
constexpr int kLabelTop = kBarTop + kBarHeight + 8;
constexpr int kWidth = kMapWidth + 2 * kMargin;
constexpr int kHeight = kLabelTop + 7 * kTextScale + kMargin;

constexpr Rgb kBackground{255, 255, 255};
constexpr Rgb kInk{0, 0, 0};
constexpr Rgb kFrame{96, 96, 96};
constexpr Rgb kMissing{160, 160, 160};

struct Options {
  std::string input, gc_file, output;
  FieldChoice choice;
  bool named = false;
  LatitudeGrid grid = LatitudeGrid::Gaussian;
  std::optional<real> lo, hi;
};

// The chosen field, and whether it is a layer-block record (which depends
// on all the level codes of its name in the file).
Field find_field(const std::string& path, const FieldChoice& choice, bool& block) {
  RecordFile file(path, 1);
  Field f, chosen;
  bool found = false;
  std::set<integer> levels;
  while (file.next(f)) {
    if (f.is_text() || f.name() != choice.name) continue;
    levels.insert(f.level());
    if (!found && choice.matches(f)) {
      chosen = f;
      found = true;
    }
  }
  if (!found) throw ToolError(path + ": no field with " + choice.describe());
  block = is_block_name(chosen.name()) && are_block_levels(levels);
  return chosen;
}

// The "  GC" field of the plotted step, else the first one.
Field find_ground_cover(const std::string& path, integer step) {
  RecordFile file(path, 2);
  const integer gc = nc4to8("  GC");
  Field f, first;
  bool found = false;
  while (file.next(f)) {
    if (f.is_text() || f.name() != gc) continue;
    if (f.step() == step) return f;
    if (!found) first = f;
    found = true;
  }
  if (!found) throw ToolError(path + ": no \"  GC\" field");
  return first;
}

// For each pixel row of the map, the grid row nearest to its latitude.
std::vector<integer> rows_of_pixels(const std::vector<real>& lat) {
  std::vector<integer> rows(kMapHeight);
  for (int y = 0; y < kMapHeight; ++y) {
    const real want = 90.0 - (y + 0.5) * 180.0 / kMapHeight;
    integer best = 0;
    for (integer r = 1; r < static_cast<integer>(lat.size()); ++r) {
      if (std::fabs(lat[static_cast<std::size_t>(r)] - want) < std::fabs(lat[static_cast<std::size_t>(best)] - want))
        best = r;
    }
    rows[static_cast<std::size_t>(y)] = best;
  }
  return rows;
}

// For each pixel column, the point of the row nearest to its longitude.
std::vector<integer> points_of_pixels(integer nlon) {
  std::vector<integer> points(kMapWidth);
  for (int x = 0; x < kMapWidth; ++x) {
    const real lon = (x + 0.5) * 360.0 / kMapWidth;
    points[static_cast<std::size_t>(x)] = static_cast<integer>(std::floor(lon / (360.0 / nlon) + 0.5)) % nlon;
  }
  return points;
}

std::string title_of(const Field& f, bool block) {
  const FieldDescription d = describe_field(f.name(), block);
  std::string title = name_trimmed(f.name()) + ": " + d.long_name;
  if (!d.units.empty() && d.units != "1") title += " (" + d.units + ")";
  title += ", step " + std::to_string(f.step()) + ", level " + std::to_string(f.level());
  if (block) title += " (block " + std::to_string(f.level() - 900) + ")";
  return title;
}

void draw(const Options& o) {
  bool block = false;
  const Field f = find_field(o.input, o.choice, block);
  if (f.is_complex()) throw ToolError(o.input + ": a \"" + name4(f.kind()) + "\" field is no grid to map");
  if (f.dim1() < 2 || f.dim2() < 1) {
    throw ToolError(o.input + ": a grid of " + std::to_string(f.dim1()) + " x " + std::to_string(f.dim2()) +
                    " points cannot be mapped");
  }
  const integer ilg = f.dim1(), nlon = ilg - 1;
  std::optional<Field> gc;
  if (!o.gc_file.empty()) {
    gc = find_ground_cover(o.gc_file, f.step());
    if (gc->dim1() != f.dim1() || gc->dim2() != f.dim2()) {
      throw ToolError(o.gc_file + ": the \"  GC\" field has a grid of " + std::to_string(gc->dim1()) + " x " +
                      std::to_string(gc->dim2()) + " points, the map " + std::to_string(f.dim1()) + " x " +
                      std::to_string(f.dim2()));
    }
  }

  // The value range over the points the map shows.
  real lo = 0.0, hi = 0.0;
  bool any = false;
  for (integer r = 0; r < f.dim2(); ++r) {
    for (integer i = 0; i < nlon; ++i) {
      const real v = f.values[static_cast<std::size_t>(r * ilg + i)];
      if (!std::isfinite(v)) continue;
      lo = any ? min_of(lo, v) : v;
      hi = any ? max_of(hi, v) : v;
      any = true;
    }
  }
  if (o.lo) lo = *o.lo;
  if (o.hi) hi = *o.hi;
  if (lo > hi) throw ToolError("the range " + short_number(lo) + " ... " + short_number(hi) + " is empty");
  auto fraction = [&](real v) { return hi > lo ? (v - lo) / (hi - lo) : 0.5; };

  Image image(kWidth, kHeight, kBackground);
  image.text(kMargin, kMargin, title_of(f, block), kTextScale, kInk);

  const std::vector<integer> rows = rows_of_pixels(latitudes(o.grid, f.dim2()));
  const std::vector<integer> points = points_of_pixels(nlon);
  auto index = [&](int x, int y) {
    return static_cast<std::size_t>(rows[static_cast<std::size_t>(y)] * ilg + points[static_cast<std::size_t>(x)]);
  };
  for (int y = 0; y < kMapHeight; ++y) {
    for (int x = 0; x < kMapWidth; ++x) {
      const real v = f.values[index(x, y)];
      image.set(kMargin + x, kMapTop + y, std::isfinite(v) ? colour_at(fraction(v)) : kMissing);
    }
  }
  if (gc) {
    auto land = [&](int x, int y) { return gc->values[index(x, y)] < -0.5; };
    for (int y = 0; y < kMapHeight; ++y) {
      for (int x = 0; x < kMapWidth; ++x) {
        const bool edge = (x + 1 < kMapWidth && land(x, y) != land(x + 1, y)) ||
                          (y + 1 < kMapHeight && land(x, y) != land(x, y + 1));
        if (edge) image.set(kMargin + x, kMapTop + y, kInk);
      }
    }
  }
  // Frame around the map.
  image.fill(kMargin - 1, kMapTop - 1, kMapWidth + 2, 1, kFrame);
  image.fill(kMargin - 1, kMapTop + kMapHeight, kMapWidth + 2, 1, kFrame);
  image.fill(kMargin - 1, kMapTop - 1, 1, kMapHeight + 2, kFrame);
  image.fill(kMargin + kMapWidth, kMapTop - 1, 1, kMapHeight + 2, kFrame);

  // Colour bar and its range.
  for (int x = 0; x < kMapWidth; ++x) {
    image.fill(kMargin + x, kBarTop, 1, kBarHeight, colour_at((x + 0.5) / kMapWidth));
  }
  image.fill(kMargin - 1, kBarTop - 1, kMapWidth + 2, 1, kFrame);
  image.fill(kMargin - 1, kBarTop + kBarHeight, kMapWidth + 2, 1, kFrame);
  image.fill(kMargin - 1, kBarTop - 1, 1, kBarHeight + 2, kFrame);
  image.fill(kMargin + kMapWidth, kBarTop - 1, 1, kBarHeight + 2, kFrame);
  if (any || o.lo || o.hi) {
    const std::string low = short_number(lo), high = short_number(hi), mid = short_number(lo + (hi - lo) * 0.5);
    image.text(kMargin, kLabelTop, low, kTextScale, kInk);
    if (hi > lo) {
      image.text(kMargin + kMapWidth - text_width(high, kTextScale), kLabelTop, high, kTextScale, kInk);
      image.text(kMargin + (kMapWidth - text_width(mid, kTextScale)) / 2, kLabelTop, mid, kTextScale, kInk);
    }
  } else {
    image.text(kMargin, kLabelTop, "no finite values", kTextScale, kInk);
  }

  std::string error;
  if (!write_png(o.output, image, error)) throw ToolError(o.output + ": " + error);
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
    } else if (arg == "--gc") {
      o.gc_file = value("--gc");
    } else if (arg == "--lat") {
      o.grid = parse_latitude_grid(value("--lat"));
    } else if (arg == "--min") {
      o.lo = parse_real(value("--min"), "--min");
    } else if (arg == "--max") {
      o.hi = parse_real(value("--max"), "--max");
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
  if (o.output.empty()) return usage_error("recplot", kUsage, "no picture named (-o MAP.png)");

  start_tool();
  try {
    draw(o);
  } catch (const ToolError& e) {
    std::fprintf(stderr, "recplot: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return nephrun::tools::tool_main("recplot", kUsage, argc, argv, run); }
