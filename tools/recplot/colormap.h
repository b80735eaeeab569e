// A perceptually uniform colour map, computed rather than tabulated.
//
// The map follows a path in CIELAB from a dark blue-violet through teal and
// green to a light yellow: lightness rises steadily, the hue turns from 305 to
// 98 degrees and the chroma dips in the middle; where the path leaves the sRGB
// gamut its chroma is reduced until it fits. The path is then resampled at
// equal steps of colour difference (CIELAB distance), so that equal steps in
// value look like equal steps in colour, and the lightness rises strictly from
// end to end (the map reads the same in grey).
#pragma once

#include <array>

#include "recplot/image.h"

namespace nephrun::tools {

inline constexpr int kColourSteps = 256;

struct Lab {
  double l, a, b;
};

// The colour of t in [0, 1] (clamped): entry round(t * 255) of the table.
Rgb colour_at(double t);
// The table's colours as CIELAB (from their 8-bit sRGB values).
Lab lab_of(Rgb c);

}  // namespace nephrun::tools
