/*
 * Works out colour ranges and lays out and paints the three pictures. A caller collects the shown
 * values, gets a ColourRange from with_given_ends or log_range, and hands it over in a Legend; a
 * section also needs a VerticalAxis. Each picture function sets up its boxes, gives every pixel of
 * a plot the nearest grid point or enclosing level, and then draws the frame and marks, the colour
 * bar and, last, the title. Nothing is kept between calls, and the fields are only read.
 */
#include "recplot/pictures.h"

#include <cmath>

#include "recplot/colormap.h"
#include "recplot/ticks.h"

namespace nephrun::tools {

namespace {

// For each pixel column of a map `width` pixels wide, the point of the row
// nearest to its longitude.
std::vector<integer> points_of_pixels(integer nlon, int width) {
  std::vector<integer> points(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    const real lon = (x + 0.5) * 360.0 / width;
    // Rounds the pixel centre's longitude to a point; the remainder wraps the last half spacing
    // before 360 degrees to point 0. With 128 points on 1024 pixels, x = 4 gives 0.5625 + 0.5, so
    // point 1, and x = 1023 gives 127.9375 + 0.5, so 128 and then 0.
    points[static_cast<std::size_t>(x)] = static_cast<integer>(std::floor(lon / (360.0 / nlon) + 0.5)) % nlon;
  }
  return points;
}

// A field painted into `box` with the marks on its frame; with `gc` the land
// outline (the edges between points of "  GC" below -0.5 and the others).
void paint_map(Image& image, const Box& box, const Field& f, const Field* gc, const Legend& legend) {
  const integer ilg = f.dim1();
  const std::vector<integer> rows = nearest_of_pixels(latitudes(legend.grid, f.dim2()), box.h, 90.0, -90.0);
  // One less than the row length, because the last longitude repeats the first.
  const std::vector<integer> points = points_of_pixels(ilg - 1, box.w);
  auto index = [&](int x, int y) {
    // Rows are stored with the repeated point, so the stride is the full ilg although that point
    // is never picked. The same index serves `gc`, which must therefore have the grid of `f`.
    return static_cast<std::size_t>(rows[static_cast<std::size_t>(y)] * ilg + points[static_cast<std::size_t>(x)]);
  };
  for (int y = 0; y < box.h; ++y) {
    for (int x = 0; x < box.w; ++x) {
      const real v = f.values[index(x, y)];
      image.set(box.x + x, box.y + y, colour_of(legend.range, v));
    }
  }
  if (gc) {
    auto land = [&](int x, int y) { return gc->values[index(x, y)] < -0.5; };
    for (int y = 0; y < box.h; ++y) {
      for (int x = 0; x < box.w; ++x) {
        // Comparing only with the right and lower neighbours marks one side of each boundary,
        // which keeps the outline thin. The bounds tests come first so that land() stays inside
        // the box; the left and right borders of the map are not compared with each other.
        const bool edge = (x + 1 < box.w && land(x, y) != land(x + 1, y)) ||
                          (y + 1 < box.h && land(x, y) != land(x, y + 1));
        if (edge) image.set(box.x + x, box.y + y, kInk);
      }
    }
  }
  draw_frame(image, box);
  vertical_marks(image, box, latitude_marks(box.h, 90.0, -90.0));
  horizontal_marks(image, box, longitude_marks(box.w));
}

constexpr int kMargin = 20;
// In pixels, like the layout below. Content starts under the title's rows: the map at 48, a
// section's axis name at 50, the first block's subtitle at 56.
constexpr int kTitleTop = 20;
constexpr int kBarHeight = 18;
// The rows above this belong to the title: a title of more than one line
// moves everything below down (with_title).
constexpr int kTitleBottom = 40;

}  // namespace

ColourRange with_given_ends(ColourRange r, std::optional<real> lo, std::optional<real> hi) {
  if (lo) r.lo = *lo;
  if (hi) r.hi = *hi;
  if (lo || hi) r.any = true;
  // Checked after both replacements, so a single given end can clash with the data: values 2 ... 8
  // with a lower end of 10 throw. Equal ends pass.
  if (r.lo > r.hi) throw ToolError("the range " + short_number(r.lo) + " ... " + short_number(r.hi) + " is empty");
  return r;
}

std::vector<real> distinct_values(const std::vector<const Field*>& fields) {
  std::vector<real> values;
  for (const Field* f : fields) {
    for (integer row = 0; row < f->dim2(); ++row)
      for (integer i = 0; i + 1 < f->dim1(); ++i) values.push_back(f->values[static_cast<std::size_t>(row * f->dim1() + i)]);
  }
  return values;
}

ColourRange log_range(const std::vector<real>& values, std::optional<real> lo, std::optional<real> hi) {
  // Written as "not greater than zero" so that a NaN is refused too.
  if ((lo && !(*lo > 0.0)) || (hi && !(*hi > 0.0)))
    throw ToolError("the ends of a logarithmic colour range must be positive");
  ColourRange r;
  for (real v : values)
    if (v > 0.0) r.include(v);
  // Without positive values, only two given ends can define a range.
  if (!r.any && !(lo && hi)) {
    throw ToolError("--log colours positive values, and the field has none (give --min and --max for an empty picture)");
  }
  // Keeps a few tiny values from stretching the scale: with values 1e-9 ... 50 the lower end
  // becomes 50 / 10^4 = 0.005. The given ends are applied afterwards, so a given lower end may lie
  // below this floor.
  if (r.any) r.lo = max_of(r.lo, r.hi / std::pow(10.0, kLogDecades));
  r = with_given_ends(r, lo, hi);
  r.log = true;
  return r;
}

Image map_picture(const Field& f, const Field* gc, const Legend& legend) {
  constexpr Box map{kMargin, 48, 1024, 512};
  constexpr Box bar{kMargin, map.y + map.h + 20, map.w, kBarHeight};
  Image image(map.w + 2 * kMargin, 640, kBackground);
  paint_map(image, map, f, gc, legend);
  const int drawn = draw_colour_bar(image, bar, legend.range, legend.caption);
  return with_title(taller(image, drawn + 8), legend.title, kMargin, kTitleTop, kTitleBottom);
}

VerticalAxis coordinate_axis(const ZonalSection& z) {
  VerticalAxis axis;
  axis.positions = z.values;
  axis.edges = level_edges(z.values);
  axis.name = "sigma or eta";
  for (int k = 0; k <= 10; ++k) {
    // Dividing an integer avoids the rounding error that repeated adding of 0.1 would build up at
    // the last mark.
    const real v = k / 10.0;
    if (v >= axis.edges.front() && v <= axis.edges.back()) axis.marks.push_back({v, short_number(v)});
  }
  return axis;
}

VerticalAxis log_pressure_axis(const std::vector<real>& pressures) {
  VerticalAxis axis;
  // Needs positive pressures, in ascending order; level_pressures in recplot.cc throws otherwise.
  for (real p : pressures) axis.positions.push_back(std::log(p));
  axis.edges = level_edges(axis.positions, -1.0e300);
  axis.name = "pressure (hPa)";
  // 1, 2 and 5 x 10^n hPa between the outer edges.
  const real top = std::exp(axis.edges.front()) / 100.0, bottom = std::exp(axis.edges.back()) / 100.0;
  const std::vector<real> ticks = log_ticks(top, bottom, 12);
  const Notation notation = notation_for(ticks);
  // Ticks are in hPa but positions are logarithms of Pa, hence the factor 100: the 500 hPa mark
  // sits at log(50000), about 10.82. One notation is chosen for all the labels together.
  for (real hpa : ticks) axis.marks.push_back({std::log(hpa * 100.0), tick_label(hpa, notation)});
  return axis;
}

Image section_picture(const ZonalSection& z, const VerticalAxis& axis, const Legend& legend) {
  constexpr Box plot{64, 64, 768, 384};
  constexpr Box bar{plot.x, plot.y + plot.h + 30, plot.w, kBarHeight};
  Image image(plot.x + plot.w + 40, bar.y + bar.h + 60, kBackground);
  image.text(kMargin, plot.y - 14, axis.name, kMarkScale, kInk);

  const std::vector<real>& edges = axis.edges;
  const real top = edges.front(), bottom = edges.back();
  // South to north here, the reverse of paint_map's rows, because latitude runs to the right.
  const std::vector<integer> rows = nearest_of_pixels(latitudes(legend.grid, z.rows), plot.w, -90.0, 90.0);
  // Each pixel row shows the level between whose edges its centre lies.
  std::vector<integer> levels(static_cast<std::size_t>(plot.h));
  for (int y = 0; y < plot.h; ++y) {
    const real want = top + (y + 0.5) * (bottom - top) / plot.h;
    // A centre exactly on an edge goes to the level below it, and the size test stops k at the
    // last level. With edges 0, 0.2, 0.6, 1 on 384 rows, y = 76 (0.199) shows level 0 and y = 77
    // (0.202) level 1.
    integer k = 0;
    while (k + 2 < static_cast<integer>(edges.size()) && want >= edges[static_cast<std::size_t>(k + 1)]) ++k;
    levels[static_cast<std::size_t>(y)] = k;
  }
  for (int y = 0; y < plot.h; ++y) {
    for (int x = 0; x < plot.w; ++x) {
      const real v = z.at(static_cast<std::size_t>(levels[static_cast<std::size_t>(y)]),
                          static_cast<std::size_t>(rows[static_cast<std::size_t>(x)]));
      image.set(plot.x + x, plot.y + y, colour_of(legend.range, v));
    }
  }
  draw_frame(image, plot);
  auto row_of = [&](real position) {
    // A position on the bottom edge would give row plot.h, one past the plot, so it is held to the
    // last row. The result counts from the plot's top.
    return min_of(static_cast<int>(std::floor((position - top) / (bottom - top) * plot.h)), plot.h - 1);
  };
  // The axis's marks on the left; a short tick on the right at each level of
  // the field.
  std::vector<Mark> marks;
  for (const auto& [position, label] : axis.marks) marks.push_back({row_of(position), label});
  vertical_marks(image, plot, marks);
  for (real position : axis.positions) image.fill(plot.x + plot.w + 1, plot.y + row_of(position), 3, 1, kFrame);
  horizontal_marks(image, plot, latitude_marks(plot.w, -90.0, 90.0));
  const int drawn = draw_colour_bar(image, bar, legend.range, legend.caption);
  return with_title(taller(image, drawn + 8), legend.title, kMargin, kTitleTop, kTitleBottom);
}

Image blocks_picture(const std::vector<Field>& blocks, const Field* gc, const Legend& legend) {
  constexpr int kMapW = 480, kMapH = 240, kLeft = 28, kGapX = 40;
  constexpr int kCellH = 24 + kMapH + 20;  // subtitle, map, longitude labels
  constexpr int kTop = 52;
  const int columns = blocks.size() > 1 ? 2 : 1;
  // Rounds up, so five blocks in two columns take three rows.
  const int rows = static_cast<int>((blocks.size() + columns - 1) / columns);
  const int width = kLeft + columns * kMapW + (columns - 1) * kGapX + kMargin;
  // Placed from the number of rows: three rows put the bar at 52 + 3 * 284 + 8 = 912.
  const Box bar{kLeft, kTop + rows * kCellH + 8, width - kLeft - kMargin, kBarHeight};
  Image image(width, bar.y + bar.h + 60, kBackground);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const int column = static_cast<int>(k) % columns, row = static_cast<int>(k) / columns;
    const Box map{kLeft + column * (kMapW + kGapX), kTop + row * kCellH + 24, kMapW, kMapH};
    // Block level codes start at 901, so 901 is block 1.
    const integer block = blocks[k].level() - 900;
    std::string subtitle = "block " + std::to_string(block) + " (level " + std::to_string(blocks[k].level()) + ")";
    // Relies on the blocks being sorted by level code; a single block is called top only.
    if (k == 0) subtitle += ", top";
    if (k + 1 == blocks.size() && k > 0) subtitle += ", bottom";
    image.text(map.x, map.y - 20, subtitle, kTitleScale, kInk);
    paint_map(image, map, blocks[k], gc, legend);
  }
  const int drawn = draw_colour_bar(image, bar, legend.range, legend.caption);
  return with_title(taller(image, drawn + 8), legend.title, kMargin, kTitleTop, kTitleBottom);
}

}  // namespace nephrun::tools
