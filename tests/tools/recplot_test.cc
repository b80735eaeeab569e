// recplot: the PNG decoded with libpng, and the colour map it paints with.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>

#include "recplot/colormap.h"
#include "recplot/frame.h"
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
  EXPECT_EQ(png.height, 640);
  // Longitude 135 (point 3, value 3/7) at pixel column 384; the western half
  // of the first cell and the eastern half of the last one are point 0.
  EXPECT_EQ(png.at(kMapLeft + 384, kMapTop + 256), tools::colour_at(3.0 / 7.0));
  EXPECT_EQ(png.at(kMapLeft + 5, kMapTop + 100), tools::colour_at(0.0));
  EXPECT_EQ(png.at(kMapLeft + 1020, kMapTop + 400), tools::colour_at(0.0));
  EXPECT_EQ(png.at(kMapLeft + 900, kMapTop + 10), tools::colour_at(1.0));  // point 7 at 315 degrees
  // The colour bar runs from the bottom to the top of the range.
  EXPECT_EQ(png.at(kMapLeft, kMapTop + 512 + 30), tools::colour_at(0.0));
  EXPECT_EQ(png.at(kMapLeft + 1023, kMapTop + 512 + 30), tools::colour_at(1.0));
  // The land edges (between points 3 and 4, and 7 and 0) are only drawn with
  // the ground cover.
  EXPECT_NE(png.at(kMapLeft + 447, kMapTop + 100), (Rgb{0, 0, 0}));

  r = run_tool("recplot", {"f.rec", "--name", "CLDS", "--step", "6", "--level", "1", "--gc", "gc.rec", "-o", "land.png"},
               s.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Png land = decode(s.dir.file("land.png"));
  EXPECT_EQ(land.at(kMapLeft + 447, kMapTop + 100), (Rgb{0, 0, 0}));
  EXPECT_EQ(land.at(kMapLeft + 959, kMapTop + 300), (Rgb{0, 0, 0}));
  EXPECT_EQ(land.at(kMapLeft + 384, kMapTop + 256), tools::colour_at(3.0 / 7.0));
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
  EXPECT_EQ(png.height, 640);
  auto row_of = [](double lat) { return kMapTop + static_cast<int>((90.0 - lat) / 180.0 * 512); };
  const std::vector<std::pair<double, double>> cases = {{80.0, 1.0}, {45.0, 1.0}, {35.0, 0.0}, {0.0, 0.0}, {-70.0, 0.0}};
  for (const auto& [lat, value] : cases) {
    for (int x : {100, 500, 900}) EXPECT_EQ(png.at(kMapLeft + x, row_of(lat)), tools::colour_at(value)) << lat << " " << x;
  }
  // The marks: inward ticks on the frame every 30 degrees (the equator at
  // map row 256, 90E at column 256) with their labels in the margins.
  EXPECT_EQ(png.at(kMapLeft, kMapTop + 256), tools::kFrame);
  EXPECT_EQ(png.at(kMapLeft + 1023, kMapTop + 256), tools::kFrame);
  EXPECT_EQ(png.at(kMapLeft + 256, kMapTop + 511), tools::kFrame);
  EXPECT_EQ(png.at(kMapLeft + 10, kMapTop + 256), tools::colour_at(0.0));
  auto ink_in = [&](int x0, int y0, int w, int h) {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) n += png.at(x, y) == tools::kInk;
    return n;
  };
  EXPECT_GT(ink_in(0, kMapTop + 252, kMapLeft - 1, 9), 0);     // "EQ"
  EXPECT_EQ(ink_in(0, kMapTop + 200, kMapLeft - 1, 20), 0);    // nothing between the marks
  EXPECT_GT(ink_in(kMapLeft + 240, kMapTop + 513, 32, 10), 0);  // "90E"
  // The colour bar's caption names the units, below the range.
  EXPECT_GT(ink_in(kMapLeft + 400, 624, 224, 9), 0);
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
constexpr int kPlotLeft = 64, kPlotTop = 64;
int section_x(double lat) { return kPlotLeft + static_cast<int>((lat + 90.0) / 180.0 * 768); }
int section_y(double value) { return kPlotTop + static_cast<int>(value / 1.1 * 384); }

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
    EXPECT_EQ(png.height, 556);
    SCOPED_TRACE(c.north_middle);
    // The northern row (59.44N) reaches down to 39.66N, level 500 spans 0.3
    // ... 0.7 of the coordinate.
    EXPECT_EQ(png.at(section_x(70.0), section_y(0.5)), tools::colour_at(c.north_middle));
    EXPECT_EQ(png.at(section_x(45.0), section_y(0.35)), tools::colour_at(c.north_middle));
    EXPECT_EQ(png.at(section_x(35.0), section_y(0.5)), tools::colour_at(0.0));
    EXPECT_EQ(png.at(section_x(70.0), section_y(0.25)), tools::colour_at(0.0));  // level 100
    EXPECT_EQ(png.at(section_x(70.0), section_y(0.75)), tools::colour_at(0.0));  // level 900
    EXPECT_EQ(png.at(section_x(-70.0), section_y(0.9)), tools::colour_at(1.0));
    EXPECT_EQ(png.at(section_x(-70.0), section_y(1.05)), tools::colour_at(1.0));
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

}  // namespace
}  // namespace nephrun::testing
