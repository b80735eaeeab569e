/*
 * Turns a card file or typed options into one coordinate word with its lid, then uses that pair
 * for level coefficients. resolve_coordinate takes the card's values first, lets typed ones
 * replace them, and only then floors the lid, because the floor depends on the final coordinate.
 * The sphere mean is separate from this: it needs a grid and a field but no coordinate. Nothing is
 * kept between calls, and bad input ends in a ToolError.
 */
#include "common/runcoord.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "jobctl/namewords.h"
#include "jobctl/textfmt.h"
#include "vcoord/vcoord.h"

namespace nephrun::tools {

namespace {

// The leading blank belongs to the name: words are compared whole, so " ETA" and "ETA " differ.
const char* const kCoordinates[] = {" SIG", "ET10", " ETA", "ET15", "ET16"};

bool known_coordinate(integer word) {
  for (const char* name : kCoordinates)
    if (nc4to8(name) == word) return true;
  return false;
}

integer sig() { return nc4to8(" SIG"); }

real adjusted_lid(integer icoord, real plid) { return icoord == sig() ? max_of(plid, 0.0) : max_of(plid, 1.0e-10); }

std::string trimmed(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

integer coordinate_name(std::string_view typed) {
  const std::string t = trimmed(std::string(typed));
  // Longer text, such as "SIGMA", goes straight to the error and is never packed into a word.
  if (!t.empty() && t.size() <= 4) {
    const integer word = name_word(t);
    if (known_coordinate(word)) return word;
  }
  throw ToolError("the vertical coordinate is SIG, ET10, ETA, ET15 or ET16, not \"" + std::string(typed) + "\"");
}

RunCoordinate coordinate_from_cards(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw ToolError(path + ": cannot read the control cards");
  Card card;
  card.what = "FIRST CONTROL CARD";
  char line[256];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  // Closed before the test below, so the file is released when that test throws as well.
  std::fclose(f);
  if (!got) throw ToolError(path + ": no control card in the file");
  card.text = line;
  while (!card.text.empty() && (card.text.back() == '\n' || card.text.back() == '\r')) card.text.pop_back();
  RunCoordinate c;
  // Taken with its blanks, unlike a typed name: the card must hold the word exactly in place.
  c.icoord = nc4to8(card.columns(17, 20));
  if (!known_coordinate(c.icoord)) {
    throw ToolError(path + ": columns 17-20 of the first control card hold \"" + card.columns(17, 20) +
                    "\", not a vertical coordinate (\" SIG\", \"ET10\", \" ETA\", \"ET15\" or \"ET16\"); after a run, the "
                    "program's own cards are in Ftn_Unit_5 of its folder");
  }
  real plid = 0.0;
  if (!parse_real_field(card.columns(21, 30), plid)) {
    throw ToolError(path + ": columns 21-30 of the first control card hold \"" + card.columns(21, 30) +
                    "\", not the lid pressure");
  }
  c.plid = adjusted_lid(c.icoord, plid);
  return c;
}

RunCoordinate resolve_coordinate(const std::string& cards, const std::string& coord, const std::string& lid) {
  RunCoordinate c;
  bool have_lid = false;
  if (!cards.empty()) {
    c = coordinate_from_cards(cards);
    have_lid = true;
  } else if (coord.empty()) {
    throw ToolError("the levels' pressures need the run's vertical coordinate: --cards FILE (the control cards) "
                    "or --coord NAME with --lid PA");
  }
  // The card's lid stays when only the name is typed. A " SIG" card with lid 0 and a typed ET15
  // thus ends at 1.0e-10 through the second adjustment below.
  if (!coord.empty()) c.icoord = coordinate_name(coord);
  real plid = c.plid;
  if (!lid.empty()) {
    plid = parse_real(lid, "--lid");
    have_lid = true;
  }
  if (!have_lid && c.icoord != sig()) throw ToolError("--coord " + trimmed(name4(c.icoord)) + " needs --lid PA (the lid pressure)");
  c.plid = adjusted_lid(c.icoord, plid);
  return c;
}

void level_coefficients(const RunCoordinate& c, const std::vector<real>& eta, std::vector<real>& a,
                        std::vector<real>& b) {
  // coordab writes through bare pointers, so both vectors get their full length first.
  a.assign(eta.size(), 0.0);
  b.assign(eta.size(), 0.0);
  if (eta.empty()) return;
  coordab(a.data(), b.data(), static_cast<integer>(eta.size()), eta.data(), c.icoord, c.plid);
}

std::vector<real> row_weights(LatitudeGrid grid, integer rows) {
  if (grid == LatitudeGrid::Gaussian) return gaussian_weights(rows);
  std::vector<real> w(static_cast<std::size_t>(rows > 0 ? rows : 0));
  const real band = std::numbers::pi / static_cast<real>(rows);
  for (integer r = 0; r < rows; ++r) {
    const real south = -std::numbers::pi / 2.0 + static_cast<real>(r) * band;
    // The differences telescope to sin(90°) - sin(-90°) = 2. Two rows give 1 and 1; a count of 0
    // or less gives an empty vector.
    w[static_cast<std::size_t>(r)] = std::sin(south + band) - std::sin(south);
  }
  return w;
}

real mean_surface_pressure(const Field& lnsp, LatitudeGrid grid) {
  const integer ilg = lnsp.dim1(), ilat = lnsp.dim2();
  const std::vector<real> weight = row_weights(grid, ilat);
  real sum = 0.0, weights = 0.0;
  for (integer r = 0; r < ilat; ++r) {
    real row = 0.0;
    // The exponential is taken before averaging, since the mean of the logs would give another
    // pressure. The last column is left out: with ilg = 97, 96 points are summed and divided by
    // 96.
    for (integer i = 0; i + 1 < ilg; ++i) row += 100.0 * std::exp(lnsp.values[static_cast<std::size_t>(r * ilg + i)]);
    sum += weight[static_cast<std::size_t>(r)] * (row / static_cast<real>(ilg - 1));
    weights += weight[static_cast<std::size_t>(r)];
  }
  return sum / weights;
}

}  // namespace nephrun::tools
