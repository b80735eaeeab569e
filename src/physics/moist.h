// Relative humidity with large-scale condensation (relhum4) and the cloud
// scheme with its overlap matrix (clouds6).
//
// Both work on one latitude row. Two-dimensional arrays are stored point
// fastest with the leading dimension ilg given by the caller: element (i, l),
// both counted from 1, is at offset (i - 1) + (l - 1) * ilg. Only points
// il1 ... il2 are touched. Every work array is supplied by the caller; the
// routines allocate nothing, print nothing and never end the run.
#pragma once

#include <cstddef>

#include "common/by_name.h"
#include "common/numeric.h"

namespace nephrun {

// The points a routine works on in a row: the leading dimension ilg of its
// two-dimensional arrays and points il1 ... il2 (1-based).
struct RowExtent {
  ByName by_name = {};
  integer ilg, il1, il2;
};

// Work vectors of relhum4, each of at least il2 values. After the call they
// hold the values of the lowest level (dqmax and dqep only at points where
// that level took up precipitation; elsewhere they keep older values).
struct Relhum4Work {
  ByName by_name = {};
  real *sphj, *dqr, *dqmax, *hthresh, *dth, *dqh, *qsj, *dqj, *ht, *h, *hs, *eph, *y, *hz, *ej, *dqex, *dqep;
};

// The row of relhum4: rh (out), t and q (in and out) and p (out, mid-layer
// pressure in hPa) are (ilg, ilev) arrays, as are del (sigma thickness) and
// shj (mid-layer sigma); pressg is surface pressure (Pa) per point. Levels
// msg + 1 ... ilev are diagnosed.
struct Relhum4Row {
  ByName by_name = {};
  real* rh;
  real* t;
  real* q;
  const real* pressg;
  const real* del;
  const real* shj;
  real* p;
  integer ilev;
  integer msg;
};

// The three exponentials of the saturation vapour pressure at a temperature
// T, per point and level, in arrays laid out as the temperatures: the water
// weight's ef = exp(-0.003102 (t1s - T)^2), water's ew = exp(a - b / T) and
// ice's ei = exp(aice - bice / T). relhum4 leaves them for the temperature of
// its second vapour pressure (T1, the temperature after condensation), and
// temp holds that temperature; at the end of the level it stores T1 + ht dqex,
// which has the bits of T1 wherever no supersaturation was left. Where T1 >=
// t1s the weight's and the ice's were not evaluated: ef and ei hold -1 (no
// exponential is negative). Where relhum4 left nothing (levels above its
// first, points the reference finished) temp holds the level's final
// temperature with its sign bit flipped, which that temperature never
// matches. clouds6_layers takes a value only where temp has the bits of its
// own temperature, and evaluates it elsewhere.
struct VapourExponentials {
  real *temp, *ef, *ew, *ei;
};

// Diagnoses relative humidity rh (levels msg+1 ... ilev) and adjusts t and q
// in place by large-scale condensation, level by level from the top; p
// receives the mid-layer pressure. A negative msg skips no level, as msg = 0
// does.
//
// Bit for bit the results of relhum4_reference, work vectors included, with
// the same floating-point exceptions (the first trapping operation is the
// reference's), in less time: the points of a level are evaluated in
// vectorised chunks, and exponentials whose result cannot matter are not
// called (relhum4.cc gives the argument for each). Given exps, (ilg, ilev)
// arrays, it also leaves there the exponentials of each point and level
// (levels 1 ... ilev, points il1 ... il2) for clouds6_layers.
void relhum4(const Relhum4Row& row, const RowExtent& points, const Relhum4Work& w,
             const VapourExponentials* exps = nullptr);

// The same, one point after another with every formula in its written order:
// the reference that relhum4 is tested against.
void relhum4_reference(const Relhum4Row& row, const RowExtent& points, const Relhum4Work& w);

// Work storage of clouds6: the first nine are (ilg, levels) arrays, the rest
// vectors of at least il2 values.
struct Clouds6Work {
  ByName by_name = {};
  real *clstfac, *dz, *wcdw, *wcdi, *wclw, *wcli, *radeqvw, *radeqvi, *fracw;
  real *ccld, *gamsat, *ratio, *gamma, *h0, *zrdm, *cref, *eref;
};

// The row of the cloud scheme, layers K = 2 ... lev (layer 1 is never
// diagnosed). Inputs: t(I,K) layer temperature, tf(I,K) half-level
// temperature, shtj(I,K) half-level sigma, shj(I,K-1) full-level sigma of
// layer K, h(I,K) relative humidity, psfc(I) surface pressure (Pa), gc(I)
// ground cover (< -0.5 land). Outputs: tac, radeqv, wcl, wcd (ilg, levels);
// cg (ilg, 2, levels).
struct Clouds6Row {
  ByName by_name = {};
  real* tac;
  const real* shj;
  const real* shtj;
  const real* tf;
  const real* t;
  const real* h;
  real* cg;
  const real* psfc;
  const real* gc;
  real* radeqv;
  real* wcl;
  real* wcd;
  integer lev;
};

// Cloud scheme of the row, with the full overlap matrix: cmtx(I,a,b) with
// a, b = 1 ... lev + 1, extents (ilg, mlevp1, mlevp1).
void clouds6(real* cmtx, integer mlevp1, const Clouds6Row& row, const RowExtent& points, const Clouds6Work& w);

// The overlap pass of clouds6 on its own (the reference for any faster
// overlap code). On entry cmtx(I,K,K+1) holds the cloud amount of layer K and
// cmtx(I,K+1,K) that amount times the layer's emissivity, K = 1 ... lev; it
// fills cmtx(I,K,J) and cmtx(I,J,K), J >= K + 2, with the uncapped cover and
// emissivity-weighted cover of layers K ... J-1, and touches no other entry.
// zrdm, cref and eref are work vectors of at least il2 values.
void clouds6_overlap(real* cmtx, real* zrdm, real* cref, real* eref, integer ilg, integer il1, integer il2,
                     integer levp1, integer lev, integer mlevp1);

// The two bands next to the diagonal of the overlap matrix, wherever they are
// stored: amount(I,K) = cmtx(I,K,K+1), the cloud amount of layer K, and
// emitted(I,K) = cmtx(I,K+1,K), that amount times the layer's emissivity.
// Column I (1-based) of layer K is at [(I - 1) + (K - 1) * stride].
struct OverlapBands {
  real* amount;
  real* emitted;
  std::ptrdiff_t stride;
  real& amount_at(integer i, integer k) const { return amount[(i - 1) + (k - 1) * stride]; }
  real& emitted_at(integer i, integer k) const { return emitted[(i - 1) + (k - 1) * stride]; }
};

// The bands as they lie inside a full matrix of extents (ilg, mlevp1, mlevp1).
OverlapBands bands_of_matrix(real* cmtx, integer ilg, integer mlevp1);

// Passes 1 and 2 of clouds6: every layer quantity and the two bands (layer 1
// clear: amount and emitted 0, tac 0), without the rest of the matrix. Bit
// for bit the results of clouds6_layers_reference, work storage included,
// with the same floating-point exceptions, in vectorised chunks of columns
// and without the calls whose result cannot matter (clouds6.cc gives the
// argument for each). exps, when given, are (ilg, lev) arrays laid out as t
// (layer k at level k) that relhum4 filled on the same temperatures: the
// vapour pressure's exponentials are taken from there wherever they hold for
// the layer's temperature. The constants must not change between the calls.
void clouds6_layers(const OverlapBands& bands, const Clouds6Row& row, const RowExtent& points, const Clouds6Work& w,
                    const VapourExponentials* exps = nullptr);

// The layer passes one column after another, every formula in its written
// order: the reference of clouds6_layers, and the passes clouds6 makes.
void clouds6_layers_reference(const OverlapBands& bands, const Clouds6Row& row, const RowExtent& points,
                              const Clouds6Work& w);

// One entry of the capped overlap matrix wanted for columns il1 ... il2:
// out[I - 1] = cmtx(I,a,b) as clouds6 leaves it (1 <= a, b <= levp1).
struct OverlapEntry {
  integer a, b;
  real* out;
};

// The entries from the bands of clouds6_layers, without forming the matrix:
// each entry off the bands comes from the one scan of the overlap pass that
// starts at boundary min(a, b), carried down to max(a, b), and every value is
// capped at 0.999 as clouds6 caps it. Bit for bit the values of clouds6.
// Work vectors of at least il2 values: cover, ecover, zrdm, cref, eref.
struct OverlapScanWork {
  real *cover, *ecover, *zrdm, *cref, *eref;
};
void overlap_entries(const OverlapBands& bands, const OverlapEntry* entries, integer count,
                     const OverlapScanWork& w, integer il1, integer il2);

}  // namespace nephrun
