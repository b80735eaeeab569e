// The row diagnostics: one latitude row of one step, from the whole-field
// inputs to the whole-field diagnostics, and the storage a row needs.
#pragma once

#include <cstddef>
#include <memory>

#include "common/by_name.h"
#include "common/numeric.h"
#include "main/run_state.h"
#include "recio/recio.h"

namespace nephrun {

inline constexpr integer kRowLevels = maxl + 1;      // 101: the extra level above the model top
inline constexpr integer kOverlapExtent = maxl + 2;  // 102: boundaries of the overlap matrix

// The storage of one latitude row, owned by whoever processes the row. Row
// arrays hold point i (1-based) of level index k at [(i - 1) + (k - 1) * maxi].
struct RowStorage {
  real psfc[maxi], gc[maxi];
  real t[maxi * kRowLevels], q[maxi * kRowLevels], h[maxi * kRowLevels];
  real shj[maxi * maxl], shtj[maxi * kRowLevels], dshj[maxi * maxl], tb[maxi * kRowLevels];
  real cmtx[maxi * kOverlapExtent * kOverlapExtent];  // the reference path only
  real amount[maxi * kOverlapExtent], emitted[maxi * kOverlapExtent];  // the bands of the matrix
  real tac[maxi * kRowLevels], radeqv[maxi * kRowLevels], wcl[maxi * kRowLevels], wcd[maxi * kRowLevels];
  real cg[maxi * 2 * kRowLevels];
  real pmid[maxi * kRowLevels];  // mid-layer pressure of relhum4
  // The vapour pressure's exponentials relhum4 leaves for clouds6_layers, and
  // the temperature they hold for (the fast path only).
  real vp_temp[maxi * kRowLevels], vp_ef[maxi * kRowLevels], vp_ew[maxi * kRowLevels], vp_ei[maxi * kRowLevels];

  // Work arrays of clouds6, one value per point and level.
  real clstfac[maxi * kRowLevels], dz[maxi * kRowLevels], wcdw[maxi * kRowLevels], wcdi[maxi * kRowLevels],
      wclw[maxi * kRowLevels], wcli[maxi * kRowLevels], radeqvw[maxi * kRowLevels], radeqvi[maxi * kRowLevels],
      fracw[maxi * kRowLevels];
  // Work vectors of relhum4, one value per point.
  real sphj[maxi], dqr[maxi], dqmax[maxi], hthresh[maxi], dth[maxi], dqh[maxi], qsj[maxi], dqj[maxi], ht[maxi],
      hrow[maxi], hs[maxi], eph[maxi], y[maxi], hz[maxi], ej[maxi], dqex[maxi], dqep[maxi];
  // Work vectors of clouds6 (the last three also serve the overlap scans).
  real ccld[maxi], gamsat[maxi], ratio[maxi], gamma[maxi], h0[maxi], zrdm[maxi], cref[maxi], eref[maxi];
  // Work vectors of the overlap scans.
  real cover[maxi], ecover[maxi];
};

// Row array index of point i, level index k (both 1-based).
constexpr std::size_t ridx(integer i, integer k) { return static_cast<std::size_t>((i - 1) + (k - 1) * maxi); }

// Sets the fixed 0.0 of level index 1 of t, q and h.
void init_row_storage(RowStorage& w);

// A row storage of its own (some 25 MB): zeroed pages from the system,
// touched only where a grid uses them, the fixed values set
// (std::bad_alloc when there is no memory for it).
struct FreeRowStorage {
  void operator()(RowStorage* w) const;
};
using RowStorageBuffer = std::unique_ptr<RowStorage, FreeRowStorage>;
RowStorageBuffer new_row_storage();

// The humidity of one level of the first step summed over its nwds points
// in point order: a level whose sum is zero is one of the moisture levels
// missing at the top (RowTask::msg).
real moisture_sum(const real* level, integer nwds);

// The whole-field values an output unit takes.
real* output_values(FieldArrays& f, integer output);

// The fields a step writes: one per output of the step, per output of each
// level and per output of each layer block, in the order the step writes
// them (history/units.h). output_field_index is the place in that order
// of output unit's field at level (or block) index l (not looked at for the
// outputs of the step).
integer output_field_count(const RunSettings& s);
integer output_field_index(const RunSettings& s, integer unit, integer l);

// The inputs of the rows of a step, laid out as the whole-field arrays: the
// surface pressure in Pa, the ground cover, and the temperature and
// specific humidity of every level. They may be the whole-field arrays
// themselves (the row reads all of its inputs before it writes a point) or
// the records as the step's reads left them.
struct RowInputs {
  ByName by_name = {};
  const real* p;
  const real* gcover;
  const real* tf;
  const real* shum;
};
inline RowInputs inputs_in(const FieldArrays& f) {
  return {.p = f.p, .gcover = f.gcover, .tf = f.tf, .shum = f.shum};
}

// One row of a step: msg, the moisture levels missing at the top of every
// column (their humidity is zero); row, 1-based. With extremes, the row
// also leaves there the extremes of its points of every field the step
// writes (extremes_of, recio/recio.h), those of the field at index k at
// extremes[k * stride], once the row has written them.
struct RowTask {
  ByName by_name = {};
  integer msg;
  integer row;
  FieldExtremes* extremes = nullptr;
  integer stride = 0;
};

// Gathers the task's row from the inputs, runs the physics and stores the
// row's diagnostics into the fields. Touches no point of any other row.
void process_row(const RunSettings& s, const RowInputs& in, FieldArrays& f, RowStorage& w, const RowTask& task);
// The row with its inputs in the whole-field arrays.
inline void process_row(const RunSettings& s, FieldArrays& f, RowStorage& w, const RowTask& task) {
  process_row(s, inputs_in(f), f, w, task);
}

}  // namespace nephrun
