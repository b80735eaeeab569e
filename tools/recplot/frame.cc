#include "recplot/frame.h"

#include <cmath>

#include "common/recfile.h"
#include "recplot/colormap.h"

namespace nephrun::tools {

namespace {

constexpr int kTick = 4;      // tick length in pixels
constexpr int kLabelGap = 3;  // from a box's edge to its mark labels, the frame included

// The pixel of an offset `fraction` of the way along `pixels` pixels.
int pixel_at(real fraction, int pixels) {
  return min_of(static_cast<int>(std::floor(fraction * pixels)), pixels - 1);
}

}  // namespace

std::string latitude_label(int degrees) {
  if (degrees == 0) return "EQ";
  return std::to_string(degrees < 0 ? -degrees : degrees) + (degrees < 0 ? "S" : "N");
}

std::string longitude_label(int degrees) {
  degrees %= 360;
  if (degrees == 0) return "0";
  if (degrees == 180) return "180";
  return degrees < 180 ? std::to_string(degrees) + "E" : std::to_string(360 - degrees) + "W";
}

std::vector<Mark> latitude_marks(int pixels, real first, real last) {
  std::vector<Mark> marks;
  for (int lat = -60; lat <= 60; lat += 30) {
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

int draw_colour_bar(Image& image, const Box& bar, real lo, real hi, bool have_range, const std::string& caption) {
  for (int x = 0; x < bar.w; ++x) {
    image.fill(bar.x + x, bar.y, 1, bar.h, colour_at((x + 0.5) / bar.w));
  }
  draw_frame(image, bar);
  const int labels = bar.y + bar.h + 8;
  if (have_range) {
    const std::string low = short_number(lo), high = short_number(hi), mid = short_number(lo + (hi - lo) * 0.5);
    image.text(bar.x, labels, low, kTitleScale, kInk);
    if (hi > lo) {
      image.text(bar.x + bar.w - text_width(high, kTitleScale), labels, high, kTitleScale, kInk);
      image.text(bar.x + (bar.w - text_width(mid, kTitleScale)) / 2, labels, mid, kTitleScale, kInk);
    }
  } else {
    image.text(bar.x, labels, "no finite values", kTitleScale, kInk);
  }
  const int caption_top = labels + text_height(kTitleScale) + 5;
  image.text(bar.x + (bar.w - text_width(caption, kMarkScale)) / 2, caption_top, caption, kMarkScale, kInk);
  return caption_top + text_height(kMarkScale);
}

std::vector<integer> nearest_of_pixels(const std::vector<real>& centres, int pixels, real first, real last) {
  std::vector<integer> nearest(static_cast<std::size_t>(pixels));
  for (int p = 0; p < pixels; ++p) {
    const real want = first + (p + 0.5) * (last - first) / pixels;
    integer best = 0;
    for (integer k = 1; k < static_cast<integer>(centres.size()); ++k) {
      if (std::fabs(centres[static_cast<std::size_t>(k)] - want) < std::fabs(centres[static_cast<std::size_t>(best)] - want))
        best = k;
    }
    nearest[static_cast<std::size_t>(p)] = best;
  }
  return nearest;
}

}  // namespace nephrun::tools
