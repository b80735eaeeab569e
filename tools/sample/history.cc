/*
 * Synthesises a reproducible model history and writes it as unit files plus control cards. Fixed
 * geography comes first; then each step derives surface pressure and temperature from a travelling
 * wave and noise, and the level temperatures and humidities from those. The codes of level_codes()
 * serve both as the vertical coordinate in the formulas and as the labels of the level records.
 * One seeded generator feeds all the noise, so the output depends on the order of its draws.
 */
#include "sample/history.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/numeric.h"
#include "history/cards.h"
#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "physics/constants.h"
#include "recio/recio.h"

namespace nephrun::sample {

namespace {

constexpr double kPi = 3.14159265358979323846;

// splitmix64: a small, portable, seeded generator.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The unsigned addition wraps modulo 2^64, which the generator relies on.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, which a double holds exactly, and scales by 2^-53: the result lies in 0
  // ... 1 with 1 itself never reached.
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  std::uint64_t state_;
};

// Saturation specific humidity with the water/ice blend of the model.
double saturation_humidity(double t, double p_hpa) {
  // f is the share of water: 1 from htcp.t1s upwards, falling smoothly towards 0.0059 in the cold.
  // Both branches meet at htcp.t1s, since 0.0059 + 0.9941 is 1.
  const double f = t >= htcp.t1s ? 1.0 : 0.0059 + 0.9941 * std::exp(-0.003102 * (htcp.t1s - t) * (htcp.t1s - t));
  const double e = f * std::exp(eps.a - eps.b / t) + (1.0 - f) * std::exp(epsice.aice - epsice.bice / t);
  return eps.eps1 * e / (p_hpa - eps.eps2 * e);
}

// The stratosphere is dry: the cold tropopause leaves a few parts per
// million by volume of water vapour above it. The cap on specific humidity
// is kStratosphericHumidity at and above kTropopauseHpa and rises steeply
// below (as the eighth power of pressure, 2.6e-4 kg/kg at 200 hPa), so that
// it binds only near and above the tropopause.
constexpr double kStratosphericHumidity = 2.5e-6;  // kg/kg, about 4 ppmv
constexpr double kTropopauseHpa = 100.0;

double humidity_cap(double p_hpa) {
  if (p_hpa <= kTropopauseHpa) return kStratosphericHumidity;
  const double x = p_hpa / kTropopauseHpa, x2 = x * x, x4 = x2 * x2;
  return kStratosphericHumidity * (x4 * x4);
}

// A negative `density` means the one in the options. `values` reaches putfld2 through a non-const
// pointer, so callers should pass a copy of anything they still need.
void write_field(std::int64_t unit, std::vector<double>& values, std::int64_t step, std::int64_t level,
                 const HistoryOptions& o, int density = -1) {
  std::vector<std::int64_t> buf(8 + values.size() + 16, 0);
  buf[kLabelKind] = nc4to8("GRID");
  buf[kLabelStep] = step;
  buf[kLabelName] = history::field_word(unit);
  buf[kLabelLevel] = level;
  buf[kLabelDim1] = o.ilg;
  buf[kLabelDim2] = o.ilat;
  buf[kLabelShape] = 1;
  buf[kLabelPack] = density >= 0 ? density : o.density;
  putfld2(unit, values.data(), buf.data(), static_cast<std::int64_t>(values.size()));
}

}  // namespace

std::vector<std::int64_t> level_codes(int levels) {
  // Stretched towards the top, from 0.010 down to 0.995.
  std::vector<std::int64_t> codes;
  const double top = 10.0, bottom = 995.0;
  for (int k = 0; k < levels; ++k) {
    double x = levels == 1 ? 1.0 : static_cast<double>(k) / (levels - 1);
    // Three levels give x = 0, 0.5 and 1 and so codes 10, 358 and 995; a single level gets 995.
    std::int64_t c = std::llround(top + (bottom - top) * std::pow(x, 1.5));
    // With many levels, rounding can give neighbours near the top the same code. Moving on by one
    // keeps the codes strictly ascending, so no two levels share a label.
    if (!codes.empty() && c <= codes.back()) c = codes.back() + 1;
    codes.push_back(c);
  }
  return codes;
}

std::string control_card(const HistoryOptions& o) {
  return history::card::first_card(o.lay, o.coord, fmt_fixed(o.plid, history::card::kRealWidth, 1),
                                   fmt_fixed(o.delt, history::card::kRealWidth, 1), o.nblks);
}

void write_history(const std::string& dir, const HistoryOptions& o) {
  // Two points per row are the least that work: the longitude spacing divides by ilg - 1, and the
  // last point repeats the first.
  if (o.ilg < 2 || o.ilat < 1 || o.levels < 1) throw std::invalid_argument("bad grid");
  spwcon7();
  const int ilg = o.ilg, ilat = o.ilat, n = ilg * ilat;
  const std::vector<std::int64_t> codes = level_codes(o.levels);
  // Units and file names are paired by position, so both tables must keep the same order.
  const auto& units = unit::kInputs;
  for (std::size_t k = 0; k < history::kInputCount; ++k)
    connect_unit(units[k], dir + "/" + kInputFiles[k], UnitForm::Binary);
  for (std::int64_t u : units) unit_file(u)->truncate_here();

  Random rnd(o.seed);
  // Fixed geography: land-sea pattern, ice near the poles over water.
  std::vector<double> gc(n), orography(n);
  for (int r = 0; r < ilat; ++r) {
    // Rows lie at the centres of equal latitude bands, south to north: four rows give -67.5,
    // -22.5, 22.5 and 67.5.
    const double lat = -90.0 + (r + 0.5) * 180.0 / ilat;
    for (int i = 0; i < ilg - 1; ++i) {
      const double lon = i * 360.0 / (ilg - 1);
      const double land = std::sin(lon * kPi / 90.0) * std::cos(lat * kPi / 60.0) +
                          0.6 * std::sin((lon + 40.0) * kPi / 45.0) * std::sin(lat * kPi / 45.0);
      const int ij = r * ilg + i;
      // Land is -1, ice 1 and open water 0. Land is tested first, so ice appears only over water
      // poleward of 68 degrees.
      gc[ij] = land > 0.35 ? -1.0 : (std::fabs(lat) > 68.0 ? 1.0 : 0.0);
      orography[ij] = land > 0.35 ? (land - 0.35) * 60.0 : 0.0;  // hPa lower surface pressure
    }
  }

  std::vector<double> lnsp(n), pblt(n), tcv(n), g(n);
  std::vector<std::vector<double>> temp(o.levels, std::vector<double>(n)), shum(o.levels, std::vector<double>(n));
  for (int s = 0; s < o.steps; ++s) {
    const std::int64_t step = static_cast<std::int64_t>(s) * o.step_interval;
    // The wave is back at its start after 8 steps. With a wavelength of 120 degrees it moves 15
    // degrees of longitude westward per step.
    const double phase = 2.0 * kPi * s / 8.0;
    for (int r = 0; r < ilat; ++r) {
      const double lat = -90.0 + (r + 0.5) * 180.0 / ilat;
      const double slat = std::sin(lat * kPi / 180.0);
      for (int i = 0; i < ilg - 1; ++i) {
        const double lon = i * 360.0 / (ilg - 1);
        const int ij = r * ilg + i;
        const double wave = std::sin(lon * kPi / 60.0 + phase) * std::cos(lat * kPi / 90.0);
        // Each point takes four draws here and two more per level. Adding, removing or reordering
        // one changes all later noise for the same seed.
        const double ps_hpa = 1012.0 - orography[ij] + 14.0 * wave + 4.0 * (rnd.uniform() - 0.5);
        lnsp[ij] = std::log(ps_hpa);
        pblt[ij] = 0.86 + 0.08 * rnd.uniform();
        tcv[ij] = 0.25 + 0.7 * rnd.uniform();
        const double tsurf = 301.0 - 42.0 * slat * slat + 3.0 * wave + (gc[ij] < -0.5 ? 2.0 : 0.0) +
                             1.5 * (rnd.uniform() - 0.5);
        // A moist band in the tropics and storm tracks, drier subtropics.
        const double band = 0.55 + 0.35 * std::cos(lat * kPi / 30.0) * std::cos(lat * kPi / 180.0);
        for (int l = 0; l < o.levels; ++l) {
          const double sigma = codes[l] * 0.001;
          double t = tsurf * std::pow(sigma, 0.19);
          // The power law would grow too cold aloft, so below 203 K a nearly constant profile
          // takes over, slightly warmer upwards: 206.96 K at sigma 0.01, before the noise.
          if (t < 203.0) t = 203.0 + 4.0 * (1.0 - sigma);
          t += 1.0 * (rnd.uniform() - 0.5);
          temp[l][ij] = t;
          double rh = band * (0.45 + 0.6 * sigma) + 0.3 * wave + 0.5 * (rnd.uniform() - 0.5);
          if (rh < 0.0) rh = 0.0;
          // Up to 8 percent above saturation is let through; humidity_cap() may still lower the
          // result.
          if (rh > 1.08) rh = 1.08;
          const double p_hpa = sigma * ps_hpa;
          const double q = rh * saturation_humidity(t, p_hpa), cap = humidity_cap(p_hpa);
          // Dry levels are zeroed only after their draws are made, so changing dry_top leaves
          // every other value as it was.
          shum[l][ij] = l < o.dry_top ? 0.0 : min_of(q, cap);
        }
      }
      // The repeated first longitude at the row's end.
      const int first = r * ilg, last = r * ilg + ilg - 1;
      // The row's last point is copied, not computed, because fresh noise would make it differ
      // from the first. Ground cover is completed here too, before its first write.
      lnsp[last] = lnsp[first];
      pblt[last] = pblt[first];
      tcv[last] = tcv[first];
      gc[last] = gc[first];
      for (int l = 0; l < o.levels; ++l) {
        temp[l][last] = temp[l][first];
        shum[l][last] = shum[l][first];
      }
    }
    // g is a scratch copy for write_field(). It matters most for gc, which is computed once and
    // written again at every step.
    g = lnsp;
    write_field(unit::kSurfacePressure, g, step, 1, o);
    g = pblt;
    write_field(unit::kBoundaryLayerTop, g, step, 1, o);
    g = tcv;
    write_field(unit::kConvectionTop, g, step, 1, o);
    g = gc;
    write_field(unit::kGroundCover, g, step, 1, o, o.gc_density);
    // Levels go out top first within a step, so the temperature and moisture records run by step,
    // then by ascending code.
    for (int l = 0; l < o.levels; ++l) {
      g = temp[l];
      write_field(unit::kTemperature, g, step, codes[l], o);
      g = shum[l];
      write_field(unit::kMoisture, g, step, codes[l], o);
    }
  }
  for (std::int64_t u : units) close_unit(u);

  // The card file: this program's section, then the next program's.
  std::FILE* cards = std::fopen((dir + "/Input_Cards").c_str(), "w");
  if (!cards) throw std::runtime_error("cannot write " + dir + "/Input_Cards");
  std::fprintf(cards, "%s\n", control_card(o).c_str());
  if (o.nblks > 0) {
    // A bound the options leave out is written as 0.
    std::vector<integer> top, base;
    // Entries beyond nblks are ignored, so both cards carry exactly nblks bounds.
    for (int k = 0; k < o.nblks; ++k) {
      top.push_back(k < static_cast<int>(o.levtop.size()) ? o.levtop[k] : 0);
      base.push_back(k < static_cast<int>(o.levbase.size()) ? o.levbase[k] : 0);
    }
    std::fprintf(cards, "%s\n%s\n", history::card::block_card(history::card::kLevtopHeading, top).c_str(),
                 history::card::block_card(history::card::kLevbaseHeading, base).c_str());
  }
  if (o.next_section) {
    std::fprintf(cards, "%s\n", fmt_text("*EOR", history::card::kWidth).c_str());
    std::fprintf(cards, "%s\n", fmt_text("  NEXTPROG     1", history::card::kWidth).c_str());
  }
  std::fclose(cards);
}

}  // namespace nephrun::sample
