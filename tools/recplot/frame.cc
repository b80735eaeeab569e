/*
 * Draws the parts of a plot around its data into an Image and works out where they go. Degrees or
 * values become fractions, the fractions become pixel offsets, and ticks, labels and colours are
 * placed from those. Range-based colours need the whole range first: include takes in the values,
 * then colour_of and draw_colour_bar read it. The bar's ticks are chosen by laying out their
 * labels on trial, and titles and captions share one wrapping routine.
 */
#include "recplot/frame.h"

#include <cmath>

#include "common/recfile.h"
#include "recplot/colormap.h"
#include "recplot/ticks.h"

namespace nephrun::tools {

namespace {

constexpr int kTick = 4;      // tick length in pixels
constexpr int kLabelGap = 3;  // from a box's edge to its mark labels, the frame included

// The pixel of an offset `fraction` of the way along `pixels` pixels.
int pixel_at(real fraction, int pixels) {
  // A fraction of 1 would land one past the end, so it is held to the last pixel: longitude 360
  // over 720 pixels gives 720, then 719. The lower end is not held, so callers must pass fractions
  // of 0 or more.
  return min_of(static_cast<int>(std::floor(fraction * pixels)), pixels - 1);
}

}  // namespace

std::string latitude_label(int degrees) {
  if (degrees == 0) return "EQ";
  return std::to_string(degrees < 0 ? -degrees : degrees) + (degrees < 0 ? "S" : "N");
}

std::string longitude_label(int degrees) {
  // The remainder makes 360 read "0" like the start of the axis; 210 becomes "150W".
  degrees %= 360;
  if (degrees == 0) return "0";
  if (degrees == 180) return "180";
  return degrees < 180 ? std::to_string(degrees) + "E" : std::to_string(360 - degrees) + "W";
}

std::vector<Mark> latitude_marks(int pixels, real first, real last) {
  std::vector<Mark> marks;
  for (int lat = -60; lat <= 60; lat += 30) {
    // Both differences change sign together, so the same formula serves an axis running north to
    // south or south to north. From 90 to -90 over 180 pixels, the equator gives -90 / -180 = 0.5,
    // pixel 90. The two ends must differ and take in 60S to 60N.
    marks.push_back({pixel_at((lat - first) / (last - first), pixels), latitude_label(lat)});
  }
  return marks;
}

std::vector<Mark> longitude_marks(int pixels) {
  std::vector<Mark> marks;
  for (int lon = 0; lon <= 360; lon += 30) marks.push_back({pixel_at(lon / 360.0, pixels), longitude_label(lon)});
  return marks;
}

void draw_frame(Image& image, const Box& b) {
  // Starting one pixel out and running two longer closes the corners while leaving the box's own
  // pixels untouched.
  image.fill(b.x - 1, b.y - 1, b.w + 2, 1, kFrame);
  image.fill(b.x - 1, b.y + b.h, b.w + 2, 1, kFrame);
  image.fill(b.x - 1, b.y - 1, 1, b.h + 2, kFrame);
  image.fill(b.x + b.w, b.y - 1, 1, b.h + 2, kFrame);
}

void vertical_marks(Image& image, const Box& b, const std::vector<Mark>& marks) {
  const int half = text_height(kMarkScale) / 2;
  for (const Mark& m : marks) {
    image.fill(b.x, b.y + m.at, kTick, 1, kFrame);
    image.fill(b.x + b.w - kTick, b.y + m.at, kTick, 1, kFrame);
    const int width = text_width(m.label, kMarkScale);
    image.text(b.x - kLabelGap + 1 - width, b.y + m.at - half, m.label, kMarkScale, kInk);
  }
}

void horizontal_marks(Image& image, const Box& b, const std::vector<Mark>& marks) {
  for (const Mark& m : marks) {
    image.fill(b.x + m.at, b.y, 1, kTick, kFrame);
    image.fill(b.x + m.at, b.y + b.h - kTick, 1, kTick, kFrame);
    const int width = text_width(m.label, kMarkScale);
    image.text(b.x + m.at - width / 2, below_marks(b), m.label, kMarkScale, kInk);
  }
}

int below_marks(const Box& b) { return b.y + b.h + 1 + kLabelGap; }

real ColourRange::fraction(real v) const {
  // Written as a negated comparison so that a NaN end also takes this branch; a field of one
  // constant value gets the middle colour instead of a division by zero.
  if (!(hi > lo)) return 0.5;
  if (!log) return (v - lo) / (hi - lo);
  // Tested before any logarithm is taken, so zero and negative values never reach std::log as long
  // as lo is above 0. With lo 1 and hi 100, a value of 10 gives 0.5.
  if (v <= lo) return 0.0;
  if (v >= hi) return 1.0;
  return (std::log(v) - std::log(lo)) / (std::log(hi) - std::log(lo));
}

Rgb colour_of(const ColourRange& range, real v) {
  if (!std::isfinite(v)) return kMissing;
  // Must come before fraction, which would give these values 0 and so the colour of the lowest
  // positive value.
  if (range.log && v <= 0.0) return kBackground;
  return colour_at(range.fraction(v));
}

void ColourRange::include(real v) {
  if (!std::isfinite(v)) return;
  // The first finite value replaces both ends; otherwise the initial zeros would stay in the range
  // of a field that runs from 5 to 9.
  lo = any ? min_of(lo, v) : v;
  hi = any ? max_of(hi, v) : v;
  any = true;
}

namespace {

constexpr int kTickLabelGap = 12;  // least blank between two tick labels

// One notation for a bar's labels and the ends of its range.
Notation bar_notation(const ColourRange& range, std::vector<real> ticks) {
  // The ticks are a copy, so adding the ends here changes the notation but not the caller's list.
  ticks.push_back(range.lo);
  ticks.push_back(range.hi);
  return notation_for(ticks);
}

int tick_pixel(const ColourRange& range, real v, int width) {
  // On a linear scale fraction is not limited to 0 ... 1, so both ends are held here.
  return max_of(0, min_of(static_cast<int>(std::floor(range.fraction(v) * width)), width - 1));
}

// Whether the labels of `ticks`, centred on their ticks, leave room between
// them and stay within the bar's width.
bool labels_fit(const ColourRange& range, const std::vector<real>& ticks, int width) {
  const std::vector<std::string> labels = colour_bar_labels(range, ticks);
  // Starts one gap left of the bar, so that a first label at pixel 0 passes the test below.
  int right_of_last = -kTickLabelGap;
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    const int w = text_width(labels[k], kTitleScale);
    // The same placement as in draw_colour_bar; the two must change together, or labels judged to
    // fit could overlap when drawn.
    const int left = max_of(0, min_of(tick_pixel(range, ticks[k], width) - w / 2, width - w));
    if (left < right_of_last + kTickLabelGap) return false;
    right_of_last = left + w;
  }
  return true;
}

}  // namespace

namespace {

// Greedy wrapping at blanks into lines of at most `width` pixels at
// `scale`; a word wider than a line is broken between its characters.
std::vector<std::string> wrap(const std::string& text, int width, int scale) {
  std::vector<std::string> lines;
  std::string line;
  auto fits = [&](const std::string& s) { return text_width(s, scale) <= width; };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    // Steps over one blank only. A second blank in a row yields an empty word, which keeps double
    // blanks inside a line.
    at = end + 1;
    const std::string joined = line.empty() ? word : line + " " + word;
    if (fits(joined)) {
      line = joined;
      continue;
    }
    if (!line.empty()) lines.push_back(line);
    line.clear();
    while (!fits(word)) {
      // At least one character is taken on each pass, even if it is wider than the line, so the
      // word keeps shrinking.
      std::size_t n = 1;
      while (n + 1 <= word.size() && fits(word.substr(0, n + 1))) ++n;
      lines.push_back(word.substr(0, n));
      word = word.substr(n);
    }
    line = word;
  }
  // Empty text still gives one empty line, so callers can count on having a line.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<real> colour_bar_ticks(const ColourRange& range, int width) {
  if (!range.any) return {};
  // Goes from dense to sparse, so the first set that fits is returned. Labels are rebuilt for each
  // try because the notation depends on the ticks.
  for (int most = 10; most > 1; --most) {
    const std::vector<real> ticks =
        range.log ? log_ticks(range.lo, range.hi, most) : round_ticks(range.lo, range.hi, most);
    if (labels_fit(range, ticks, width)) return ticks;
  }
  // Not even two labels fit: the lowest value alone.
  return {range.log ? range.lo : round_ticks(range.lo, range.hi, 1).front()};
}

std::vector<std::string> colour_bar_labels(const ColourRange& range, const std::vector<real>& ticks) {
  const Notation notation = bar_notation(range, ticks);
  std::vector<std::string> labels;
  for (real v : ticks) labels.push_back(tick_label(v, notation));
  return labels;
}

std::string colour_bar_caption(const std::string& caption, const ColourRange& range, const std::vector<real>& ticks) {
  const Notation notation = bar_notation(range, ticks);
  return caption + (range.log ? "; logarithmic scale, white for 0 and below" : "") + "; colours from " +
         value_text(range.lo, notation) + " to " + value_text(range.hi, notation);
}

int draw_colour_bar(Image& image, const Box& bar, const ColourRange& range, const std::string& caption) {
  for (int x = 0; x < bar.w; ++x) {
    // Colours are sampled at pixel centres and run evenly along the bar on either scale; only the
    // tick positions show whether the scale is logarithmic.
    image.fill(bar.x + x, bar.y, 1, bar.h, colour_at((x + 0.5) / bar.w));
  }
  draw_frame(image, bar);
  const int labels = bar.y + bar.h + 8;
  std::string full_caption = caption;
  if (range.any) {
    const std::vector<real> ticks = colour_bar_ticks(range, bar.w);
    const std::vector<std::string> tick_labels = colour_bar_labels(range, ticks);
    for (std::size_t k = 0; k < ticks.size(); ++k) {
      const int at = tick_pixel(range, ticks[k], bar.w);
      image.fill(bar.x + at, bar.y + bar.h + 1, 1, 5, kFrame);
      const std::string& label = tick_labels[k];
      const int w = text_width(label, kTitleScale);
      image.text(bar.x + max_of(0, min_of(at - w / 2, bar.w - w)), labels, label, kTitleScale, kInk);
    }
    full_caption = colour_bar_caption(caption, range, ticks);
  } else {
    image.text(bar.x, labels, "no finite values", kTitleScale, kInk);
  }
  const int caption_top = labels + text_height(kTitleScale) + 5;
  int y = caption_top;
  for (const std::string& line : wrap(full_caption, bar.w, kMarkScale)) {
    image.text(bar.x + (bar.w - text_width(line, kMarkScale)) / 2, y, line, kMarkScale, kInk);
    y += text_height(kMarkScale) + 3;
  }
  // Takes off the spacing added after the last caption line.
  return y - 3;
}

Image taller(const Image& image, int height) {
  if (height <= image.height()) return image;
  Image out(image.width(), height, kBackground);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) out.set(x, y, image.get(x, y));
  return out;
}

int TitleLayout::height() const {
  const int n = static_cast<int>(lines.size());
  return n == 0 ? 0 : n * text_height(scale) + (n - 1) * 3 * scale;
}


TitleLayout fit_title(const std::string& title, int width) {
  TitleLayout t;
  t.scale = kTitleScale;
  t.lines = wrap(title, width, kTitleScale);
  // Up to two lines keep the larger scale; the smaller one may use as many lines as it needs.
  if (t.lines.size() <= 2) return t;
  t.scale = kMarkScale;
  t.lines = wrap(title, width, kMarkScale);
  return t;
}

Image with_title(const Image& body, const std::string& title, int left, int top, int title_bottom) {
  const TitleLayout t = fit_title(title, body.width() - 2 * left);
  // The body already has room for one line at the title scale, so only the excess is added.
  const int extra = max_of(0, t.height() - text_height(kTitleScale));
  Image image(body.width(), body.height() + extra, kBackground);
  for (int y = 0; y < body.height(); ++y) {
    // With title_bottom 30 and extra 20, row 29 stays and row 30 moves to 50; the rows between
    // remain background for the title.
    const int to = y < title_bottom ? y : y + extra;
    for (int x = 0; x < body.width(); ++x) image.set(x, to, body.get(x, y));
  }
  int y = top;
  for (const std::string& line : t.lines) {
    image.text(left, y, line, t.scale, kInk);
    y += text_height(t.scale) + 3 * t.scale;
  }
  return image;
}

std::vector<integer> nearest_of_pixels(const std::vector<real>& centres, int pixels, real first, real last) {
  std::vector<integer> nearest(static_cast<std::size_t>(pixels));
  for (int p = 0; p < pixels; ++p) {
    // The coordinate at the pixel's centre: 4 pixels from 90 to -90 give 67.5, 22.5, -22.5 and
    // -67.5.
    const real want = first + (p + 0.5) * (last - first) / pixels;
    integer best = 0;
    for (integer k = 1; k < static_cast<integer>(centres.size()); ++k) {
      // The strict comparison keeps the lower index on a tie. Every centre is tried, so they need
      // not be sorted; with no centres each entry is 0, which is then not a valid index.
      if (std::fabs(centres[static_cast<std::size_t>(k)] - want) < std::fabs(centres[static_cast<std::size_t>(best)] - want))
        best = k;
    }
    nearest[static_cast<std::size_t>(p)] = best;
  }
  return nearest;
}

}  // namespace nephrun::tools
