/*
 * Prepares the settings of a run from the level lists and labels of the temperature and moisture
 * files, the control cards and two environment variables. set_up drives the rest in a fixed order:
 * temperature levels, first card, vertical coordinate, layer blocks, moisture levels, grid size.
 * The steps share RunSettings, and later ones read what earlier ones left there. Input that does
 * not fit ends the run with a code of its own.
 */
#include "main/setup.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "history/cards.h"
#include "history/messages.h"
#include "history/pressure.h"
#include "history/units.h"
#include "jobctl/layout_ends.h"
#include "jobctl/namewords.h"
#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "physics/constants.h"
#include "recio/recio.h"
#include "vcoord/vcoord.h"

namespace nephrun {

namespace card = history::card;

namespace {

// "0 nn LAYERS AT: " and the level codes, 20 to a line.
void print_layers_line(const integer* lev, integer nlev) {
  std::string line = "0 " + fmt_int(nlev, 2) + " LAYERS AT: ";
  for (integer l = 0; l < nlev; ++l) {
    if (l > 0 && l % 20 == 0) {
      // The heading is 16 characters wide, so continuation lines start with 16 blanks to keep the
      // codes aligned.
      log_line(line);
      line.assign(16, ' ');
    }
    line += fmt_int(lev[l], 3) + " ";
  }
  log_line(line);
}

// A list of block bounds after its 10-character heading, 10 values to a line.
void print_block_list(const char* heading, const integer* values, integer n) {
  std::string line = heading;
  for (integer k = 0; k < n; ++k) {
    if (k > 0 && k % 10 == 0) {
      log_line(line);
      line.assign(10, ' ');
    }
    line += fmt_int(values[k], 5);
  }
  log_line(line);
}

// Returns whether a line was read; set_up answers a missing card with a different exit code for
// each card.
bool read_card(Card& card, const char* what) {
  card.what = what;
  return unit_file(unit::kCards)->read_line(card.text);
}

// The result is a 1-based level number, with 0 meaning that no level reaches the target.
// default_blocks stores it unchecked, and block_bound_problem later rejects the 0 as a bound below
// 1.
integer isrchfge(integer n, const real* sx, integer incx, real target) {
  (void)incx;  // always 1
  if (n <= 0) return 0;
  if (n == 1) return sx[0] >= target ? 1 : 0;
  for (integer k = 2; k <= n; ++k)
    if (sx[k - 1] >= target) return k;
  return 0;
}

// NEPHRUN_STEP_OFFSET: a whole number of steps, 0 when unset.
integer step_offset_from_environment() {
  const char* text = std::getenv("NEPHRUN_STEP_OFFSET");
  if (!text || !*text) return 0;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  // The number must take up the whole text, so 12x is refused. errno is cleared beforehand because
  // strtoll reports overflow only through it.
  if (*end != '\0' || errno != 0 || n < 0 || n > 1000000000LL)
    fatal_error("0*** ERROR *** NEPHRUN_STEP_OFFSET=" + std::string(text) + " IS NOT A STEP COUNT");
  return n;
}

}  // namespace

void decode_levels(RunSettings& s) {
  lvdcode(s.sh, s.lev, s.nlev);
  // Brings the level values to the scale of the limits in default_blocks: 850 becomes 0.85.
  for (integer l = 0; l < s.nlev; ++l) s.sh[l] = s.sh[l] * 0.001;
}

// Needs the level values from decode_levels and lay, icoord and the floored lid from the first
// card. The coefficients it leaves give process_row its sigmas.
void locate_levels(RunSettings& s) {
  sigloc({.sh = s.sh, .shb = s.shb, .nk = s.nlev, .lay = s.lay, .icoord = s.icoord, .ptoit = s.plid},
         {.ach = s.ach, .bch = s.bch, .ah = s.ah, .bh = s.bh});
}

// Each base is the top of the next block, and the last is one past the lowest level. Level values
// 0.05, 0.2, 0.5, 0.9 give tops 1, 2, 3, 4 and bases 2, 3, 4, 5. The fourth block is added only
// when the first level lies above 0.11.
void default_blocks(RunSettings& s) {
  const integer indlow = isrchfge(s.nlev, s.sh, 1, 0.85);
  const integer indmid = isrchfge(s.nlev, s.sh, 1, 0.34);
  if (s.sh[0] < 0.11) {
    const integer i = isrchfge(s.nlev, s.sh, 1, 0.11);
    s.nblks = 4;
    const integer top[4] = {1, i, indmid, indlow}, base[4] = {i, indmid, indlow, s.nlev + 1};
    for (int n = 0; n < 4; ++n) s.levtop[n] = top[n], s.levbase[n] = base[n];
  } else {
    s.nblks = 3;
    const integer top[3] = {1, indmid, indlow}, base[3] = {indmid, indlow, s.nlev + 1};
    for (int n = 0; n < 3; ++n) s.levtop[n] = top[n], s.levbase[n] = base[n];
  }
}

// Returns an empty text when every bound fits. nlev + 1 is allowed because a base is the first
// level below its block.
std::string block_bound_problem(const RunSettings& s) {
  for (integer n = 0; n < s.nblks; ++n) {
    for (integer bound : {s.levtop[n], s.levbase[n]}) {
      if (bound < 1 || bound > s.nlev + 1)
        return "LAYER BLOCK " + std::to_string(n + 1) + " RUNS FROM LEVEL " + std::to_string(s.levtop[n]) + " TO " +
               std::to_string(s.levbase[n]) + "; EVERY BOUND MUST LIE IN 1 ... " + std::to_string(s.nlev + 1);
    }
  }
  return "";
}

void set_up(RunSettings& s, integer* temperature_label, integer* moisture_label) {
  spwcon7();
  for (integer u : {unit::kTemperature, unit::kMoisture, unit::kSurfacePressure, unit::kBoundaryLayerTop,
                    unit::kConvectionTop})
    rewind_unit(u);

  // Levels of the temperature file.
  filev(s.lev, s.nlev, temperature_label, unit::kTemperature);
  if (s.nlev <= 0 || s.nlev > maxl) xit("NEPHRUN", -1);
  print_layers_line(s.lev, s.nlev);
  if (is_complex_kind(temperature_label[kLabelKind])) xit("NEPHRUN", -2);
  const integer temperature_nlev = s.nlev;
  // The moisture file's list will overwrite s.lev and s.nlev, so the temperature codes are kept
  // for the comparison.
  integer temperature_lev[maxl];
  for (integer l = 0; l < s.nlev; ++l) temperature_lev[l] = s.lev[l];
  decode_levels(s);

  // First control card.
  Card card;
  if (!read_card(card, "FIRST CONTROL CARD")) xit("NEPHRUN", -90);
  s.lay = card_int(card, card::kLay.from, card::kLay.to);
  s.icoord = nc4to8(card.columns(card::kCoordinate.from, card::kCoordinate.to));
  s.plid = card_real(card, card::kLid.from, card::kLid.to);
  s.delt = card_real(card, card::kTimeStep.from, card::kTimeStep.to);
  s.nblks = card_int(card, card::kBlockCount.from, card::kBlockCount.to);

  s.plid = history::floored_lid(s.plid);
  // Only the upper limit is tested here; zero or a negative count selects the default blocks,
  // which set nblks themselves.
  if (s.nblks > maxblocks) xit("NEPHRUN", -3);

  locate_levels(s);

  // Layer blocks: from the cards, or by default from the level values.
  if (s.nblks > 0) {
    if (!read_card(card, "LEVTOP CARD")) xit("NEPHRUN", -91);
    for (integer n = 0; n < s.nblks; ++n)
      s.levtop[n] = card_int(card, card::block_bound(n).from, card::block_bound(n).to);
    if (!read_card(card, "LEVBASE CARD")) xit("NEPHRUN", -92);
    for (integer n = 0; n < s.nblks; ++n)
      s.levbase[n] = card_int(card, card::block_bound(n).from, card::block_bound(n).to);
  } else {
    default_blocks(s);
  }

  log_line("0LAY,ICOORD,PLID,DELT,NBLKS  = " + fmt_int(s.lay, 5) + " " + name_text(s.icoord) +
           fmt_fixed(s.plid, 10, 3) + fmt_exp(s.delt, 10, 3) + fmt_int(s.nblks, 5));
  print_block_list(" LEVTOP = ", s.levtop, s.nblks);
  print_block_list(" LEVBASE= ", s.levbase, s.nblks);
  // Runs after the lists are logged, so the log shows the refused bounds, and covers card and
  // default blocks alike.
  const std::string outside = block_bound_problem(s);
  if (!outside.empty()) fail(-18, outside);

  // Levels of the moisture file: the list used from here on.
  filev(s.lev, s.nlev, moisture_label, unit::kMoisture);
  if (s.nlev <= 0 || s.nlev > maxl) xit("NEPHRUN", -4);
  print_layers_line(s.lev, s.nlev);
  // The sigma coefficients and blocks were worked out from the temperature levels and are not
  // redone, so they hold for the moisture file only if its codes agree one by one.
  bool same_levels = s.nlev == temperature_nlev;
  for (integer l = 0; same_levels && l < s.nlev; ++l) same_levels = s.lev[l] == temperature_lev[l];
  if (!same_levels)
    fail(-19, "THE MOISTURE FILE HAS " + std::to_string(s.nlev) + " LEVELS, THE TEMPERATURE FILE " +
                  std::to_string(temperature_nlev) + "; THEIR LEVEL CODES MUST BE THE SAME, IN THE SAME ORDER");
  s.kind = moisture_label[kLabelKind];
  if (is_complex_kind(s.kind)) xit("NEPHRUN", -5);
  bool ok = false;
  cmplbl(0, temperature_label, 0, moisture_label, ok);
  if (!ok) xit("NEPHRUN", -6);

  s.ilg = temperature_label[kLabelDim1];
  s.ilat = temperature_label[kLabelDim2];
  // The tests run left to right, so ilg is at least 2 when it divides. Rows of 193 points allow
  // 18528 / 193 = 96 rows. A row may have maxi + 1 points because its repeated last point takes no
  // room in the row storage.
  if (s.ilg < 2 || s.ilat < 1 || s.ilg > maxi + 1 || s.ilat > maxx / s.ilg)
    fail(-17, "THE GRID OF " + std::to_string(s.ilg) + " x " + std::to_string(s.ilat) +
                  " POINTS DOES NOT FIT: ROWS NEED 2 ... 194 POINTS AND A FIELD AT MOST 18528");
  s.nwds = s.ilg * s.ilat;
  s.il1 = 1;
  s.il2 = s.ilg - 1;
  // The reference path of the overlap, for comparisons and benchmarks.
  const char* overlap = std::getenv("NEPHRUN_OVERLAP");
  // Unset or any other value keeps the faster path.
  s.full_overlap = overlap && std::string(overlap) == "full";
  s.step_offset = step_offset_from_environment();
}

}  // namespace nephrun
