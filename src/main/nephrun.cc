// The diagnostic run: set-up from the control cards and the input files, then
// the loop over the saved steps, each turned into the twelve diagnostic files.
#include "main/nephrun.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "jobctl/jclpnt.h"
#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "main/fpe.h"
#include "main/output_writer.h"
#include "main/profile.h"
#include "main/row_driver.h"
#include "main/run_state.h"
#include "main/usage.h"
#include "physics/constants.h"
#include "recio/recio.h"
#include "vcoord/vcoord.h"

namespace nephrun {

namespace {

// The run's large arrays: static, so that their pages cost nothing until a
// grid uses them.
FieldArrays fields;
integer ibuf[kRecordWords], jbuf[kRecordWords], kbuf[kRecordWords];

const integer kUnits[20] = {1, 2, 3, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 5, 6};

// "0 nn LAYERS AT: " and the level codes, 20 to a line.
void print_layers_line(const integer* lev, integer nlev) {
  std::string line = "0 " + fmt_int(nlev, 2) + " LAYERS AT: ";
  for (integer l = 0; l < nlev; ++l) {
    if (l > 0 && l % 20 == 0) {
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

}  // namespace

// The label line of the step loop.
void print_label_line(const integer* b) {
  log_line(" " + name_text(b[kLabelKind]) + fmt_int(b[kLabelStep], 10) + "  " + name_text(b[kLabelName]) +
           fmt_int(b[kLabelLevel], 10) + fmt_int(b[kLabelDim1], 10) + fmt_int(b[kLabelDim2], 10) +
           fmt_int(b[kLabelShape], 10) + fmt_int(b[kLabelPack], 10));
}

namespace {

void print_records_transferred(integer nsets) {
  log_line("0 " + fmt_int(nsets, 3) + " RECORDS TRANSFERRED THROUGH NEPHRUN");
}

// An error end the history or the cards caused, explained in one line.
[[noreturn]] void fail(integer code, const std::string& why) {
  log_line("0 NEPHRUN: " + why);
  xit("NEPHRUN", code);
}

bool read_card(Card& card, const char* what) {
  card.what = what;
  return unit_file(5).read_line(card.text);
}

integer isrchfge(integer n, const real* sx, integer incx, real target) {
  (void)incx;  // always 1
  if (n <= 0) return 0;
  if (n == 1) return sx[0] >= target ? 1 : 0;
  for (integer k = 2; k <= n; ++k)
    if (sx[k - 1] >= target) return k;
  return 0;
}

bool is_complex_kind(integer kind) { return kind == nc4to8("SPEC") || kind == nc4to8("FOUR"); }

std::string label_shape_text(const integer* b) {
  return "KIND " + name_text(b[kLabelKind]) + ", DIMENSIONS " + std::to_string(b[kLabelDim1]) + " x " +
         std::to_string(b[kLabelDim2]) + ", SHAPE " + std::to_string(b[kLabelShape]);
}

// NEPHRUN_STEP_OFFSET: a whole number of steps, 0 when unset.
integer step_offset_from_environment() {
  const char* text = std::getenv("NEPHRUN_STEP_OFFSET");
  if (!text || !*text) return 0;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  if (*end != '\0' || errno != 0 || n < 0 || n > 1000000000LL)
    fatal_error("0*** ERROR *** NEPHRUN_STEP_OFFSET=" + std::string(text) + " IS NOT A STEP COUNT");
  return n;
}

void set_up(RunSettings& s) {
  spwcon7();
  for (integer u : {1, 2, 3, 7, 8}) rewind_unit(u);

  // Levels of the temperature file.
  filev(s.lev, s.nlev, ibuf, 1);
  if (s.nlev <= 0 || s.nlev > maxl) xit("NEPHRUN", -1);
  print_layers_line(s.lev, s.nlev);
  if (is_complex_kind(ibuf[kLabelKind])) xit("NEPHRUN", -2);
  const integer temperature_nlev = s.nlev;
  integer temperature_lev[maxl];
  for (integer l = 0; l < s.nlev; ++l) temperature_lev[l] = s.lev[l];
  lvdcode(s.sh, s.lev, s.nlev);
  for (integer l = 0; l < s.nlev; ++l) s.sh[l] = s.sh[l] * 0.001;

  // First control card.
  Card card;
  if (!read_card(card, "FIRST CONTROL CARD")) xit("NEPHRUN", -90);
  s.lay = card_int(card, 11, 15);
  s.icoord = nc4to8(card.columns(17, 20));
  s.plid = card_real(card, 21, 30);
  s.delt = card_real(card, 31, 40);
  s.nblks = card_int(card, 41, 45);

  // The lid is floored above zero for every coordinate: a lid sigma of 0 would
  // make the first layer's logarithms divide by zero in the cloud scheme.
  s.plid = max_of(s.plid, 1.0E-10);
  if (s.nblks > maxblocks) xit("NEPHRUN", -3);

  sigloc(s.ach, s.bch, s.ah, s.bh, s.sh, s.shb, s.nlev, s.lay, s.icoord, s.plid);

  // Layer blocks: from the cards, or by default from the level values.
  if (s.nblks > 0) {
    if (!read_card(card, "LEVTOP CARD")) xit("NEPHRUN", -91);
    for (integer n = 0; n < s.nblks; ++n) s.levtop[n] = card_int(card, static_cast<int>(11 + 5 * n), static_cast<int>(15 + 5 * n));
    if (!read_card(card, "LEVBASE CARD")) xit("NEPHRUN", -92);
    for (integer n = 0; n < s.nblks; ++n) s.levbase[n] = card_int(card, static_cast<int>(11 + 5 * n), static_cast<int>(15 + 5 * n));
  } else {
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

  log_line("0LAY,ICOORD,PLID,DELT,NBLKS  = " + fmt_int(s.lay, 5) + " " + name_text(s.icoord) +
           fmt_fixed(s.plid, 10, 3) + fmt_exp(s.delt, 10, 3) + fmt_int(s.nblks, 5));
  print_block_list(" LEVTOP = ", s.levtop, s.nblks);
  print_block_list(" LEVBASE= ", s.levbase, s.nblks);
  for (integer n = 0; n < s.nblks; ++n) {
    for (integer bound : {s.levtop[n], s.levbase[n]}) {
      if (bound < 1 || bound > s.nlev + 1)
        fail(-18, "LAYER BLOCK " + std::to_string(n + 1) + " RUNS FROM LEVEL " + std::to_string(s.levtop[n]) +
                      " TO " + std::to_string(s.levbase[n]) + "; EVERY BOUND MUST LIE IN 1 ... " +
                      std::to_string(s.nlev + 1));
    }
  }

  // Levels of the moisture file: the list used from here on.
  filev(s.lev, s.nlev, jbuf, 2);
  if (s.nlev <= 0 || s.nlev > maxl) xit("NEPHRUN", -4);
  print_layers_line(s.lev, s.nlev);
  bool same_levels = s.nlev == temperature_nlev;
  for (integer l = 0; same_levels && l < s.nlev; ++l) same_levels = s.lev[l] == temperature_lev[l];
  if (!same_levels)
    fail(-19, "THE MOISTURE FILE HAS " + std::to_string(s.nlev) + " LEVELS, THE TEMPERATURE FILE " +
                  std::to_string(temperature_nlev) + "; THEIR LEVEL CODES MUST BE THE SAME, IN THE SAME ORDER");
  s.kind = jbuf[kLabelKind];
  if (is_complex_kind(s.kind)) xit("NEPHRUN", -5);
  bool ok = false;
  cmplbl(0, ibuf, 0, jbuf, ok);
  if (!ok) xit("NEPHRUN", -6);

  s.ilg = ibuf[kLabelDim1];
  s.ilat = ibuf[kLabelDim2];
  if (s.ilg < 2 || s.ilat < 1 || s.ilg > maxi + 1 || s.ilat > maxx / s.ilg)
    fail(-17, "THE GRID OF " + std::to_string(s.ilg) + " x " + std::to_string(s.ilat) +
                  " POINTS DOES NOT FIT: ROWS NEED 2 ... 194 POINTS AND A FIELD AT MOST 18528");
  s.nwds = s.ilg * s.ilat;
  s.il1 = 1;
  s.il2 = s.ilg - 1;
  // The reference path of the overlap, for comparisons and benchmarks.
  const char* overlap = std::getenv("NEPHRUN_OVERLAP");
  s.full_overlap = overlap && std::string(overlap) == "full";
  s.step_offset = step_offset_from_environment();
}

// Reads one surface field of a step; codes are those of a missing first
// record and of a label that disagrees with the step's "LNSP" label. After
// the first step a unit may end (its last field then serves the later steps),
// but a damaged record is a damaged history, as on unit 3.
void read_surface_field(integer unit, const char* name, real* field, integer nsets, integer missing_code,
                        integer mismatch_code, const RunSettings& s) {
  bool ok = false;
  ReadStatus how = getfld2(unit, field, s.kind, -1, nc4to8(name), 1, kbuf, maxx, ok);
  if (!ok && nsets == 0) xit("NEPHRUN", missing_code);
  if (how == ReadStatus::Damaged) {
    print_records_transferred(nsets);
    fail(-20, "UNIT " + std::to_string(unit) + " HOLDS A DAMAGED RECORD IN STEP " + std::to_string(s.history_steps(nsets) + 1) +
                  ": THE HISTORY IS INCOMPLETE");
  }
  if (nsets == 0) print_label_line(kbuf);
  bool same = false;
  cmplbl(0, jbuf, 0, kbuf, same);
  if (!same) xit("NEPHRUN", mismatch_code);
}

[[noreturn]] void step_loop(const RunSettings& s, RowDriver& rows) {
  integer nsets = 0;
  integer msg = 0;
  integer first_lnsp[kLabelWords] = {};
  FieldArrays& f = fields;
  Progress progress;
  StepProfile profile;
  OutputWriter out(rows.pool());
  for (;;) {
    set_fp_context_step(s.history_steps(nsets) + 1);
    profile.start(StepProfile::kRead);
    bool ok = false;
    ReadStatus how = getfld2(3, f.p, s.kind, -1, nc4to8("LNSP"), 1, jbuf, maxx, ok);
    if (!ok && nsets == 0) xit("NEPHRUN", -7);
    if (nsets == 0) print_label_line(jbuf);
    if (!ok) {
      print_records_transferred(nsets);
      if (how == ReadStatus::Damaged)
        fail(-20, "UNIT 3 HOLDS A DAMAGED RECORD AFTER STEP " + std::to_string(s.history_steps(nsets)) +
                      ": THE HISTORY IS INCOMPLETE");
      progress.finish();
      xit("NEPHRUN", 0);
    }
    if (nsets == 0) {
      for (integer k = 0; k < kLabelWords; ++k) first_lnsp[k] = jbuf[k];
    } else {
      bool same = false;
      cmplbl(0, first_lnsp, 0, jbuf, same);
      if (!same) {
        print_records_transferred(nsets);
        fail(-21, "THE \"LNSP\" RECORD OF STEP " + std::to_string(s.history_steps(nsets) + 1) + " HAS " + label_shape_text(jbuf) +
                      ", THE FIRST STEP'S " + label_shape_text(first_lnsp));
      }
    }

    read_surface_field(7, "PBLT", f.pbltop, nsets, -8, -9, s);
    read_surface_field(8, " TCV", f.tconv, nsets, -10, -11, s);
    read_surface_field(9, "  GC", f.gcover, nsets, -12, -13, s);

    for (integer ij = 1; ij <= s.nwds; ++ij) {
      f.wf[ij - 1] = 0.0;
      f.p[ij - 1] = std::exp(f.p[ij - 1]) * 100.0;
    }

    for (integer l = 1; l <= s.nlev; ++l) {
      getfld2(1, &f.tf[fidx(1, l)], s.kind, -1, nc4to8("TEMP"), s.lev[l - 1], ibuf, maxx, ok);
      if (nsets == 0 && l == 1) print_label_line(ibuf);
      if (!ok) {
        print_records_transferred(nsets);
        xit("NEPHRUN", -14);
      }
      // Kept for the dimension check below, made once the level's moisture
      // record has been read and checked.
      integer temperature_label[kLabelWords];
      for (integer k = 0; k < kLabelWords; ++k) temperature_label[k] = ibuf[k];
      getfld2(2, &f.shum[fidx(1, l)], s.kind, -1, nc4to8("SHUM"), s.lev[l - 1], ibuf, maxx, ok);
      if (nsets == 0 && l == 1) print_label_line(ibuf);
      if (!ok) {
        print_records_transferred(nsets);
        xit("NEPHRUN", -15);
      }
      if (nsets == 0) {
        real sumshum = 0.0;
        for (integer ij = 1; ij <= s.nwds; ++ij) sumshum = sumshum + f.shum[fidx(ij, l)];
        if (sumshum == 0.0) msg = msg + 1;
      }
      bool same = false;
      cmplbl(0, ibuf, 0, jbuf, same);
      if (!same) xit("NEPHRUN", -16);
      // A temperature record of other dimensions would leave points of the
      // level holding what the last step wrote there. Its kind was matched by
      // the read, and a shape code of its own changes none of its points.
      if (temperature_label[kLabelDim1] != jbuf[kLabelDim1] || temperature_label[kLabelDim2] != jbuf[kLabelDim2]) {
        print_records_transferred(nsets);
        fail(-22, "THE \"TEMP\" RECORD OF LEVEL " + std::to_string(s.lev[l - 1]) + " IN STEP " +
                      std::to_string(s.history_steps(nsets) + 1) + " HAS " + label_shape_text(temperature_label) +
                      ", THE \"LNSP\" RECORD " + label_shape_text(jbuf));
      }
    }
    if (nsets == 0) log_line("0 NUMBER OF MISSING MOISTURE LEVELS IS: " + fmt_int(msg, 3));

    // The rows of this grid; a record whose rows would reach past the field
    // capacity cannot be processed.
    const integer nrows = ibuf[kLabelDim2];
    if (nrows > maxx / s.ilg) {
      print_records_transferred(nsets);
      fail(-21, "THE \"SHUM\" RECORDS OF STEP " + std::to_string(s.history_steps(nsets) + 1) + " HAVE " + std::to_string(nrows) +
                    " ROWS, MORE THAN A FIELD OF " + std::to_string(s.ilg) + " POINTS PER ROW CAN HOLD");
    }
    profile.start(StepProfile::kRows);
    rows.run(s, msg, f, nrows);
    profile.start(StepProfile::kWrite);

    ibuf[kLabelPack] = 4;
    jbuf[kLabelPack] = 4;
    jbuf[kLabelLevel] = 1;
    const bool first = nsets == 0;
    out.add(11, "CLDS", f.tc, jbuf, first);
    out.add(13, "TLWC", f.wf, jbuf, first);
    for (integer l = 1; l <= s.nlev; ++l) {
      ibuf[kLabelLevel] = s.lev[l - 1];
      const bool print = first && l == 1;
      out.add(12, "ICLD", &f.shum[fidx(1, l)], ibuf, print);
      out.add(14, "IEMI", &f.emi[fidx(1, l)], ibuf, print);
      out.add(15, "ITAC", &f.tf[fidx(1, l)], ibuf, print);
      out.add(16, "ZTAC", &f.tauz[fidx(1, l)], ibuf, print);
      out.add(17, "LWCD", &f.lwcd[fidx(1, l)], ibuf, print);
      out.add(18, "RADE", &f.rade[fidx(1, l)], ibuf, print);
      out.add(19, " RHC", &f.rh[fidx(1, l)], ibuf, print);
    }
    for (integer n = 1; n <= s.nblks; ++n) {
      ibuf[kLabelLevel] = 900 + n;
      const bool print = first && n == 1;
      out.add(20, "ICLD", &f.xtracld[fidx(1, n)], ibuf, print);
      out.add(21, "ITAC", &f.xtratau[fidx(1, n)], ibuf, print);
      out.add(22, "IEMI", &f.xtraemi[fidx(1, n)], ibuf, print);
    }
    out.write_all();
    nsets = nsets + 1;
    profile.step_done(nsets, rows.threads());
    progress.step_done(nsets);
  }
}

}  // namespace

void nephrun_main(int argc, char** argv) {
  answer_help_or_version(argc, argv);
  // A file-size limit makes a write fail, reported as any failed write,
  // instead of killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
  enable_fp_traps();
  integer nf = 20;
  jclpnt(nf, kUnits, argc, argv);
  static RunSettings settings;
  set_up(settings);
  RowDriver rows(settings);
  step_loop(settings, rows);
}

}  // namespace nephrun
