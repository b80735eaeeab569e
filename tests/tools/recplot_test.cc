// recplot: the PNG decoded with libpng, and the colour map it paints with.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <set>

#include "common/recfile.h"
#include "common/vertical.h"
#include "jobctl/namewords.h"
#include "recplot/colormap.h"
#include "recplot/frame.h"
#include "recplot/image.h"
#include "recplot/ticks.h"
#include "recplot/titles.h"
#include "tools/tools_fixture.h"

namespace nephrun::testing {
namespace {

using tools::Rgb;

struct Png {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    const std::size_t k = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[k], rgb[k + 1], rgb[k + 2]};
  }
};

Png decode(const std::string& path) {
  Png out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << path << ": " << image.message;
    return out;
  }
  image.format = PNG_FORMAT_RGB;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) ADD_FAILURE() << image.message;
  return out;
}

// The map's place in the picture: 20 pixels of margin, the map of 1024 x 512
// pixels from row 48 (0 to 360 degrees east, north at the top).
constexpr int kMapLeft = 20, kMapTop = 48;

// The rows a title that wraps adds above the body of a picture that is
// `one_line` rows high with a title on one line: the body moves down by them.
int title_rows(const Png& png, int one_line) { return png.height - one_line; }

// 8 distinct longitudes (45 degrees apart) and 4 rows; the value of point i
// is i / 7 in every row, so the picture's value range is 0 ... 1.
struct PlotSample {
  TempDir dir;
  PlotSample() {
    write_records(dir.file("f.rec"),
                  {{.step = 6, .name = "CLDS", .dim1 = 9, .dim2 = 4,
                    .values = grid_values(9, 4, [](std::int64_t, std::int64_t i) { return i / 7.0; })}});
    // Land at points 0 ... 3.
    write_records(dir.file("gc.rec"),
                  {{.step = 6, .name = "  GC", .dim1 = 9, .dim2 = 4,
                    .values = grid_values(9, 4, [](std::int64_t, std::int64_t i) { return i < 4 ? -1.0 : 0.0; })}});
  }
};

TEST(Recplot, PaintsEachPointInTheColourOfItsValue) {
  PlotSample s;
  RunResult r = run_tool("recplot", {"f.rec", "--name", "CLDS", "-o", "map.png"}, s.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const Png png = decode(s.dir.file("map.png"));
  EXPECT_EQ(png.width, 1064);
  const int dy = title_rows(png, 640), top = kMapTop + dy;
  // Longitude 135 (point 3, value 3/7) at pixel column 384; the western half
  // of the first cell and the eastern half of the last one are point 0.
  EXPECT_EQ(png.at(kMapLeft + 384, top + 256), tools::colour_at(3.0 / 7.0));
  EXPECT_EQ(png.at(kMapLeft + 5, top + 100), tools::colour_at(0.0));
  EXPECT_EQ(png.at(kMapLeft + 1020, top + 400), tools::colour_at(0.0));
  EXPECT_EQ(png.at(kMapLeft + 900, top + 10), tools::colour_at(1.0));  // point 7 at 315 degrees
  // The colour bar runs from the bottom to the top of the range.
  EXPECT_EQ(png.at(kMapLeft, top + 512 + 30), tools::colour_at(0.0));
  EXPECT_EQ(png.at(kMapLeft + 1023, top + 512 + 30), tools::colour_at(1.0));
  // The land edges (between points 3 and 4, and 7 and 0) are only drawn with
  // the ground cover.
  EXPECT_NE(png.at(kMapLeft + 447, top + 100), (Rgb{0, 0, 0}));

  r = run_tool("recplot", {"f.rec", "--name", "CLDS", "--step", "6", "--level", "1", "--gc", "gc.rec", "-o", "land.png"},
               s.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Png land = decode(s.dir.file("land.png"));
  EXPECT_EQ(land.at(kMapLeft + 447, top + 100), (Rgb{0, 0, 0}));
  EXPECT_EQ(land.at(kMapLeft + 959, top + 300), (Rgb{0, 0, 0}));
  EXPECT_EQ(land.at(kMapLeft + 384, top + 256), tools::colour_at(3.0 / 7.0));
}

TEST(Recplot, ReportsAMissingFieldOrAWrongCommandLine) {
  PlotSample s;
  RunResult r = run_tool("recplot", {"f.rec", "--name", "ICLD", "-o", "map.png"}, s.dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "recplot: f.rec: no field with name \"ICLD\"\n"
            "recplot: f.rec holds \"CLDS\": step 6; level 1\n");
  EXPECT_FALSE(file_exists(s.dir.file("map.png")));
  r = run_tool("recplot", {"f.rec", "--name", "CLDS", "--gc", "f.rec", "-o", "map.png"}, s.dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "recplot: f.rec: no \"  GC\" field\n");
  r = run_tool("recplot", {"f.rec", "-o", "map.png"}, s.dir.path());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("recplot: no field named (--name NAME)\n", 0), 0u) << r.err;
}

// One latitude band cloudy: of the four Gaussian rows (59.44S, 19.89S,
// 19.89N, 59.44N) the northernmost holds 1, the others 0; the band reaches
// down to halfway between the two northern rows (39.66N).
TEST(RecplotMap, PaintsALatitudeBandAtItsGaussianLatitudes) {
  TempDir dir;
  write_records(dir.file("band.rec"),
                {{.step = 0, .name = "CLDS", .dim1 = 9, .dim2 = 4,
                  .values = grid_values(9, 4, [](std::int64_t r, std::int64_t) { return r == 3 ? 1.0 : 0.0; })}});
  RunResult r = run_tool("recplot", {"band.rec", "--name", "CLDS", "-o", "band.png"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Png png = decode(dir.file("band.png"));
  EXPECT_EQ(png.width, 1064);
  const int dy = title_rows(png, 640), top = kMapTop + dy;
  auto row_of = [&](double lat) { return top + static_cast<int>((90.0 - lat) / 180.0 * 512); };
  const std::vector<std::pair<double, double>> cases = {{80.0, 1.0}, {45.0, 1.0}, {35.0, 0.0}, {0.0, 0.0}, {-70.0, 0.0}};
  for (const auto& [lat, value] : cases) {
    for (int x : {100, 500, 900}) EXPECT_EQ(png.at(kMapLeft + x, row_of(lat)), tools::colour_at(value)) << lat << " " << x;
  }
  // The marks: inward ticks on the frame every 30 degrees (the equator at
  // map row 256, 90E at column 256) with their labels in the margins.
  EXPECT_EQ(png.at(kMapLeft, top + 256), tools::kFrame);
  EXPECT_EQ(png.at(kMapLeft + 1023, top + 256), tools::kFrame);
  EXPECT_EQ(png.at(kMapLeft + 256, top + 511), tools::kFrame);
  EXPECT_EQ(png.at(kMapLeft + 10, top + 256), tools::colour_at(0.0));
  auto ink_in = [&](int x0, int y0, int w, int h) {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) n += png.at(x, y) == tools::kInk;
    return n;
  };
  EXPECT_GT(ink_in(0, top + 252, kMapLeft - 1, 9), 0);     // "EQ"
  EXPECT_EQ(ink_in(0, top + 200, kMapLeft - 1, 20), 0);    // nothing between the marks
  EXPECT_GT(ink_in(kMapLeft + 240, top + 513, 32, 10), 0);  // "90E"
  // The colour bar's caption names the units, below the range.
  EXPECT_GT(ink_in(kMapLeft + 400, 624 + dy, 224, 9), 0);
}

// Three levels (codes 100, 500 and 900: 0.1, 0.5 and 0.9, edges at 0, 0.3,
// 0.7 and 1.1) on four rows of four distinct points. Level 500 of the
// northern row holds 0.3, 0.5, 0.7 and 0.9 (mean 0.6) and a last point of
// 0 that does not repeat the first, so counting it would show; level 900 of
// the southern row holds 1, the rest 0. A second step holds 0.2 at level 500
// of the northern row.
struct SectionSample {
  TempDir dir;
  SectionSample() {
    std::vector<FieldSpec> fields;
    for (std::int64_t step : {0, 6}) {
      for (std::int64_t level : {100, 500, 900}) {
        std::vector<double> v = grid_values(5, 4, [&](std::int64_t r, std::int64_t i) {
          if (level == 900 && r == 0) return 1.0;
          if (level == 500 && r == 3) return step == 0 ? 0.3 + 0.2 * static_cast<double>(i) : 0.2;
          return 0.0;
        });
        if (level == 500 && step == 0) v[3 * 5 + 4] = 0.0;
        fields.push_back({.step = step, .name = "ICLD", .level = level, .dim1 = 5, .dim2 = 4, .values = v});
      }
    }
    write_records(dir.file("icld.rec"), fields);
    write_records(dir.file("clds.rec"), {{.step = 0, .name = "CLDS", .dim1 = 5, .dim2 = 4,
                                          .values = grid_values(5, 4, [](std::int64_t, std::int64_t) { return 0.5; })}});
    write_records(dir.file("bcld.rec"),
                  {{.step = 0, .name = "ICLD", .level = 901, .dim1 = 5, .dim2 = 4,
                    .values = grid_values(5, 4, [](std::int64_t, std::int64_t) { return 0.3; })},
                   {.step = 0, .name = "ICLD", .level = 902, .dim1 = 5, .dim2 = 4,
                    .values = grid_values(5, 4, [](std::int64_t, std::int64_t) { return 0.5; })}});
  }
};

// The cross-section's plot: 768 x 384 pixels at (64, 64), latitude -90 to 90
// across, the level values from the top edge 0 to the bottom edge 1.1 down.
// A wrapped title moves the plot down by `dy` rows.
constexpr int kPlotLeft = 64, kPlotTop = 64;
int section_x(double lat) { return kPlotLeft + static_cast<int>((lat + 90.0) / 180.0 * 768); }
int section_y(double value, int dy = 0) { return kPlotTop + dy + static_cast<int>(value / 1.1 * 384); }

TEST(RecplotSection, PaintsTheZonalMeanByLatitudeAndLevel) {
  SectionSample s;
  struct Case {
    std::vector<std::string> step;
    double north_middle;  // level 500 of the northern row
  };
  const std::vector<Case> cases = {{{}, 0.6}, {{"--step", "6"}, 0.2}, {{"--all-steps"}, 0.4}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"icld.rec", "--name", "ICLD", "--section", "-o", "section.png"};
    args.insert(args.end(), c.step.begin(), c.step.end());
    RunResult r = run_tool("recplot", args, s.dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Png png = decode(s.dir.file("section.png"));
    EXPECT_EQ(png.width, 872);
    const int dy = title_rows(png, 556);
    SCOPED_TRACE(c.north_middle);
    // The northern row (59.44N) reaches down to 39.66N, level 500 spans 0.3
    // ... 0.7 of the coordinate.
    EXPECT_EQ(png.at(section_x(70.0), section_y(0.5, dy)), tools::colour_at(c.north_middle));
    EXPECT_EQ(png.at(section_x(45.0), section_y(0.35, dy)), tools::colour_at(c.north_middle));
    EXPECT_EQ(png.at(section_x(35.0), section_y(0.5, dy)), tools::colour_at(0.0));
    EXPECT_EQ(png.at(section_x(70.0), section_y(0.25, dy)), tools::colour_at(0.0));  // level 100
    EXPECT_EQ(png.at(section_x(70.0), section_y(0.75, dy)), tools::colour_at(0.0));  // level 900
    EXPECT_EQ(png.at(section_x(-70.0), section_y(0.9, dy)), tools::colour_at(1.0));
    EXPECT_EQ(png.at(section_x(-70.0), section_y(1.05, dy)), tools::colour_at(1.0));
  }
}

TEST(RecplotSection, RefusesFieldsWithoutLevels) {
  SectionSample s;
  struct Case {
    std::string file, name, err;
  };
  const std::vector<Case> cases = {
      {"clds.rec", "CLDS",
       "recplot: clds.rec: \"CLDS\" has one level only (1): a cross-section needs a field on several levels, such "
       "as \"ICLD\" or \" RHC\"\n"},
      {"bcld.rec", "ICLD",
       "recplot: bcld.rec: \"ICLD\" holds layer blocks (levels 901 902), not model levels: draw them with "
       "--blocks\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_tool("recplot", {c.file, "--name", c.name, "--section", "-o", "x.png"}, s.dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(file_exists(s.dir.file("x.png")));
  }
  RunResult r = run_tool("recplot", {"icld.rec", "--name", "ICLD", "--blocks", "-o", "x.png"}, s.dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "recplot: icld.rec: \"ICLD\" holds no layer blocks (levels 100 500 900; blocks are \"ICLD\", \"ITAC\" or "
            "\"IEMI\" of levels 901 ... 905)\n");
  r = run_tool("recplot", {"icld.rec", "--name", "ICLD", "--section", "--all-steps", "--step", "0", "-o", "x.png"},
               s.dir.path());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("recplot: --step or --all-steps, not both\n", 0), 0u) << r.err;
}

// A name, step or level that is not in the file: the message lists every
// name with its steps and levels.
TEST(RecplotListing, NamesWhatTheFileHolds) {
  SectionSample s;
  write_records(s.dir.file("two.rec"),
                {{.step = 0, .name = " RHC", .level = 500, .dim1 = 5, .dim2 = 4, .values = std::vector<double>(20)},
                 {.step = 0, .name = "TEMP", .level = 500, .dim1 = 5, .dim2 = 4, .values = std::vector<double>(20)},
                 {.step = 0, .name = " RHC", .level = 995, .dim1 = 5, .dim2 = 4, .values = std::vector<double>(20)},
                 {.step = 18, .name = " RHC", .level = 500, .dim1 = 5, .dim2 = 4, .values = std::vector<double>(20)}});
  const std::string holds =
      "recplot: two.rec holds \" RHC\": steps 0 18; levels 500 995\n"
      "recplot: two.rec holds \"TEMP\": step 0; level 500\n";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{"--name", "CLDS"}, "recplot: two.rec: no field with name \"CLDS\"\n"},
      {{"--name", "RHC", "--step", "36"}, "recplot: two.rec: no field with name \" RHC\" step 36\n"},
      {{"--name", "RHC", "--level", "10"}, "recplot: two.rec: no field with name \" RHC\" level 10\n"},
      {{"--name", "RHC", "--section", "--step", "6"}, "recplot: two.rec: no field with name \" RHC\" step 6\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"two.rec", "-o", "x.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_tool("recplot", args, s.dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.first_line + holds);
  }
  // Many steps are shortened, every level is listed.
  std::vector<FieldSpec> many;
  for (std::int64_t step = 0; step < 30; ++step)
    many.push_back({.step = step * 6, .name = "CLDS", .dim1 = 5, .dim2 = 4, .values = std::vector<double>(20)});
  write_records(s.dir.file("many.rec"), many);
  RunResult r = run_tool("recplot", {"many.rec", "--name", "CLDS", "--step", "7", "-o", "x.png"}, s.dir.path());
  EXPECT_EQ(r.err,
            "recplot: many.rec: no field with name \"CLDS\" step 7\n"
            "recplot: many.rec holds \"CLDS\": steps 0 6 12 ... 162 168 174 (30 steps); level 1\n");
}

// Two blocks of 0.3 and 0.5, and a third of 0.9 in the second step: one
// colour scale from the lowest to the highest block of the step.
TEST(RecplotBlocks, DrawsEveryBlockOnOneScale) {
  SectionSample s;
  write_records(s.dir.file("blocks.rec"),
                {{.step = 0, .name = "ITAC", .level = 901, .dim1 = 5, .dim2 = 4,
                  .values = grid_values(5, 4, [](std::int64_t, std::int64_t) { return 0.3; })},
                 {.step = 0, .name = "ITAC", .level = 902, .dim1 = 5, .dim2 = 4,
                  .values = grid_values(5, 4, [](std::int64_t, std::int64_t) { return 0.5; })},
                 {.step = 0, .name = "ITAC", .level = 903, .dim1 = 5, .dim2 = 4,
                  .values = grid_values(5, 4, [](std::int64_t r, std::int64_t) { return r == 0 ? 0.9 : 0.4; })},
                 {.step = 6, .name = "ITAC", .level = 901, .dim1 = 5, .dim2 = 4,
                  .values = grid_values(5, 4, [](std::int64_t, std::int64_t) { return 0.0; })}});
  RunResult r = run_tool("recplot", {"blocks.rec", "--name", "ITAC", "--blocks", "-o", "blocks.png"}, s.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Png png = decode(s.dir.file("blocks.png"));
  // The title ("ITAC: cloud optical thickness x cloud amount summed over the
  // layer block (1), step 0, 3 blocks") is wider than the picture: it takes
  // two lines, and everything below moves down by 20 pixels. Maps of 480 x
  // 240 pixels: block 1 at (28, 96), block 2 at (548, 96), block 3 at (28,
  // 380); the colour bar below.
  EXPECT_EQ(png.width, 1048);
  EXPECT_EQ(png.height, 726);
  const double range = 0.9 - 0.3;
  EXPECT_EQ(png.at(28 + 100, 96 + 120), tools::colour_at(0.0));
  EXPECT_EQ(png.at(548 + 300, 96 + 60), tools::colour_at((0.5 - 0.3) / range));
  EXPECT_EQ(png.at(28 + 200, 380 + 60), tools::colour_at((0.4 - 0.3) / range));
  EXPECT_EQ(png.at(28 + 200, 380 + 230), tools::colour_at(1.0));  // the southern row
  EXPECT_EQ(png.at(548 + 200, 380 + 60), tools::kBackground);     // no fourth block
  EXPECT_EQ(png.at(28, 648 + 9), tools::colour_at(0.0));
  EXPECT_EQ(png.at(28 + 999, 648 + 9), tools::colour_at(1.0));
}

// Lightness rises along the map, and equal steps of value are close to equal
// steps of colour difference. (Neighbouring entries differ by less than one
// unit of colour difference, so 8-bit rounding blurs single steps; the
// checks look at every second and every seventeenth entry.)
TEST(ColourMap, RisesInLightnessInEvenSteps) {
  auto lab = [](int k) { return tools::lab_of(tools::colour_at(k / 255.0)); };
  for (int k = 2; k < tools::kColourSteps; ++k) EXPECT_GT(lab(k).l, lab(k - 2).l) << k;
  std::vector<double> steps;
  for (int k = 17; k < tools::kColourSteps; k += 17) {
    const tools::Lab p = lab(k - 17), c = lab(k);
    steps.push_back(std::sqrt((c.l - p.l) * (c.l - p.l) + (c.a - p.a) * (c.a - p.a) + (c.b - p.b) * (c.b - p.b)));
  }
  double mean = 0.0;
  for (double d : steps) mean += d / static_cast<double>(steps.size());
  for (double d : steps) EXPECT_NEAR(d, mean, 0.1 * mean);
  // Dark blue-violet to light yellow.
  const tools::Lab low = lab(0), high = lab(255);
  EXPECT_LT(low.l, 25.0);
  EXPECT_GT(high.l, 85.0);
  EXPECT_LT(low.b, -30.0);  // blue
  EXPECT_GT(high.b, 70.0);  // yellow
}

// Round values: the finest step of 1, 2 or 5 x 10^n that leaves at most
// `most` of them, each the decimal it stands for (0.6, not 3 x 0.2).
TEST(RecplotTicks, AreRoundValuesWithinTheRange) {
  struct Case {
    double lo, hi;
    int most;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {0.0, 1.0, 10, {0.0, 0.2, 0.4, 0.6, 0.8, 1.0}},  // 0.1 apart would be 11
      {0.0, 0.999, 10, {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}},
      {0.31, 0.39, 8, {0.32, 0.34, 0.36, 0.38}},
      {-3.7, 12.2, 5, {0.0, 5.0, 10.0}},
      {200.0, 305.0, 6, {200.0, 220.0, 240.0, 260.0, 280.0, 300.0}},
      {1.0e-6, 4.3e-6, 4, {1.0e-6, 2.0e-6, 3.0e-6, 4.0e-6}},
      {-0.05, -0.01, 3, {-0.04, -0.02}},  // 0.01 apart would be 5
      {0.5, 0.5, 10, {0.5}},                      // an empty range: its value
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::round_ticks(c.lo, c.hi, c.most), c.want) << c.lo << " ... " << c.hi << " most " << c.most;
  }
  const std::vector<Case> log_cases = {
      {1.0, 100.0, 10, {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0}},
      {0.0322, 322.0, 10, {0.1, 1.0, 10.0, 100.0}},  // 1, 2, 5 would be 12: the powers of ten
      {1.0e-6, 1.0e3, 5, {1.0e-6, 1.0e-4, 1.0e-2, 1.0, 1.0e2}},
      {3.0, 4.0, 5, {3.0, 3.5, 4.0}},  // no 1, 2, 5 x 10^n within: round values
  };
  for (const Case& c : log_cases) {
    EXPECT_EQ(tools::log_ticks(c.lo, c.hi, c.most), c.want) << c.lo << " ... " << c.hi << " most " << c.most;
  }
}

// A colour bar writes its labels and the ends of its range in one notation:
// plain decimals, or every number with an exponent once one of them (a tick
// or an end) needs it.
TEST(RecplotTicks, OneBarWritesItsNumbersInOneNotation) {
  struct Case {
    tools::ColourRange range;
    std::vector<double> ticks;
    std::vector<std::string> labels;
    std::string ends;  // the caption after the field's words
  };
  const std::vector<Case> cases = {
      {{0.0, 0.999, true}, {0.0, 0.1, 0.5, 0.9}, {"0", "0.1", "0.5", "0.9"}, "; colours from 0 to 0.999"},
      {{0.0031381149, 31.381149, true, true},
       {0.01, 0.1, 1.0, 10.0},
       {"0.01", "0.1", "1", "10"},
       "; logarithmic scale, white for 0 and below; colours from 0.00313811 to 31.3811"},
      // The low end needs the exponent: the labels take it too.
      {{1.5e-5, 0.0213, true}, {0.0, 0.01, 0.02}, {"0", "1e-02", "2e-02"}, "; colours from 1.5e-05 to 2.13e-02"},
      {{2.0e-6, 0.0123, true, true},
       {1.0e-5, 1.0e-4, 1.0e-3, 1.0e-2},
       {"1e-05", "1e-04", "1e-03", "1e-02"},
       "; logarithmic scale, white for 0 and below; colours from 2e-06 to 1.23e-02"},
      {{250000.0, 2.5e6, true}, {5.0e5, 1.0e6, 2.0e6}, {"5e+05", "1e+06", "2e+06"}, "; colours from 2.5e+05 to 2.5e+06"},
      {{-3.7, 12.2, true}, {0.0, 5.0, 10.0}, {"0", "5", "10"}, "; colours from -3.7 to 12.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ends);
    EXPECT_EQ(tools::colour_bar_labels(c.range, c.ticks), c.labels);
    EXPECT_EQ(tools::colour_bar_caption("f (1)", c.range, c.ticks), "f (1)" + c.ends);
  }
}

// The colour bar's ticks: its round values drawn at their places below the
// bar, as many as leave room for their labels.
TEST(RecplotTicks, MarkTheColourBarAtTheirValues) {
  tools::ColourRange unit{0.0, 1.0, true};
  EXPECT_EQ(tools::colour_bar_ticks(unit, 1024), (std::vector<double>{0.0, 0.2, 0.4, 0.6, 0.8, 1.0}));
  // Long labels on a narrow bar: fewer of them.
  tools::ColourRange small{1.0e-4, 9.0e-4, true};
  const std::vector<double> narrow = tools::colour_bar_ticks(small, 400);
  EXPECT_EQ(narrow, (std::vector<double>{2.0e-4, 4.0e-4, 6.0e-4, 8.0e-4}));
  EXPECT_EQ(tools::colour_bar_ticks(small, 1024).size(), 9u);

  PlotSample s;
  RunResult r = run_tool("recplot", {"f.rec", "--name", "CLDS", "-o", "map.png"}, s.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Png png = decode(s.dir.file("map.png"));
  const int dy = title_rows(png, 640);
  // The bar: 1024 pixels from (20, 580), 18 high; ticks from row 599 down.
  for (int k = 0; k <= 10; ++k) {
    const int x = kMapLeft + std::min(static_cast<int>(std::floor(k / 10.0 * 1024)), 1023);
    EXPECT_EQ(png.at(x, 601 + dy) == tools::kFrame, k % 2 == 0) << k / 10.0;
  }
}

// A map's title names the step and the level the field has: none for the
// single level of code 1 of the surface fields and the column totals, the
// block of a layer block, the code and its value (the decimal of the code)
// for a model level, even when the file holds that one level alone.
TEST(RecplotTitle, NamesTheLevelOnlyWhereTheFieldHasOne) {
  struct Case {
    std::set<integer> levels;  // of the name in the file
    integer level;
    bool block;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {{1}, 1, false, "step 18"},
      {{10, 669, 995}, 669, false, "step 18, level 669 (0.669)"},
      {{995}, 995, false, "step 18, level 995 (0.995)"},
      {{-1500, 10}, -1500, false, "step 18, level -1500 (0.0005)"},
      {{901, 902, 903}, 902, true, "step 18, level 902 (block 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(tools::map_subject(18, c.level, c.block, c.levels), c.subject);
  EXPECT_EQ(tools::field_title(nc4to8("CLDS"), false, tools::map_subject(0, 1, false, {1})),
            "CLDS: total cloud cover of the column (maximum-random overlap of the level clouds) (1), step 0");
}

// At the narrowest picture (one layer block, 528 pixels) a long title is
// wrapped and every character is kept.
TEST(RecplotTitle, FitsThePictureWithoutLosingACharacter) {
  const int width = 528 - 2 * 20;
  const std::string title =
      "IEMI: emissivity-weighted cloud cover of the layer block (1), step 1260, 1 blocks";
  const tools::TitleLayout t = tools::fit_title(title, width);
  ASSERT_EQ(t.lines.size(), 2u);
  EXPECT_EQ(t.scale, tools::kTitleScale);
  EXPECT_EQ(t.lines[0] + " " + t.lines[1], title);
  for (const std::string& line : t.lines) EXPECT_LE(tools::text_width(line, t.scale), width) << line;
  // Longer: the small scale; a word wider than a line is broken, not cut.
  const std::string longer = title + ", " + title + ", " + title;
  const tools::TitleLayout small = tools::fit_title(longer, width);
  EXPECT_EQ(small.scale, tools::kMarkScale);
  std::string joined;
  for (const std::string& line : small.lines) {
    EXPECT_LE(tools::text_width(line, small.scale), width) << line;
    joined += (joined.empty() ? "" : " ") + line;
  }
  EXPECT_EQ(joined, longer);
  const std::string word(100, 'W');
  const tools::TitleLayout broken = tools::fit_title(word, width);
  std::string rejoined;
  for (const std::string& line : broken.lines) {
    EXPECT_LE(tools::text_width(line, broken.scale), width);
    rejoined += line;
  }
  EXPECT_EQ(rejoined, word);

  // The picture: the title's two lines stay left of the right margin, and
  // the map moves down by the second line.
  TempDir dir;
  write_records(dir.file("bemi.rec"), {{.step = 1260, .name = "IEMI", .level = 901, .dim1 = 5, .dim2 = 4,
                                        .values = grid_values(5, 4, [](std::int64_t, std::int64_t) { return 0.5; })}});
  RunResult r = run_tool("recplot", {"bemi.rec", "--name", "IEMI", "--blocks", "-o", "b.png"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Png png = decode(dir.file("b.png"));
  EXPECT_EQ(png.width, 528);
  auto ink_in = [&](int x0, int y0, int w, int h) {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) n += png.at(x, y) == tools::kInk;
    return n;
  };
  EXPECT_GT(ink_in(20, 20, width, 14), 0);      // the first line
  EXPECT_GT(ink_in(20, 40, width, 14), 0);      // the second
  EXPECT_EQ(ink_in(width + 20, 0, 20, 60), 0);  // nothing in the right margin
  // Block 1's map at (28, 96) instead of (28, 76), painted in the middle
  // of the empty range's colours.
  EXPECT_EQ(png.at(28 + 100, 96 + 2), tools::colour_at(0.5));
  EXPECT_EQ(png.at(28 + 100, 76 + 2 - 20), tools::kBackground);
}

// A file damaged after complete fields: the picture is drawn from them, and
// one warning names the damage; damage before any complete field is an
// error.
TEST(RecplotDamage, DrawsTheFieldsBeforeTheDamageWithAWarning) {
  TempDir dir;
  std::vector<FieldSpec> fields;
  for (std::int64_t level : {100, 500, 900}) {
    fields.push_back({.step = 0, .name = "ICLD", .level = level, .dim1 = 5, .dim2 = 4,
                      .values = grid_values(5, 4, [&](std::int64_t, std::int64_t) { return level / 1000.0; })});
  }
  write_records(dir.file("whole.rec"), fields);
  const std::string whole = read_file(dir.file("whole.rec"));
  // Each field: a label record of 72 bytes and a data record of 8 + 160.
  ASSERT_EQ(whole.size(), 3u * (72 + 168));
  write_file(dir.file("cut.rec"), whole.substr(0, 2 * 240 + 72 + 50));
  const std::string warning =
      "recplot: warning: cut.rec: damaged data record at byte offset 552 (GRID step 0 \"ICLD\" level 900); the "
      "picture shows the fields before it\n";

  RunResult r = run_tool("recplot", {"cut.rec", "--name", "ICLD", "--level", "500", "-o", "map.png"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, warning);
  Png png = decode(dir.file("map.png"));
  EXPECT_EQ(png.at(kMapLeft + 300, kMapTop + 300), tools::colour_at(0.5));  // one value: the middle colour
  // The section of the two complete levels, 0.1 and 0.5 (edges 0, 0.3, 0.7).
  r = run_tool("recplot", {"cut.rec", "--name", "ICLD", "--section", "-o", "section.png"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, warning);
  png = decode(dir.file("section.png"));
  auto y_of = [](double value) { return kPlotTop + static_cast<int>(value / 0.7 * 384); };
  EXPECT_EQ(png.at(kPlotLeft + 300, y_of(0.2)), tools::colour_at(0.0));
  EXPECT_EQ(png.at(kPlotLeft + 300, y_of(0.6)), tools::colour_at(1.0));
  // The level that is cut is not there.
  r = run_tool("recplot", {"cut.rec", "--name", "ICLD", "--level", "900", "-o", "none.png"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, warning + "recplot: cut.rec: no field with name \"ICLD\" level 900\n"
                             "recplot: cut.rec holds \"ICLD\": step 0; levels 100 500\n");
  EXPECT_FALSE(file_exists(dir.file("none.png")));
  write_file(dir.file("first.rec"), whole.substr(0, 100));
  r = run_tool("recplot", {"first.rec", "--name", "ICLD", "-o", "none.png"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "recplot: first.rec: damaged data record at byte offset 72 (GRID step 0 \"ICLD\" level 100)\n");
  EXPECT_FALSE(file_exists(dir.file("none.png")));
  write_file(dir.file("notes.txt"), "not a record file\n");
  r = run_tool("recplot", {"notes.txt", "--name", "ICLD", "-o", "none.png"}, dir.path());
  EXPECT_EQ(r.err, "recplot: notes.txt: not a packed record file: it holds text\n");
}

// --log: the colour of each positive value by its logarithm over the range
// of the positive values, 0 in white, and the ticks at 1, 2, 5 x 10^n.
TEST(RecplotLog, ColoursPositiveValuesByTheirLogarithm) {
  TempDir dir;
  // Points 0 ... 7 of every row: 0, 0.01, 0.1, 1, 10, 100, 1, 0.1.
  const std::vector<double> point = {0.0, 0.01, 0.1, 1.0, 10.0, 100.0, 1.0, 0.1};
  write_records(dir.file("itac.rec"), {{.step = 0, .name = "ITAC", .level = 500, .dim1 = 9, .dim2 = 4,
                                        .values = grid_values(9, 4, [&](std::int64_t, std::int64_t i) {
                                          return point[static_cast<std::size_t>(i)];
                                        })}});
  RunResult r = run_tool("recplot", {"itac.rec", "--name", "ITAC", "--log", "-o", "log.png"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Png png = decode(dir.file("log.png"));
  const int dy = title_rows(png, 640);
  // Point i at longitude 45 i, pixel column 128 i; 0.01 ... 100 is 4 decades.
  EXPECT_EQ(png.at(kMapLeft + 10, kMapTop + dy + 100), tools::kBackground);
  for (int i = 1; i < 8; ++i) {
    const double fraction = (std::log(point[static_cast<std::size_t>(i)]) - std::log(0.01)) / (std::log(100.0) - std::log(0.01));
    EXPECT_EQ(png.at(kMapLeft + 128 * i, kMapTop + dy + 100), tools::colour_at(fraction)) << point[static_cast<std::size_t>(i)];
  }
  tools::ColourRange range{0.01, 100.0, true, true};
  EXPECT_EQ(tools::colour_bar_ticks(range, 1024), (std::vector<double>{0.01, 0.1, 1.0, 10.0, 100.0}));
  // Ticks below the bar at 0.01 ... 100, a quarter of the bar apart.
  for (double v : {0.01, 0.1, 1.0, 10.0, 100.0}) {
    const double fraction = (std::log(v) - std::log(0.01)) / (std::log(100.0) - std::log(0.01));
    EXPECT_EQ(png.at(kMapLeft + std::min(static_cast<int>(std::floor(fraction * 1024)), 1023), 601 + dy), tools::kFrame) << v;
  }
  // The range from the largest down at most 4 decades; values below it take
  // the lowest colour.
  write_records(dir.file("tiny.rec"), {{.step = 0, .name = "ZTAC", .level = 500, .dim1 = 3, .dim2 = 2,
                                        .values = {1.0e-9, 50.0, 1.0e-9, 5.0, 0.0, 5.0}}});
  r = run_tool("recplot", {"tiny.rec", "--name", "ZTAC", "--log", "-o", "tiny.png"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Png tiny = decode(dir.file("tiny.png"));
  const int top = kMapTop + title_rows(tiny, 640);  // the long title of "ZTAC" wraps
  EXPECT_EQ(tiny.at(kMapLeft + 100, top + 500), tools::colour_at(0.0));  // 1e-9, below 50e-4
  EXPECT_EQ(tiny.at(kMapLeft + 700, top + 500), tools::colour_at(1.0));  // 50
  EXPECT_EQ(tiny.at(kMapLeft + 100, top + 10), tools::colour_at((std::log(5.0) - std::log(50.0e-4)) / std::log(1.0e4)));
  EXPECT_EQ(tiny.at(kMapLeft + 700, top + 10), tools::kBackground);  // 0
  // Nothing positive: refused.
  write_records(dir.file("zero.rec"), {{.step = 0, .name = "ITAC", .level = 500, .dim1 = 3, .dim2 = 2,
                                        .values = std::vector<double>(6, 0.0)}});
  r = run_tool("recplot", {"zero.rec", "--name", "ITAC", "--log", "-o", "zero.png"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "recplot: --log colours positive values, and the field has none (give --min and --max for an empty "
            "picture)\n");
}

// --pressure: the levels at their mean pressure a + b ps over the area mean
// of the surface pressure, on a log-pressure axis. The pressures are
// computed here from the eta coordinate's formula.
TEST(RecplotPressure, PutsTheLevelsAtTheirMeanPressure) {
  SectionSample s;
  // Surface pressure by row (south to north): 1000, 1010, 1020, 980 hPa at
  // steps 0 and 6 (+4 hPa at step 6).
  const std::vector<double> row_hpa = {1000.0, 1010.0, 1020.0, 980.0};
  std::vector<FieldSpec> lnsp;
  for (std::int64_t step : {0, 6}) {
    lnsp.push_back({.step = step, .name = "LNSP", .dim1 = 5, .dim2 = 4,
                    .values = grid_values(5, 4, [&](std::int64_t r, std::int64_t) {
                      return std::log(row_hpa[static_cast<std::size_t>(r)] + (step == 6 ? 4.0 : 0.0));
                    })});
  }
  const auto stored = write_records(s.dir.file("lnsp.rec"), lnsp);
  write_file(s.dir.file("cards"), "  NEPHRUN     2  ETA     500.0    1200.0    0\n*EOR\n");

  // The weights of 4 Gaussian rows, (18 -+ sqrt 30) / 36, and the mean.
  const double outer = (18.0 - std::sqrt(30.0)) / 36.0, inner = (18.0 + std::sqrt(30.0)) / 36.0;
  const std::vector<double> w = {outer, inner, inner, outer};
  auto mean_ps = [&](std::size_t field) {
    double sum = 0.0, weights = 0.0;
    for (std::size_t r = 0; r < 4; ++r) {
      double row = 0.0;
      for (std::size_t i = 0; i < 4; ++i) row += 100.0 * std::exp(stored[field][r * 5 + i]);
      sum += w[r] * (row / 4.0);
      weights += w[r];
    }
    return sum / weights;
  };
  // " ETA": b = x^2 with x = (eta - etoit) / (1 - etoit), a = (eta - b) 101320.
  auto pressures = [&](double ps) {
    std::vector<double> p;
    const double etoit = 500.0 / 101320.0;
    for (double eta : {0.1, 0.5, 0.9}) {
      const double x = (eta - etoit) / (1.0 - etoit), b = x * x;
      p.push_back((eta - b) * 101320.0 + b * ps);
    }
    return p;
  };

  // The tools' own mean and coefficients give the same values.
  tools::Field f;
  f.label = {0, 0, 0, 1, 5, 4, 1, 1};
  f.values = stored[0];
  EXPECT_NEAR(tools::mean_surface_pressure(f, tools::LatitudeGrid::Gaussian), mean_ps(0), 1e-9);
  const tools::LevelCoefficients coefficients =
      tools::level_coefficients(tools::resolve_coordinate("", "ETA", "500"), {0.1, 0.5, 0.9});
  const std::vector<double>& a = coefficients.level_a;
  const std::vector<double>& b = coefficients.level_b;
  const std::vector<double> p100 = pressures(101320.0);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(a[k] + b[k] * 101320.0, p100[k]) << k;

  struct Case {
    std::vector<std::string> args;
    double ps;
  };
  const std::vector<Case> cases = {
      {{"--cards", "cards"}, mean_ps(0)},
      {{"--coord", "ETA", "--lid", "500", "--step", "6"}, mean_ps(1)},
      {{"--cards", "cards", "--all-steps"}, (mean_ps(0) + mean_ps(1)) / 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::vector<std::string> args = {"icld.rec", "--name", "ICLD", "--section", "--pressure", "--lnsp", "lnsp.rec",
                                     "-o", "p.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tool("recplot", args, s.dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Png png = decode(s.dir.file("p.png"));
    // The title takes two lines: the plot is 20 pixels lower, at (64, 84).
    const int top_row = kPlotTop + 20;
    const std::vector<double> p = pressures(c.ps);
    std::vector<double> pos;
    for (double v : p) pos.push_back(std::log(v));
    const double top = pos[0] - (pos[1] - pos[0]) * 0.5, bottom = pos[2] + (pos[2] - pos[1]) * 0.5;
    auto row_of = [&](double position) { return static_cast<int>(std::floor((position - top) / (bottom - top) * 384)); };
    // The level ticks on the right, each at its level's pressure.
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(png.at(kPlotLeft + 768 + 2, top_row + row_of(pos[k])), tools::kFrame) << p[k];
      EXPECT_NE(png.at(kPlotLeft + 768 + 2, top_row + row_of(pos[k]) + 3), tools::kFrame) << p[k];
    }
    // Level 500 of the northern row between the edges halfway (in log p)
    // to its neighbours: 0.6 at step 0, 0.2 at step 6, their mean of both.
    const double middle = c.args.back() == "6" ? 0.2 : c.args.back() == "--all-steps" ? 0.4 : 0.6;
    const int edge_above = row_of((pos[0] + pos[1]) * 0.5), edge_below = row_of((pos[1] + pos[2]) * 0.5);
    EXPECT_EQ(png.at(section_x(70.0), top_row + edge_above + 2), tools::colour_at(middle));
    EXPECT_EQ(png.at(section_x(70.0), top_row + edge_below - 2), tools::colour_at(middle));
    EXPECT_EQ(png.at(section_x(70.0), top_row + edge_above - 2), tools::colour_at(0.0));
    // The 100 hPa mark on the left frame.
    EXPECT_EQ(png.at(kPlotLeft + 1, top_row + row_of(std::log(10000.0))), tools::kFrame);
  }

  struct Bad {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  write_file(s.dir.file("next"), "  NEXTPROG     1\n");
  const std::vector<Bad> bad = {
      {{"--lnsp", "lnsp.rec"}, 2, "recplot: --pressure needs the run's coordinate: --cards CARDS or --coord NAME\n"},
      {{"--cards", "cards"}, 2, "recplot: --pressure needs --lnsp LNSPFILE (the history's \"LNSP\" file)\n"},
      {{"--lnsp", "lnsp.rec", "--coord", "ETA"}, 1, "recplot: --coord ETA needs --lid PA (the lid pressure)\n"},
      {{"--lnsp", "lnsp.rec", "--coord", "ETB", "--lid", "1"}, 2,
       "recplot: the vertical coordinate is SIG, ET10, ETA, ET15 or ET16, not \"ETB\"\n"},
      {{"--lnsp", "lnsp.rec", "--cards", "next"}, 1,
       "recplot: next: first control card, columns 17-20: \"    \" is not a coordinate the program knows (\" SIG\", "
       "\"ET10\", \" ETA\", \"ET15\", \"ET16\") (the card is headed \"NEXTPROG\": after a run the program's cards are "
       "in Ftn_Unit_5)\n"},
      {{"--lnsp", "lnsp.rec", "--cards", "cards", "--step", "6", "--lnsp", "icld.rec"}, 1,
       "recplot: icld.rec: no field with name \"LNSP\" step 6\nrecplot: icld.rec holds \"ICLD\": steps 0 6; levels 100 "
       "500 900\n"},
  };
  for (const Bad& c : bad) {
    std::vector<std::string> args = {"icld.rec", "--name", "ICLD", "--section", "--pressure", "-o", "x.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tool("recplot", args, s.dir.path());
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_FALSE(file_exists(s.dir.file("x.png")));
  }
}

}  // namespace
}  // namespace nephrun::testing
