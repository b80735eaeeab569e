// recplot: the PNG decoded with libpng, and the colour map it paints with.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>

#include "recplot/colormap.h"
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
  EXPECT_EQ(r.err, "recplot: f.rec: no field with name \"ICLD\"\n");
  EXPECT_FALSE(file_exists(s.dir.file("map.png")));
  r = run_tool("recplot", {"f.rec", "--name", "CLDS", "--gc", "f.rec", "-o", "map.png"}, s.dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "recplot: f.rec: no \"  GC\" field\n");
  r = run_tool("recplot", {"f.rec", "-o", "map.png"}, s.dir.path());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("recplot: no field named (--name NAME)\n", 0), 0u) << r.err;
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
