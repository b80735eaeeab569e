// The reference evaluation of relhum4 and of the layer passes of clouds6:
// one point after another, every formula in its written order and grouping,
// nothing evaluated on a branch that is not taken (the program runs with
// floating-point traps enabled, so the reference is also the reference for
// which operation traps first).
//
// The fast routines of relhum4.cc and clouds6.cc finish a call here when
// their own evaluation raised a trapping exception, so the trap, if any,
// comes from exactly the operation that raises it here. The C library calls
// go through the type Calls (LibmCalls in the program), so that a benchmark
// can record the arguments of every call the formulas make.
#pragma once

#include <cmath>
#include <cstddef>

#include "physics/constants.h"
#include "physics/moist.h"

namespace nephrun::reference {

// The C library's own functions.
struct LibmCalls {
  static real exp(real x) { return std::exp(x); }
  static real log(real x) { return std::log(x); }
  static real pow(real x, real y) { return std::pow(x, y); }
};

// The constants relhum4 reads, from their groups.
struct Relhum4Constants {
  real t1s = htcp.t1s, a = eps.a, b = eps.b, eps1 = eps.eps1, eps2 = eps.eps2;
  real aice = epsice.aice, bice = epsice.bice, qmin = epsice.qmin, hm = adjpcp.hm, aa = adjpcp.aa;
};

// Saturation vapour pressure (hPa) blending water and ice below t1s. Both
// exponentials are always evaluated, the ice one weighted by 0 above t1s.
template <class Calls>
inline real blended_vapour_pressure(real tt, const Relhum4Constants& c) {
  real f;
  if (tt >= c.t1s) {
    f = 1.0;
  } else {
    const real d = c.t1s - tt;
    f = 0.0059 + 0.9941 * Calls::exp(-0.003102 * (d * d));
  }
  return f * Calls::exp(c.a - c.b / tt) + (1.0 - f) * Calls::exp(c.aice - c.bice / tt);
}

// Steps 1 and 2 of relhum4: no water carried down yet, and the mid-layer
// pressure (hPa) of every level.
inline void relhum4_pressures(const Relhum4Row& r, std::ptrdiff_t ilg, std::ptrdiff_t first, std::ptrdiff_t last,
                              const Relhum4Work& w) {
  for (std::ptrdiff_t i = first; i < last; ++i) w.dqr[i] = 0.0;
  for (integer l = 1; l <= r.ilev; ++l) {
    const std::ptrdiff_t off = (l - 1) * ilg;
    for (std::ptrdiff_t i = first; i < last; ++i) r.p[off + i] = r.shj[off + i] * r.pressg[i] * 0.01;
  }
}

// The first level of step 3. A negative msg would name levels above the
// first; it means no level is skipped.
inline integer relhum4_first_level(integer msg) { return msg + 1 > 1 ? msg + 1 : 1; }

// Step 3 of relhum4 for point i (zero-based) of the level at offset off.
template <class Calls>
inline void relhum4_point(const Relhum4Row& r, std::ptrdiff_t off, std::ptrdiff_t i, const Relhum4Work& w,
                          const Relhum4Constants& c) {
  const real tt = r.t[off + i];
  const real qq = r.q[off + i];
  const real pp = r.p[off + i];

  // Saturation humidity, relative humidity.
  real ej = blended_vapour_pressure<Calls>(tt, c);
  real sphj = c.eps1 * ej / (pp - c.eps2 * ej);
  const real h = max_of(qq, c.qmin) / sphj;
  r.rh[off + i] = min_of(h, 1.0);
  const real hthresh = c.hm;

  // Smoothed saturation curve.
  real hs;
  if (h <= hthresh) {
    hs = min_of(h, 1.0);
  } else {
    const real cc = hthresh;
    if (h + cc > 2.0) {
      hs = 1.0;
    } else if (h <= 1.0) {
      const real x = h - cc;
      hs = h - c.aa * (x * x * x);
    } else {
      const real x = 2.0 - cc - h;
      hs = 1.0 - c.aa * (x * x * x);
    }
  }

  const real qsj = hs * sphj;
  real dqj = qsj - qq;
  if (dqj > 0.0) {
    // Evaporation of precipitation from above, up to hthresh * sphj.
    const real dqmax = max_of(hthresh * sphj - qq, 0.0);
    const real dqep = max_of(-w.dqr[i] / r.del[off + i], 0.0);
    dqj = min_of(dqmax, dqep);
    w.dqmax[i] = dqmax;
    w.dqep[i] = dqep;
  }

  // Condensation with the second-order latent-heat correction. ht is a
  // literal quotient of this routine, not htcp's latent heats.
  const real ht = 2501000.0 / 1004.64;
  const real eph = c.eps2 * qsj / (c.eps1 * hs);
  const real y = (c.b / (tt * tt)) * qsj * (1.0 + eph);
  const real hz = ht * y / (tt * (1.0 + ht * y));
  real dqh = dqj / (1.0 + ht * y) * (1.0 + (dqj / y) * hz * hz * ((eph + 0.5) * c.b - tt));
  const real dth = -(ht * dqh);
  const real t1 = tt + dth;
  const real q1 = qq + dqh;

  // Supersaturation left at the heated temperature.
  ej = blended_vapour_pressure<Calls>(t1, c);
  sphj = c.eps1 * ej / (pp - c.eps2 * ej);
  const real dqex = max_of(q1 - sphj, 0.0);
  dqh = dqh - dqex;

  r.q[off + i] = q1 - dqex;
  r.t[off + i] = t1 + ht * dqex;
  w.dqr[i] = w.dqr[i] + r.del[off + i] * dqh;

  w.ej[i] = ej;
  w.sphj[i] = sphj;
  w.h[i] = h;
  w.hthresh[i] = hthresh;
  w.hs[i] = hs;
  w.qsj[i] = qsj;
  w.dqj[i] = dqj;
  w.ht[i] = ht;
  w.eph[i] = eph;
  w.y[i] = y;
  w.hz[i] = hz;
  w.dth[i] = dth;
  w.dqex[i] = dqex;
  w.dqh[i] = dqh;
}

// Step 3 of relhum4 from point `from` of level l to the last level, in the
// order of the reference: the rest of level l, then every later level from
// point `first`. Points are zero-based, [first, last).
template <class Calls>
void relhum4_levels_from(const Relhum4Row& r, integer l, std::ptrdiff_t from, std::ptrdiff_t ilg,
                         std::ptrdiff_t first, std::ptrdiff_t last, const Relhum4Work& w) {
  const Relhum4Constants c;
  for (; l <= r.ilev; ++l, from = first) {
    const std::ptrdiff_t off = (l - 1) * ilg;
    for (std::ptrdiff_t i = from; i < last; ++i) relhum4_point<Calls>(r, off, i, w, c);
  }
}

// Steps 1 and 2 of relhum4, then step 3 from its first level.
template <class Calls>
void relhum4_all(const Relhum4Row& r, const RowExtent& points, const Relhum4Work& w) {
  const std::ptrdiff_t first = points.il1 - 1, last = points.il2;
  relhum4_pressures(r, points.ilg, first, last, w);
  relhum4_levels_from<Calls>(r, relhum4_first_level(r.msg), first, points.ilg, first, last, w);
}

// The constants of clouds6 and those it reads from their groups.
struct Clouds6Constants {
  real pref = 101325.0, dzw = 150.0, dzi = 100.0, h0ice = 0.7, wcmin = 1.0E-5, cddw = 100.0, cddl = 500.0;
  real rhow = 1000.0, rhoi = 780.0, fctlayo = 0.5;
  real t1s = htcp.t1s, ai = htcp.ai, bi = htcp.bi, aw = htcp.aw, bw = htcp.bw;
  real grav = params.grav, rgas = params.rgas, rgocp = params.rgocp;
  real aice = epsice.aice, bice = epsice.bice, a = eps.a, b = eps.b, eps1 = eps.eps1, eps2 = eps.eps2;
  real hm = adjpcp.hm;
};

// The arrays of the layer passes of clouds6, with zero-based point i and
// one-based layer, band and boundary numbers.
struct Clouds6Arrays : Clouds6Row {
  OverlapBands bands;
  const Clouds6Work& w;
  std::ptrdiff_t ilg;
  std::ptrdiff_t lv(integer k) const { return (k - 1) * ilg; }                                   // (ilg, levels)
  std::ptrdiff_t band(integer j, integer k) const { return (j - 1) * ilg + (k - 1) * 2 * ilg; }  // cg
};

// Layer 1 is clear; its quantities other than tac are left as they were.
inline void clouds6_clear_top(const Clouds6Arrays& r, std::ptrdiff_t first, std::ptrdiff_t last) {
  real* amount1 = &r.bands.amount_at(1, 1);
  real* emitted1 = &r.bands.emitted_at(1, 1);
  for (std::ptrdiff_t i = first; i < last; ++i) {
    r.tac[r.lv(1) + i] = 0.0;
    amount1[i] = 0.0;
    emitted1[i] = 0.0;
  }
}

// Pass 1 of clouds6 at layer k, point i: cloud amount, phase, water
// contents, radii and optical factors.
template <class Calls>
inline void clouds6_pass1_point(const Clouds6Arrays& r, integer k, std::ptrdiff_t i, const Clouds6Constants& c) {
  const Clouds6Work& w = r.w;
  const std::ptrdiff_t lk = r.lv(k);
  const std::ptrdiff_t lkm = r.lv(k - 1);  // half-level above; full level of shj
  const real tt = r.t[lk + i];

  real fracw;
  if (tt >= c.t1s) {
    fracw = 1.0;
  } else {
    const real d = c.t1s - tt;
    fracw = Calls::exp(-((d * d) * 0.003102)) * 0.9941 + 0.0059;
  }
  w.fracw[lk + i] = fracw;

  // The same logarithm serves steps 2 and 15.
  const real lnsig = Calls::log(r.shtj[lk + i] / r.shtj[lkm + i]);
  w.ratio[i] = lnsig;
  const real gamma = max_of((1.0 - Calls::log(r.tf[lk + i] / r.tf[lkm + i]) / (lnsig * c.rgocp)) * tt, 0.0);
  w.gamma[i] = gamma;

  const real est = fracw * Calls::exp(c.a - c.b / tt) + (1.0 - fracw) * Calls::exp(c.aice - c.bice / tt);
  const real ht = fracw * (c.aw - c.bw * tt) + (1.0 - fracw) * (c.ai - c.bi * tt);
  const real p = r.psfc[i] * r.shj[lkm + i];
  const real qst = (c.eps1 * est) / (0.01 * p - c.eps2 * est);
  const real ga = (ht * qst) / (c.rgocp * tt);
  const real gb = ((ga * c.eps1) * ht) / tt;
  const real gamsat = ((gb - ga) * tt) / (gb + 1.0);
  w.gamsat[i] = gamsat;
  const real gamw = ((Calls::pow(c.pref / p, c.rgocp) * c.rgocp) / p) * gamsat;
  const real rho = p / (c.rgas * tt);
  const real clwc = 1000.0 / ht;

  const real excess = max_of(gamma - gamsat, 0.0) / gamsat;
  w.clstfac[lk + i] = excess * excess;
  const real dz = ((c.rgas / c.grav) * tt) * lnsig;
  w.dz[lk + i] = dz;

  const real dpmixw = (rho * c.grav) * c.dzw;
  const real dpmixi = (rho * c.grav) * c.dzi;
  const real pfac = Calls::pow(p / c.pref, c.rgocp);
  const real wcdw = max_of((((pfac * clwc) * gamw) * rho) * dpmixw, c.wcmin);
  const real wcdi = max_of((((pfac * clwc) * gamw) * rho) * dpmixi, c.wcmin);
  w.wcdw[lk + i] = wcdw;
  w.wcdi[lk + i] = wcdi;
  r.wcd[lk + i] = fracw * wcdw + (1.0 - fracw) * wcdi;

  const real h0 = fracw * c.hm + (1.0 - fracw) * c.h0ice;
  w.h0[i] = h0;
  const real ccld = max_of(r.h[lk + i] - h0, 0.0) / (1.0 - h0);
  w.ccld[i] = ccld;

  const real cdd = r.gc[i] >= -0.5 ? c.cddw : c.cddl;
  const real radw = Calls::pow(wcdw / cdd, 0.3333333333333) * 75.46;
  w.radeqvw[lk + i] = radw;
  w.radeqvi[lk + i] = 10.0;

  const real cgw1 = radw * 0.002482 + 0.819;
  const real cgw2 = radw * 0.0042 + 0.79;
  const real cgi = 0.725;
  r.cg[r.band(1, k) + i] = fracw * cgw1 + (1.0 - fracw) * cgi;
  r.cg[r.band(2, k) + i] = fracw * cgw2 + (1.0 - fracw) * cgi;

  r.bands.amount_at(i + 1, k) = ccld >= 0.001 ? ccld : 0.0;
}

// The layer factor of layer k at point i: 0.5 for the lowest layer and for
// an isolated cloud, 0.75 with one clear neighbour, else 1.
inline real layer_factor(const OverlapBands& bands, integer k, integer lev, std::ptrdiff_t i, real fctlayo) {
  if (k == lev) return fctlayo;
  // The layer below exists only for k < lev (its band entry may lie outside
  // the matrix when lev + 2 > mlevp1).
  const bool clear_above = bands.amount_at(i + 1, k - 1) == 0.0;
  const bool clear_below = bands.amount_at(i + 1, k + 1) == 0.0;
  if (clear_above && clear_below) return fctlayo;
  if (clear_above || clear_below) return 1.5 * fctlayo;
  return 1.0;
}

// Pass 2 of clouds6 at layer k, point i: water paths, optical thickness and
// emissivity.
template <class Calls>
inline void clouds6_pass2_point(const Clouds6Arrays& r, integer k, integer lev, std::ptrdiff_t i,
                                const Clouds6Constants& c) {
  const Clouds6Work& w = r.w;
  const std::ptrdiff_t lk = r.lv(k);
  const real amount = r.bands.amount_at(i + 1, k);
  const real fctlay = layer_factor(r.bands, k, lev, i, c.fctlayo);

  const real fracw = w.fracw[lk + i];
  const real wclw = (w.wcdw[lk + i] * w.dz[lk + i]) * fctlay;
  const real wcli = (w.wcdi[lk + i] * w.dz[lk + i]) * fctlay;
  w.wclw[lk + i] = wclw;
  w.wcli[lk + i] = wcli;

  const real radw = w.radeqvw[lk + i];
  const real radi = w.radeqvi[lk + i];
  const real tacw = (wclw * 1.5) / ((radw * 0.001) * c.rhow);
  const real taci = (wcli * 1.5) / ((radi * 0.001) * c.rhoi);
  r.tac[lk + i] = amount > 0.001 ? fracw * tacw + (1.0 - fracw) * taci : 0.0;
  r.radeqv[lk + i] = fracw * radw + (1.0 - fracw) * radi;

  const real ew = 1.0 - Calls::exp(-(tacw * 0.75));
  const real ei = taci * (1.0 - (taci * 0.5) * Calls::log((taci + 2.0) / taci));
  const real e = fracw * ew + (1.0 - fracw) * ei;
  r.bands.emitted_at(i + 1, k) = e * amount;

  r.wcl[lk + i] = fracw * wclw + (1.0 - fracw) * 0.0;
}

// Pass 1 from point `from` of layer k to the last layer, then all of pass 2,
// in the order of the reference. Points are zero-based, [first, last).
template <class Calls>
void clouds6_pass1_from(const Clouds6Arrays& r, integer k, std::ptrdiff_t from, integer lev, std::ptrdiff_t first,
                        std::ptrdiff_t last) {
  const Clouds6Constants c;
  for (; k <= lev; ++k, from = first)
    for (std::ptrdiff_t i = from; i < last; ++i) clouds6_pass1_point<Calls>(r, k, i, c);
}

// Pass 2 from point `from` of layer k to the last layer.
template <class Calls>
void clouds6_pass2_from(const Clouds6Arrays& r, integer k, std::ptrdiff_t from, integer lev, std::ptrdiff_t first,
                        std::ptrdiff_t last) {
  const Clouds6Constants c;
  for (; k <= lev; ++k, from = first)
    for (std::ptrdiff_t i = from; i < last; ++i) clouds6_pass2_point<Calls>(r, k, lev, i, c);
}

// Both layer passes of clouds6 in the order of the reference.
template <class Calls>
void clouds6_layers_all(const Clouds6Arrays& r, std::ptrdiff_t first, std::ptrdiff_t last, integer lev) {
  clouds6_clear_top(r, first, last);
  clouds6_pass1_from<Calls>(r, 2, first, lev, first, last);
  clouds6_pass2_from<Calls>(r, 2, first, lev, first, last);
}

}  // namespace nephrun::reference
