// The row diagnostics: one latitude row of one step, from the whole-field
// inputs to the whole-field diagnostics.
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <new>

#include "main/rows.h"

#include "history/units.h"
#include "physics/constants.h"
#include "physics/moist.h"

namespace nephrun {

// process_row fills t and q from level index 2 on, so these values are set once per storage and
// not once per row.
void init_row_storage(RowStorage& w) {
  for (integer i = 1; i <= maxi; ++i) {
    w.t[ridx(i, 1)] = 0.0;
    w.q[ridx(i, 1)] = 0.0;
    w.h[ridx(i, 1)] = 0.0;
  }
}

// The storage comes from calloc, so the deleter has to be free and not delete.
void FreeRowStorage::operator()(RowStorage* w) const { std::free(w); }

RowStorageBuffer new_row_storage() {
  void* p = std::calloc(1, sizeof(RowStorage));
  if (!p) throw std::bad_alloc();
  RowStorageBuffer w(static_cast<RowStorage*>(p));
  init_row_storage(*w);
  return w;
}

// Adds strictly from the first point to the last, because rounding makes a floating-point sum
// depend on its order. With nwds 0 the result is 0.0.
real moisture_sum(const real* level, integer nwds) {
  real sum = 0.0;
  for (integer ij = 1; ij <= nwds; ++ij) sum = sum + level[ij - 1];
  return sum;
}

// shum and tf hold inputs until process_row overwrites them, so for cloud amount and optical
// thickness the pointer leads to output values only after the row has run. An unknown unit gives
// null, and process_row indexes the result unchecked: a unit added to an output list needs a case
// here too.
real* output_values(FieldArrays& f, integer output) {
  switch (output) {
    case unit::kTotalCloudCover: return f.tc;
    case unit::kColumnLiquidWater: return f.wf;
    case unit::kCloudAmount: return f.shum;
    case unit::kEmissivity: return f.emi;
    case unit::kOpticalThickness: return f.tf;
    case unit::kOpticalThicknessPer100hPa: return f.tauz;
    case unit::kWaterContent: return f.lwcd;
    case unit::kEffectiveRadius: return f.rade;
    case unit::kRelativeHumidity: return f.rh;
    case unit::kBlockCloudCover: return f.xtracld;
    case unit::kBlockOpticalThickness: return f.xtratau;
    case unit::kBlockEmissivity: return f.xtraemi;
  }
  return nullptr;
}

namespace {

constexpr integer kStepFields = static_cast<integer>(std::size(unit::kStepOutputs));
constexpr integer kLevelFields = static_cast<integer>(std::size(unit::kLevelOutputs));
constexpr integer kBlockFields = static_cast<integer>(std::size(unit::kBlockOutputs));

// Position of the unit in its list, or -1 so that output_field_index can go on to the next list.
template <std::size_t N>
integer place_in(const unit::OutputField (&outputs)[N], integer output) {
  for (std::size_t k = 0; k < N; ++k)
    if (outputs[k].unit == output) return static_cast<integer>(k);
  return -1;
}

}  // namespace

integer output_field_count(const RunSettings& s) {
  return kStepFields + kLevelFields * s.nlev + kBlockFields * s.nblks;
}

// Step outputs come first, then all outputs of level 1, of level 2 and so on, then the blocks in
// the same way. With 2 step, 7 level and 3 block outputs and 10 levels, the first output of level
// 3 is at 2 + 7 * 2 = 16 and the first of block 2 at 2 + 70 + 3 = 75. A unit in neither of the
// first two lists is taken to be a block output.
integer output_field_index(const RunSettings& s, integer unit, integer l) {
  if (const integer k = place_in(unit::kStepOutputs, unit); k >= 0) return k;
  if (const integer k = place_in(unit::kLevelOutputs, unit); k >= 0) return kStepFields + kLevelFields * (l - 1) + k;
  return kStepFields + kLevelFields * s.nlev + kBlockFields * (l - 1) + place_in(unit::kBlockOutputs, unit);
}

// Works on a copy of the row's columns in w: sigma and interface temperatures first, then
// humidity, then cloud overlap, and last the diagnostics. Only the first ilg - 1 points are
// computed; the last point of a row repeats the first and is copied at the end of each stage.
void process_row(const RunSettings& s, const RowInputs& in, FieldArrays& f, RowStorage& w, const RowTask& task) {
  const integer msg = task.msg;
  const integer r = task.row;
  FieldExtremes* const extremes = task.extremes;
  const integer stride = task.stride;
  const integer ilg = s.ilg;
  const integer nlev = s.nlev;
  const integer il1 = 1;
  const integer il2 = ilg - 1;
  // For row 2 of a grid with ilg 193, istart is 194 and iend 385, the last computed point; point
  // 386 is the repeated one.
  const integer istart = (r - 1) * ilg + 1;
  const integer iend = istart + ilg - 2;

  // Gather the row's columns.
  for (integer i = il1; i <= il2; ++i) {
    const integer ij = istart + i - 1;
    w.psfc[i - 1] = in.p[ij - 1];
    w.gc[i - 1] = in.gcover[ij - 1];
  }
  for (integer l = 1; l <= nlev; ++l) {
    for (integer i = il1; i <= il2; ++i) {
      const integer ij = istart + i - 1;
      // Level l goes to level index l + 1, since index 1 is the extra level on top. The copy has
      // to be complete before the diagnostics, because in.tf and in.shum may be the very arrays
      // that receive optical thickness and cloud amount below.
      w.t[ridx(i, l + 1)] = in.tf[fidx(ij, l)];
      w.q[ridx(i, l + 1)] = in.shum[fidx(ij, l)];
    }
  }
  // The column liquid water sums the levels from zero.
  for (integer i = il1; i <= il2; ++i) f.wf[istart + i - 2] = 0.0;

  // Sigma of the levels and interfaces for each column's surface pressure.
  for (integer l = 1; l <= nlev; ++l) {
    const real ach = s.ach[l - 1], bch = s.bch[l - 1], ah = s.ah[l - 1], bh = s.bh[l - 1];
    for (integer i = il1; i <= il2; ++i) {
      // shj is indexed by the level itself, while shtj holds the interface below level l at l + 1
      // and the lid at 1. Level l therefore lies between shtj indices l and l + 1.
      w.shj[ridx(i, l)] = ach / w.psfc[i - 1] + bch;
      w.shtj[ridx(i, l + 1)] = ah / w.psfc[i - 1] + bh;
    }
  }
  for (integer i = il1; i <= il2; ++i) w.shtj[ridx(i, 1)] = s.plid / w.psfc[i - 1];
  for (integer l = 1; l <= nlev; ++l)
    for (integer i = il1; i <= il2; ++i) w.dshj[ridx(i, l)] = w.shtj[ridx(i, l + 1)] - w.shtj[ridx(i, l)];

  // Interface temperatures, from the temperatures before any adjustment.
  for (integer i = il1; i <= il2; ++i) {
    // The top interface takes the temperature of the first level. The lowest one is carried from
    // the last level down to sigma 1 by the power law.
    w.tb[ridx(i, 1)] = w.t[ridx(i, 2)];
    w.tb[ridx(i, nlev + 1)] = w.t[ridx(i, nlev + 1)] / std::pow(w.shj[ridx(i, nlev)], params.rgocp);
  }
  for (integer l = 1; l <= nlev - 1; ++l) {
    for (integer i = il1; i <= il2; ++i) {
      // Interpolates linearly in the logarithm of sigma; a + b = c, so the weights add up to one
      // and the nearer level counts more. For levels at sigma 0.2 and 0.8 with the interface at
      // 0.4, a and b are both ln 2 and c is ln 4, which gives the plain mean. Neighbouring levels
      // need different sigmas, or c is zero.
      const real a = std::log(w.shj[ridx(i, l + 1)] / w.shtj[ridx(i, l + 1)]);
      const real b = std::log(w.shtj[ridx(i, l + 1)] / w.shj[ridx(i, l)]);
      const real c = std::log(w.shj[ridx(i, l + 1)] / w.shj[ridx(i, l)]);
      w.tb[ridx(i, l + 1)] = (a * w.t[ridx(i, l + 1)] + b * w.t[ridx(i, l + 2)]) / c;
    }
  }

  // Relative humidity and large-scale condensation on model levels.
  const RowExtent points{.ilg = maxi, .il1 = il1, .il2 = il2};
  const Relhum4Work rw{.sphj = w.sphj, .dqr = w.dqr, .dqmax = w.dqmax, .hthresh = w.hthresh, .dth = w.dth,
                       .dqh = w.dqh, .qsj = w.qsj, .dqj = w.dqj, .ht = w.ht, .h = w.hrow, .hs = w.hs,
                       .eph = w.eph, .y = w.y, .hz = w.hz, .ej = w.ej, .dqex = w.dqex, .dqep = w.dqep};
  const VapourExponentials vp{w.vp_temp, w.vp_ef, w.vp_ew, w.vp_ei};
  // The same storage as vp, starting one level index later: relhum4 counts from the first model
  // level, clouds6_layers from the extra level. Both offsets have to stay in step with those of t,
  // q and h below.
  const VapourExponentials vp_levels{w.vp_temp + maxi, w.vp_ef + maxi, w.vp_ew + maxi, w.vp_ei + maxi};
  // The row arrays with the extra level are passed from index 2 on; dshj and shj have no such
  // level and go in unshifted.
  const Relhum4Row levels{.rh = w.h + maxi,
                          .t = w.t + maxi,
                          .q = w.q + maxi,
                          .pressg = w.psfc,
                          .del = w.dshj,
                          .shj = w.shj,
                          .p = w.pmid,
                          .ilev = nlev,
                          .msg = msg};
  relhum4(levels, points, rw, s.full_overlap ? nullptr : &vp_levels);
  // Level indices 2 to msg + 1 are model levels 1 to msg. This has to follow relhum4, whose output
  // is h, and precede the cloud code, which reads it.
  for (integer k = 2; k <= msg + 1; ++k)
    for (integer i = il1; i <= il2; ++i) w.h[ridx(i, k)] = 0.0;

  // Clouds and their overlap: the bands of the overlap matrix for the levels,
  // a few entries off the bands for the total cover and the blocks.
  const Clouds6Work cw{.clstfac = w.clstfac, .dz = w.dz, .wcdw = w.wcdw, .wcdi = w.wcdi, .wclw = w.wclw,
                       .wcli = w.wcli, .radeqvw = w.radeqvw, .radeqvi = w.radeqvi, .fracw = w.fracw,
                       .ccld = w.ccld, .gamsat = w.gamsat, .ratio = w.ratio, .gamma = w.gamma, .h0 = w.h0,
                       .zrdm = w.zrdm, .cref = w.cref, .eref = w.eref};
  const Clouds6Row layers{.tac = w.tac,
                          .shj = w.shj,
                          .shtj = w.shtj,
                          .tf = w.tb,
                          .t = w.t,
                          .h = w.h,
                          .cg = w.cg,
                          .psfc = w.psfc,
                          .gc = w.gc,
                          .radeqv = w.radeqv,
                          .wcl = w.wcl,
                          .wcd = w.wcd,
                          .lev = nlev + 1};
  OverlapEntry entries[1 + 2 * maxblocks];
  integer nentries = 0;
  entries[nentries++] = {1, nlev + 2, &f.tc[istart - 1]};
  for (integer n = 1; n <= s.nblks; ++n) {
    // Block bounds are level numbers, and the overlap boundaries are shifted by one like the row
    // arrays. A block from 1 to 5 reads its cover at (2, 6) and its emissivity-weighted cover at
    // the mirrored entry (6, 2).
    const integer top = s.levtop[n - 1] + 1, base = s.levbase[n - 1] + 1;
    entries[nentries++] = {top, base, &f.xtracld[fidx(istart, n)]};
    entries[nentries++] = {base, top, &f.xtraemi[fidx(istart, n)]};
  }
  OverlapBands bands;
  // Both branches must leave the same things behind: the bands for the level loop and the values
  // of every entry in its out array.
  if (s.full_overlap) {
    clouds6(w.cmtx, kOverlapExtent, layers, points, cw);
    bands = bands_of_matrix(w.cmtx, maxi, kOverlapExtent);
    for (integer k = 0; k < nentries; ++k) {
      const OverlapEntry& e = entries[k];
      const real* from = w.cmtx + (e.a - 1) * maxi + (e.b - 1) * maxi * kOverlapExtent;
      for (integer i = il1; i <= il2; ++i) e.out[i - 1] = from[i - 1];
    }
  } else {
    bands = OverlapBands{w.amount, w.emitted, maxi};
    clouds6_layers(bands, layers, points, cw, &vp);
    // The scans reuse zrdm, cref and eref, which clouds6_layers has as work vectors, so they can
    // start only when it has finished.
    overlap_entries(bands, entries, nentries, OverlapScanWork{w.cover, w.ecover, w.zrdm, w.cref, w.eref}, il1, il2);
  }

  // Per-level diagnostics. The bands are capped as every entry of the matrix
  // is (the matrix of the reference path is capped already; capping again
  // changes nothing).
  for (integer l = 1; l <= nlev; ++l) {
    const real* amount = &bands.amount_at(1, l + 1);
    const real* emitted = &bands.emitted_at(1, l + 1);
    for (integer i = il1; i <= il2; ++i) {
      const integer ij = istart + i - 1;
      const real c = min_of(amount[i - 1], 0.999);
      const real tac = w.tac[ridx(i, l + 1)];
      // From here on f.tf holds optical thickness times cloud amount; the block sums further down
      // rely on it.
      f.tf[fidx(ij, l)] = tac * c;
      // The sigma difference times the surface pressure is the layer's thickness in Pa, and 10000
      // Pa are 100 hPa. An optical thickness of 2 over 0.05 * 100000 = 5000 Pa gives 4.
      f.tauz[fidx(ij, l)] =
          ((tac * c) * 10000.0) / ((w.shtj[ridx(i, l + 1)] - w.shtj[ridx(i, l)]) * in.p[ij - 1]);
      f.shum[fidx(ij, l)] = c;
      f.emi[fidx(ij, l)] = min_of(emitted[i - 1], 0.999);
      f.wf[ij - 1] = f.wf[ij - 1] + w.wcl[ridx(i, l + 1)] * c;
      f.lwcd[fidx(ij, l)] = std::log10(w.wcd[ridx(i, l + 1)]);
      f.rade[fidx(ij, l)] = w.radeqv[ridx(i, l + 1)];
      f.rh[fidx(ij, l)] = w.h[ridx(i, l + 1)];
    }
    // Fills the repeated last point, which has to happen before the extremes are taken because
    // they cover all ilg points.
    for (real* field : {f.tf, f.tauz, f.shum, f.emi, f.lwcd, f.rade, f.rh})
      field[fidx(iend + 1, l)] = field[fidx(istart, l)];
    // The level's fields are complete for this row's points.
    if (extremes) {
      for (const unit::OutputField& o : unit::kLevelOutputs)
        extremes[output_field_index(s, o.unit, l) * stride] =
            extremes_of(&output_values(f, o.unit)[fidx(istart, l)], ilg);
    }
  }
  // The column sum in wf is complete only after the last level, so its repeated point and the step
  // extremes wait until here. As a 0-based index, iend is point iend + 1.
  f.wf[iend] = f.wf[istart - 1];
  f.tc[iend] = f.tc[istart - 1];
  if (extremes) {
    for (const unit::OutputField& o : unit::kStepOutputs)
      extremes[output_field_index(s, o.unit, 1) * stride] = extremes_of(&output_values(f, o.unit)[istart - 1], ilg);
  }

  // Layer blocks: cover and emissivity-weighted cover came with the overlap.
  for (integer n = 1; n <= s.nblks; ++n) {
    const integer top = s.levtop[n - 1], base = s.levbase[n - 1];
    for (integer i = il1; i <= il2; ++i) {
      const integer ij = istart + i - 1;
      real sum = 0.0;
      // The base level is left out, so blocks that share a bound count no level twice: top 3 and
      // base 6 add levels 3, 4 and 5. Equal bounds give 0.
      for (integer k = top; k <= base - 1; ++k) sum = sum + f.tf[fidx(ij, k)];
      f.xtratau[fidx(ij, n)] = sum;
    }
    for (real* field : {f.xtracld, f.xtratau, f.xtraemi}) field[fidx(iend + 1, n)] = field[fidx(istart, n)];
    if (extremes) {
      for (const unit::OutputField& o : unit::kBlockOutputs)
        extremes[output_field_index(s, o.unit, n) * stride] =
            extremes_of(&output_values(f, o.unit)[fidx(istart, n)], ilg);
    }
  }
}

}  // namespace nephrun
