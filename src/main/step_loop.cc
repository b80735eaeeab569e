#include "main/step_loop.h"

#include <cmath>
#include <string>

#include "jobctl/namewords.h"
#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "main/fpe.h"
#include "main/messages.h"
#include "main/output_writer.h"
#include "main/profile.h"
#include "main/unit_numbers.h"
#include "main/usage.h"
#include "recio/recio.h"

namespace nephrun {

namespace {

// Reads one surface field of a step; codes are those of a missing first
// record and of a label that disagrees with the step's "LNSP" label. After
// the first step a unit may end (its last field then serves the later steps),
// but a damaged record is a damaged history, as on unit 3.
void read_surface_field(integer unit, const char* name, real* field, integer nsets, integer missing_code,
                        integer mismatch_code, const RunSettings& s, const integer* lnsp_label,
                        integer* surface_label) {
  bool ok = false;
  ReadStatus how = getfld2(unit, field, s.kind, -1, nc4to8(name), 1, surface_label, maxx, ok);
  if (!ok && nsets == 0) xit("NEPHRUN", missing_code);
  if (how == ReadStatus::Damaged) {
    print_records_transferred(nsets);
    fail(-20, "UNIT " + std::to_string(unit) + " HOLDS A DAMAGED RECORD IN STEP " +
                  std::to_string(s.history_steps(nsets) + 1) + ": THE HISTORY IS INCOMPLETE");
  }
  if (nsets == 0) print_label_line(surface_label);
  bool same = false;
  cmplbl(0, lnsp_label, 0, surface_label, same);
  if (!same) xit("NEPHRUN", mismatch_code);
}

}  // namespace

void step_loop(const RunSettings& s, RowDriver& rows, FieldArrays& f, StepBuffers b) {
  integer nsets = 0;
  integer msg = 0;
  integer first_lnsp[kLabelWords] = {};
  Progress progress;
  StepProfile profile;
  OutputWriter out(rows.pool());
  for (;;) {
    set_fp_context_step(s.history_steps(nsets) + 1);
    profile.start(StepProfile::kRead);
    bool ok = false;
    ReadStatus how = getfld2(unit::kSurfacePressure, f.p, s.kind, -1, nc4to8("LNSP"), 1, b.lnsp_label, maxx, ok);
    if (!ok && nsets == 0) xit("NEPHRUN", -7);
    if (nsets == 0) print_label_line(b.lnsp_label);
    if (!ok) {
      print_records_transferred(nsets);
      if (how == ReadStatus::Damaged)
        fail(-20, "UNIT 3 HOLDS A DAMAGED RECORD AFTER STEP " + std::to_string(s.history_steps(nsets)) +
                      ": THE HISTORY IS INCOMPLETE");
      progress.finish();
      xit("NEPHRUN", 0);
    }
    if (nsets == 0) {
      for (integer k = 0; k < kLabelWords; ++k) first_lnsp[k] = b.lnsp_label[k];
    } else {
      bool same = false;
      cmplbl(0, first_lnsp, 0, b.lnsp_label, same);
      if (!same) {
        print_records_transferred(nsets);
        fail(-21, "THE \"LNSP\" RECORD OF STEP " + std::to_string(s.history_steps(nsets) + 1) + " HAS " +
                      label_shape_text(b.lnsp_label) + ", THE FIRST STEP'S " + label_shape_text(first_lnsp));
      }
    }

    read_surface_field(unit::kBoundaryLayerTop, "PBLT", f.pbltop, nsets, -8, -9, s, b.lnsp_label, b.surface_label);
    read_surface_field(unit::kConvectionTop, " TCV", f.tconv, nsets, -10, -11, s, b.lnsp_label, b.surface_label);
    read_surface_field(unit::kGroundCover, "  GC", f.gcover, nsets, -12, -13, s, b.lnsp_label, b.surface_label);

    for (integer ij = 1; ij <= s.nwds; ++ij) {
      f.wf[ij - 1] = 0.0;
      f.p[ij - 1] = std::exp(f.p[ij - 1]) * 100.0;
    }

    for (integer l = 1; l <= s.nlev; ++l) {
      getfld2(unit::kTemperature, &f.tf[fidx(1, l)], s.kind, -1, nc4to8("TEMP"), s.lev[l - 1], b.level_label, maxx, ok);
      if (nsets == 0 && l == 1) print_label_line(b.level_label);
      if (!ok) {
        print_records_transferred(nsets);
        xit("NEPHRUN", -14);
      }
      // Kept for the dimension check below, made once the level's moisture
      // record has been read and checked.
      integer temperature_label[kLabelWords];
      for (integer k = 0; k < kLabelWords; ++k) temperature_label[k] = b.level_label[k];
      getfld2(unit::kMoisture, &f.shum[fidx(1, l)], s.kind, -1, nc4to8("SHUM"), s.lev[l - 1], b.level_label, maxx, ok);
      if (nsets == 0 && l == 1) print_label_line(b.level_label);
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
      cmplbl(0, b.level_label, 0, b.lnsp_label, same);
      if (!same) xit("NEPHRUN", -16);
      // A temperature record of other dimensions would leave points of the
      // level holding what the last step wrote there. Its kind was matched by
      // the read, and a shape code of its own changes none of its points.
      if (temperature_label[kLabelDim1] != b.lnsp_label[kLabelDim1] ||
          temperature_label[kLabelDim2] != b.lnsp_label[kLabelDim2]) {
        print_records_transferred(nsets);
        fail(-22, "THE \"TEMP\" RECORD OF LEVEL " + std::to_string(s.lev[l - 1]) + " IN STEP " +
                      std::to_string(s.history_steps(nsets) + 1) + " HAS " + label_shape_text(temperature_label) +
                      ", THE \"LNSP\" RECORD " + label_shape_text(b.lnsp_label));
      }
    }
    if (nsets == 0) log_line("0 NUMBER OF MISSING MOISTURE LEVELS IS: " + fmt_int(msg, 3));

    // The rows of this grid; a record whose rows would reach past the field
    // capacity cannot be processed.
    const integer nrows = b.level_label[kLabelDim2];
    if (nrows > maxx / s.ilg) {
      print_records_transferred(nsets);
      fail(-21, "THE \"SHUM\" RECORDS OF STEP " + std::to_string(s.history_steps(nsets) + 1) + " HAVE " +
                    std::to_string(nrows) + " ROWS, MORE THAN A FIELD OF " + std::to_string(s.ilg) +
                    " POINTS PER ROW CAN HOLD");
    }
    profile.start(StepProfile::kRows);
    rows.run(s, msg, f, nrows);
    profile.start(StepProfile::kWrite);

    b.level_label[kLabelPack] = 4;
    b.lnsp_label[kLabelPack] = 4;
    b.lnsp_label[kLabelLevel] = 1;
    const bool first = nsets == 0;
    out.add(unit::kTotalCloudCover, "CLDS", f.tc, b.lnsp_label, first);
    out.add(unit::kColumnLiquidWater, "TLWC", f.wf, b.lnsp_label, first);
    for (integer l = 1; l <= s.nlev; ++l) {
      b.level_label[kLabelLevel] = s.lev[l - 1];
      const bool print = first && l == 1;
      out.add(unit::kCloudAmount, "ICLD", &f.shum[fidx(1, l)], b.level_label, print);
      out.add(unit::kEmissivity, "IEMI", &f.emi[fidx(1, l)], b.level_label, print);
      out.add(unit::kOpticalThickness, "ITAC", &f.tf[fidx(1, l)], b.level_label, print);
      out.add(unit::kOpticalThicknessPer100hPa, "ZTAC", &f.tauz[fidx(1, l)], b.level_label, print);
      out.add(unit::kWaterContent, "LWCD", &f.lwcd[fidx(1, l)], b.level_label, print);
      out.add(unit::kEffectiveRadius, "RADE", &f.rade[fidx(1, l)], b.level_label, print);
      out.add(unit::kRelativeHumidity, " RHC", &f.rh[fidx(1, l)], b.level_label, print);
    }
    for (integer n = 1; n <= s.nblks; ++n) {
      b.level_label[kLabelLevel] = 900 + n;
      const bool print = first && n == 1;
      out.add(unit::kBlockCloudCover, "ICLD", &f.xtracld[fidx(1, n)], b.level_label, print);
      out.add(unit::kBlockOpticalThickness, "ITAC", &f.xtratau[fidx(1, n)], b.level_label, print);
      out.add(unit::kBlockEmissivity, "IEMI", &f.xtraemi[fidx(1, n)], b.level_label, print);
    }
    out.write_all();
    nsets = nsets + 1;
    profile.step_done(nsets, rows.threads());
    progress.step_done(nsets);
  }
}

}  // namespace nephrun
