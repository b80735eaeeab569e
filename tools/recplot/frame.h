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

// The value range the colours span, on a linear or a logarithmic scale.
struct ColourRange {
  real lo = 0.0, hi = 0.0;
  bool any = false;  // some value was finite, or the range was given
  bool log = false;  // colours by the logarithm of the value (0 < lo)
  // Where v falls in the range, 0 ... 1 (0.5 for an empty range); on a
  // logarithmic scale values at or below lo (zero and negative ones too) take
  // 0, those at or above hi take 1.
  real fraction(real v) const;
  void include(real v);  // widens the range by a finite value
};

// The colour of a value: grey when it is not finite; on a logarithmic scale
// white for 0 and below (no colour stands for them); else the colour map's at
// the value's fraction of the range.
Rgb colour_of(const ColourRange& range, real v);

// The colour bar over `bar`, the lowest value at the left; ticks below it at
// round values of the range (ticks.h), labelled ("no finite values" without
// a range), and under them the caption (the field and its units) with the
// range's ends, wrapped to the bar's width at the mark scale. Returns the
// bottom of what it drew, which may lie below the image (see taller).
int draw_colour_bar(Image& image, const Box& bar, const ColourRange& range, const std::string& caption);
// The labels of a bar's ticks and the caption under them (`caption`, the
// scale and the range's ends), all in one notation (ticks.h): the
// exponent's when a tick or an end needs it. "cloud cover (1); colours from
// 0 to 0.999".
std::vector<std::string> colour_bar_labels(const ColourRange& range, const std::vector<real>& ticks);
std::string colour_bar_caption(const std::string& caption, const ColourRange& range, const std::vector<real>& ticks);

// The tick values draw_colour_bar marks on a bar `width` pixels wide: as
// many round values as leave room between their labels.
std::vector<real> colour_bar_ticks(const ColourRange& range, int width);

// A title laid out to fit `width` pixels: on one line at the title scale
// when it fits, else wrapped at blanks over two lines at that scale, else
// wrapped at the mark scale; a word longer than a line is broken between its
// characters. No character is ever dropped.
struct TitleLayout {
  std::vector<std::string> lines;
  int scale = kTitleScale;
  int height() const;  // of all its lines with their spacing
};
TitleLayout fit_title(const std::string& title, int width);

// A picture whose rows below `title_bottom` are its body, given a title that
// may need more room than one line at the title scale: the body moves down
// by the extra height and the title is drawn at (left, top).
Image with_title(const Image& body, const std::string& title, int left, int top, int title_bottom);
// The image with blank rows added at its bottom up to `height` (the image
// itself when it is that tall already).
Image taller(const Image& image, int height);

// For each of `pixels` pixels whose centres run evenly from `first` to
// `last`, the index of the nearest of `centres` (the first of equals).
std::vector<integer> nearest_of_pixels(const std::vector<real>& centres, int pixels, real first, real last);

}  // namespace nephrun::tools
