/*
 * Turns control cards or typed options into a run's coordinate, and computes what the tools need
 * for pressures: level and interface coefficients, the mean surface pressure and default layer
 * blocks. read_run_cards checks the cards and resolve_coordinate lays typed values over them; the
 * resulting RunCoordinate goes to level_coefficients, whose A and B a caller can combine with
 * mean_surface_pressure. Whether it carries an interface rule decides which library routine runs
 * and whether interfaces are filled. No function keeps state between calls.
 */
#include "common/vertical.h"

#include <cmath>
#include <fstream>

#include "common/recfile.h"
#include "history/cards.h"
#include "history/pressure.h"
#include "jobctl/namewords.h"
#include "jobctl/textfmt.h"
#include "vcoord/vcoord.h"

namespace nephrun::tools {

namespace {

const char* const kCoordinates[] = {" SIG", "ET10", " ETA", "ET15", "ET16"};

namespace card = history::card;

// "17-20": a field's columns in the messages.
std::string columns_text(card::Columns f) { return std::to_string(f.from) + "-" + std::to_string(f.to); }

bool known_coordinate(integer icoord) {
  for (const char* name : kCoordinates)
    if (icoord == nc4to8(name)) return true;
  return false;
}

// The program's isrchfge with a stride of 1: the first of sx[1 .. n-1] (the
// first element is looked at only when n is 1) at or above target, counted
// from 1; 0 when there is none.
integer isrchfge(integer n, const real* sx, real target) {
  // With nothing to search sx is not read, so an empty list's data() may be null. For {0.9, 0.95}
  // and target 0.85 the answer is 2, not 1.
  if (n <= 0) return 0;
  if (n == 1) return sx[0] >= target ? 1 : 0;
  for (integer k = 2; k <= n; ++k)
    if (sx[k - 1] >= target) return k;
  return 0;
}

}  // namespace

integer parse_coordinate(const std::string& typed) {
  std::string t = typed;
  // For a name of blanks only, npos as the count empties t here, and npos + 1 wraps to 0 in the
  // next erase, a legal position in an empty string.
  t.erase(0, t.find_first_not_of(' '));
  t.erase(t.find_last_not_of(' ') + 1);
  if (!t.empty() && t.size() <= 4) {
    const integer word = name_word(t);
    if (known_coordinate(word)) return word;
  }
  throw ToolError("the vertical coordinate is SIG, ET10, ETA, ET15 or ET16, not \"" + typed + "\"");
}

bool is_sigma(integer icoord) { return icoord == nc4to8(" SIG"); }

RunCards read_run_cards(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ToolError(path + ": cannot open the control cards");
  // Each call takes the next line of the file, so calls must follow the order of the cards. The
  // lambda hides the namespace alias of the same name except before ::, where variables are not
  // looked up.
  auto card = [&](const char* what) {
    Card c;
    c.what = what;
    if (!std::getline(in, c.text)) {
      throw ToolError(path + ": the " + std::string(what) + " is missing");
    }
    // getline removes only the line feed; the carriage return of a CRLF file would otherwise count
    // as a column.
    if (!c.text.empty() && c.text.back() == '\r') c.text.pop_back();
    return c;
  };
  auto field_error = [&](const Card& c, card::Columns f) {
    return ToolError(path + ": " + c.what + ", columns " + std::to_string(f.from) + "-" + std::to_string(f.to) +
                     ": \"" + c.columns(f.from, f.to) + "\" is not a number");
  };
  auto integer_at = [&](const Card& c, card::Columns f) {
    integer v = 0;
    if (!parse_int_field(c.columns(f.from, f.to), v)) throw field_error(c, f);
    return v;
  };
  auto real_at = [&](const Card& c, card::Columns f) {
    real v = 0;
    if (!parse_real_field(c.columns(f.from, f.to), v)) throw field_error(c, f);
    return v;
  };

  RunCards cards;
  const Card first = card("first control card");
  const integer lay = integer_at(first, card::kLay);
  // Not trimmed as parse_coordinate trims a typed name, so the leading blank of " SIG" or " ETA"
  // has to stand in its column.
  cards.coordinate.icoord = nc4to8(first.columns(card::kCoordinate.from, card::kCoordinate.to));
  cards.coordinate.plid = real_at(first, card::kLid);
  cards.delt = real_at(first, card::kTimeStep);
  cards.nblks = integer_at(first, card::kBlockCount);
  if (!known_coordinate(cards.coordinate.icoord)) {
    // Columns 1-10 name the program a section is for; after a run the
    // shared card file holds the next program's section.
    std::string head = first.columns(card::kHeading.from, card::kHeading.to);
    head.erase(0, head.find_first_not_of(' '));
    head.erase(head.find_last_not_of(' ') + 1);
    const std::string hint = head.empty() || head == "NEPHRUN"
                                 ? ""
                                 : " (the card is headed \"" + head +
                                       "\": after a run the program's cards are in Ftn_Unit_5)";
    throw ToolError(path + ": first control card, columns " + columns_text(card::kCoordinate) + ": \"" +
                    first.columns(card::kCoordinate.from, card::kCoordinate.to) +
                    "\" is not a coordinate the program knows (\" SIG\", \"ET10\", \" ETA\", \"ET15\", \"ET16\")" +
                    hint);
  }
  if (lay < 0 || lay > 4) {
    throw ToolError(path + ": first control card, columns " + columns_text(card::kLay) + ": the interface rule " +
                    std::to_string(lay) + " is outside 0 ... 4");
  }
  cards.coordinate.lay = lay;
  cards.coordinate.plid = history::floored_lid(cards.coordinate.plid);
  if (cards.nblks > maxblocks) {
    throw ToolError(path + ": first control card, columns " + columns_text(card::kBlockCount) + ": " +
                    std::to_string(cards.nblks) +
                    " layer blocks, the program takes at most 5");
  }
  // A count of zero or below reads no further card and leaves both lists empty. Otherwise both
  // cards are read before the loop, since each block has its top on one and its base on the other.
  if (cards.nblks > 0) {
    const Card top = card("levtop card"), base = card("levbase card");
    for (integer n = 0; n < cards.nblks; ++n) {
      cards.levtop.push_back(integer_at(top, card::block_bound(n)));
      cards.levbase.push_back(integer_at(base, card::block_bound(n)));
    }
  }
  return cards;
}

RunCoordinate resolve_coordinate(const std::string& cards, const std::string& coord, const std::string& lid) {
  RunCoordinate c;
  bool have_lid = false;
  if (!cards.empty()) {
    // A typed coordinate or lid replaces only its own field, so the card's interface rule stays;
    // without cards lay remains empty and level_coefficients gives no interfaces.
    c = read_run_cards(cards).coordinate;
    have_lid = true;
  } else if (coord.empty()) {
    throw ToolError("the levels' pressures need the run's vertical coordinate: --cards FILE (the control cards) "
                    "or --coord NAME with --lid PA");
  }
  if (!coord.empty()) c.icoord = parse_coordinate(coord);
  if (!lid.empty()) {
    c.plid = parse_real(lid, "--lid");
    have_lid = true;
  }
  if (!have_lid && !is_sigma(c.icoord)) {
    std::string name = name4(c.icoord);
    name.erase(0, name.find_first_not_of(' '));
    throw ToolError("--coord " + name + " needs --lid PA (the lid pressure)");
  }
  // A typed lid arrives unfloored, and a sigma coordinate without one still has the default 0.
  c.plid = history::floored_lid(c.plid);
  return c;
}

real mean_surface_pressure(const Field& lnsp, LatitudeGrid grid) {
  const integer ilg = lnsp.dim1(), ilat = lnsp.dim2();
  const std::vector<real> weight = row_weights(grid, ilat);
  real sum = 0.0, weights = 0.0;
  for (integer r = 0; r < ilat; ++r) {
    real row = 0.0;
    // The last column is no distinct point, so it is left out of both sum and divisor: a row of
    // 129 values is averaged over 128.
    for (integer i = 0; i + 1 < ilg; ++i)
      row += history::lnsp_to_pa(lnsp.values[static_cast<std::size_t>(r * ilg + i)]);
    sum += weight[static_cast<std::size_t>(r)] * (row / static_cast<real>(ilg - 1));
    weights += weight[static_cast<std::size_t>(r)];
  }
  return sum / weights;
}

LevelCoefficients level_coefficients(const RunCoordinate& c, const std::vector<real>& values) {
  LevelCoefficients k;
  const integer nk = static_cast<integer>(values.size());
  k.level_a.resize(values.size());
  k.level_b.resize(values.size());
  k.lid_value = c.plid / 101320.0;
  // Tests whether a rule is present, not whether it is nonzero: rule 0 takes this branch too.
  if (c.lay) {
    k.interface_a.resize(values.size());
    k.interface_b.resize(values.size());
    k.interface_value.resize(values.size());
    // These structs hold bare pointers into values and k, so the vectors must have their final
    // size before data() is called.
    const LevelPlacement levels{.sh = values.data(),
                                .shb = k.interface_value.data(),
                                .nk = nk,
                                .lay = *c.lay,
                                .icoord = c.icoord,
                                .ptoit = c.plid};
    const HybridCoefficients out{.ach = k.level_a.data(),
                                 .bch = k.level_b.data(),
                                 .ah = k.interface_a.data(),
                                 .bh = k.interface_b.data()};
    if (try_sigloc(levels, out)) throw_library_stop();
  } else {
    if (try_coordab(k.level_a.data(), k.level_b.data(), nk, values.data(), c.icoord, c.plid)) throw_library_stop();
  }
  return k;
}

void default_blocks(const std::vector<real>& values, std::vector<integer>& levtop, std::vector<integer>& levbase) {
  const integer nlev = static_cast<integer>(values.size());
  const real* sh = values.data();
  const integer indlow = isrchfge(nlev, sh, 0.85);
  const integer indmid = isrchfge(nlev, sh, 0.34);
  // A first level below 0.11 adds a fourth block on top. For 0.05, 0.08, 0.2, 0.5, 0.7, 0.9 the
  // searches give indlow 6, indmid 4 and i 3, so levtop is 1 3 4 6 and levbase 3 4 6 7. A base is
  // one past its block's last level, hence nlev + 1.
  if (nlev > 0 && sh[0] < 0.11) {
    const integer i = isrchfge(nlev, sh, 0.11);
    levtop = {1, i, indmid, indlow};
    levbase = {i, indmid, indlow, nlev + 1};
  } else {
    levtop = {1, indmid, indlow};
    levbase = {indmid, indlow, nlev + 1};
  }
}

}  // namespace nephrun::tools
