// The furniture around recplot's pictures: frames with latitude, longitude
// and level marks, the colour bar with its range and units, and the mapping
// from pixels to the grid's rows, points and levels.
//
// Marks are short ticks drawn inward from both opposite edges of a box, so
// that a box placed tight against the picture's margin keeps its labels in
// that margin; text is the raster's 5 x 7 font at scale 1 for marks and
// scale 2 for titles and the colour bar's numbers.
#pragma once

#include <string>
#include <vector>

#include "common/numeric.h"
#include "recplot/image.h"

namespace nephrun::tools {

inline constexpr Rgb kBackground{255, 255, 255};
inline constexpr Rgb kInk{0, 0, 0};
inline constexpr Rgb kFrame{96, 96, 96};
inline constexpr Rgb kMissing{160, 160, 160};
inline constexpr int kTitleScale = 2;
inline constexpr int kMarkScale = 1;

// A rectangle of pixels: left, top, width, height.
struct Box {
  int x, y, w, h;
};

// One mark: its pixel offset along the edge (from the top or the left of
// the box) and its label.
struct Mark {
  int at;
  std::string label;
};

// "60N", "EQ", "30S"; "0", "30E", "180", "150W" (east of 180 as west).
std::string latitude_label(int degrees);
std::string longitude_label(int degrees);

// Marks every 30 degrees of latitude from 60S to 60N over `pixels` pixels
// that run from `first` to `last` degrees (90 to -90 down a map, -90 to 90
// across a cross-section).
std::vector<Mark> latitude_marks(int pixels, real first, real last);
// Marks every 30 degrees from 0 to 360 east over `pixels` pixels.
std::vector<Mark> longitude_marks(int pixels);

// A one-pixel frame just outside the box.
void draw_frame(Image& image, const Box& box);
// Ticks inward from the left and right edges at rows `at`, labels to the
// left of the box, right-aligned and centred on their tick.
void vertical_marks(Image& image, const Box& box, const std::vector<Mark>& marks);
// Ticks inward from the top and bottom edges at columns `at`, labels centred
// below the box.
void horizontal_marks(Image& image, const Box& box, const std::vector<Mark>& marks);
// The top of the labels horizontal_marks puts below a box.
int below_marks(const Box& box);

// The colour bar over `bar`, the lowest value at the left; its range below
// it (lowest, middle, highest; "no finite values" without a range) and under
// that the caption (the units). Returns the bottom of what it drew.
int draw_colour_bar(Image& image, const Box& bar, real lo, real hi, bool have_range, const std::string& caption);

// For each of `pixels` pixels whose centres run evenly from `first` to
// `last`, the index of the nearest of `centres` (the first of equals).
std::vector<integer> nearest_of_pixels(const std::vector<real>& centres, int pixels, real first, real last);

}  // namespace nephrun::tools
