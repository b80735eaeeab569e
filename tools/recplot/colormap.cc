/*
 * Builds a table of sRGB colours once and answers lookups from it. A path in CIELAB is sampled
 * finely, its running colour distance is summed, and the path is evaluated again at the parameters
 * that cut this distance into equal parts; those points pass through linear RGB into bytes. The
 * reverse conversion, from bytes to Lab, uses the same white point, so the two directions agree up
 * to rounding.
 */
#include "recplot/colormap.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "common/numeric.h"

namespace nephrun::tools {

namespace {

// D65 white point.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

struct Linear {
  double r, g, b;
};

Linear lab_to_linear(const Lab& c) {
  auto finv = [](double t) {
    constexpr double d = 6.0 / 29.0;
    return t > d ? t * t * t : 3.0 * d * d * (t - 4.0 / 29.0);
  };
  const double fy = (c.l + 16.0) / 116.0;
  const double x = kXn * finv(fy + c.a / 500.0);
  const double y = kYn * finv(fy);
  const double z = kZn * finv(fy - c.b / 200.0);
  return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z, -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
          0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

// The tolerance keeps rounding in the matrix products from rejecting a colour that lies on the
// gamut's boundary.
bool in_gamut(const Linear& c) {
  constexpr double e = 1e-9;
  return c.r >= -e && c.r <= 1 + e && c.g >= -e && c.g <= 1 + e && c.b >= -e && c.b <= 1 + e;
}

std::uint8_t to_byte(double linear) {
  // Clamping first keeps the scaled result within 0 to 255, so the cast cannot wrap a value that
  // in_gamut let through slightly outside.
  linear = min_of(max_of(linear, 0.0), 1.0);
  const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::lround(v * 255.0));
}

// The designed path at s in [0, 1], its chroma reduced into the gamut.
Lab path(double s) {
  const double l = 20.0 + 70.0 * s;
  const double hue = (305.0 - 207.0 * s) * std::numbers::pi / 180.0;
  // The parabola gives 48 at s = 0, about 31 at its lowest near s = 0.35, and 88 at s = 1.
  double chroma = 48.0 - 96.0 * s + 136.0 * s * s;
  auto at = [&](double c) { return Lab{l, c * std::cos(hue), c * std::sin(hue)}; };
  if (!in_gamut(lab_to_linear(at(chroma)))) {
    // Bisection: lo always fits the gamut (chroma 0 is a grey) and hi never does. Taking lo at the
    // end keeps the result on the fitting side.
    double lo = 0.0, hi = chroma;
    for (int i = 0; i < 50; ++i) {
      const double mid = 0.5 * (lo + hi);
      (in_gamut(lab_to_linear(at(mid))) ? lo : hi) = mid;
    }
    chroma = lo;
  }
  return at(chroma);
}

double distance(const Lab& p, const Lab& q) {
  const double dl = p.l - q.l, da = p.a - q.a, db = p.b - q.b;
  return std::sqrt(dl * dl + da * da + db * db);
}

std::vector<Rgb> build_table() {
  // Arc length along the path, then the table at equal steps of it. Each
  // entry is a point of the path itself (found by its parameter), so it lies
  // in the gamut and the lightness keeps rising.
  constexpr int samples = 4096;
  std::vector<Lab> points(samples + 1);
  std::vector<double> length(samples + 1, 0.0);
  for (int i = 0; i <= samples; ++i) {
    points[i] = path(static_cast<double>(i) / samples);
    if (i > 0) length[i] = length[i - 1] + distance(points[i - 1], points[i]);
  }
  std::vector<Rgb> table(kColourSteps);
  // j carries over from one entry to the next because want only grows, so one pass over the
  // samples serves the whole table. It stops at samples - 1 so that j + 1 stays a valid index.
  int j = 0;
  for (int k = 0; k < kColourSteps; ++k) {
    const double want = length[samples] * k / (kColourSteps - 1);
    while (j < samples - 1 && length[j + 1] < want) ++j;
    const double span = length[j + 1] - length[j];
    // The parameter is interpolated, not the colour: j = 100 with f = 0.25 evaluates path(100.25 /
    // 4096). A segment of no length gives f = 0 instead of a division by zero.
    const double f = span > 0 ? min_of(max_of((want - length[j]) / span, 0.0), 1.0) : 0.0;
    const Linear lin = lab_to_linear(path((j + f) / samples));
    table[k] = {to_byte(lin.r), to_byte(lin.g), to_byte(lin.b)};
  }
  return table;
}

}  // namespace

Rgb colour_at(double t) {
  static const std::vector<Rgb> table = build_table();
  if (!(t > 0.0)) t = 0.0;  // NaN too
  if (t > 1.0) t = 1.0;
  // Rounds to the nearest entry: t = 0.5 gives 127.5, hence entry 128.
  return table[static_cast<std::size_t>(std::lround(t * (kColourSteps - 1)))];
}

Lab lab_of(Rgb c) {
  auto linear = [](std::uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  const double r = linear(c.r), g = linear(c.g), b = linear(c.b);
  const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  auto f = [](double t) {
    constexpr double d = 6.0 / 29.0;
    return t > d * d * d ? std::cbrt(t) : t / (3.0 * d * d) + 4.0 / 29.0;
  };
  const double fx = f(x / kXn), fy = f(y / kYn), fz = f(z / kZn);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

}  // namespace nephrun::tools
