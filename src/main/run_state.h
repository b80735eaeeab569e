// State of one diagnostic run: the settings fixed at set-up and the
// whole-field arrays of a step.
//
// Everything large has a fixed capacity for the largest grid (193 x 96 points,
// 100 levels, 5 blocks) and is allocated once for the run. Whole-field arrays
// hold point ij (1-based) of level l at [(ij - 1) + (l - 1) * maxx].
#pragma once

#include <cstddef>

#include "common/numeric.h"

namespace nephrun {

inline constexpr integer kRecordWords = 8 + maxx;   // a record buffer: label and payload

// Settings left by the set-up for the step loop and the rows.
struct RunSettings {
  integer lev[maxl] = {};      // level codes of the moisture file, top first
  integer nlev = 0;
  real sh[maxl] = {};          // level values of the temperature file
  real shb[maxl] = {};         // interface below each level
  real ach[maxl] = {}, bch[maxl] = {};  // sigma of a level = ach / ps + bch
  real ah[maxl] = {}, bh[maxl] = {};    // the same for the interfaces
  integer lay = 0;
  integer icoord = 0;          // name word
  real plid = 0.0;
  real delt = 0.0;
  integer nblks = 0;
  integer levtop[maxblocks] = {}, levbase[maxblocks] = {};
  integer kind = 0;            // name word of the records to read
  integer ilg = 0, ilat = 0, nwds = 0, il1 = 0, il2 = 0;
  // Form the whole overlap matrix of every column (the reference path) in
  // place of the entries the diagnostics read. Same results, more time.
  bool full_overlap = false;
  // History steps between the first step and this run's second step, when the
  // run is one chunk of a longer history (its input holds the history's first
  // step, then the chunk's steps): the lines that name a step name it as the
  // whole history counts it.
  integer step_offset = 0;

  // The history's count of steps for `nsets` steps of this run.
  integer history_steps(integer nsets) const { return nsets >= 1 ? nsets + step_offset : nsets; }
};

// Whole-field arrays of one step.
struct FieldArrays {
  real p[maxx];        // log surface pressure as read, then surface pressure in Pa
  real wf[maxx];       // column liquid water
  real tc[maxx];       // total cloud cover
  real pbltop[maxx], tconv[maxx], gcover[maxx];
  real tf[maxx * maxl];    // temperature in, optical thickness x cloud amount out
  real shum[maxx * maxl];  // specific humidity in, cloud amount out
  real tauz[maxx * maxl], emi[maxx * maxl], lwcd[maxx * maxl], rade[maxx * maxl], rh[maxx * maxl];
  real xtracld[maxx * maxblocks], xtratau[maxx * maxblocks], xtraemi[maxx * maxblocks];
};

// Index of point ij (1-based) of level l (1-based) in a whole-field array.
constexpr std::size_t fidx(integer ij, integer l) { return static_cast<std::size_t>((ij - 1) + (l - 1) * maxx); }

}  // namespace nephrun
