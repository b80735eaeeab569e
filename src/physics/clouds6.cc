// Cloud scheme of one row: layer clouds, their optics, and the overlap matrix.
//
// Five passes, each with the loop over the row's columns innermost over
// contiguous memory: clearing, the layer quantities (pass 1), the layer
// factors, paths and optics (pass 2, which needs the cloud amounts of both
// neighbours), the overlap (pass 3) and the cap at 0.999 (pass 4). Every
// formula is evaluated in its written order and grouping; both powers of the
// liquid water content are evaluated; nothing is evaluated on a branch that
// is not taken, because the program runs with floating-point traps enabled.
#include <cmath>
#include <cstddef>

#include "physics/constants.h"
#include "physics/moist.h"

namespace nephrun {

namespace {

// Offsets of the three array shapes, with zero-based point i and one-based
// level, band and boundary numbers.
struct Layout {
  std::ptrdiff_t ilg;
  std::ptrdiff_t mlevp1;
  std::ptrdiff_t lv(integer k) const { return (k - 1) * ilg; }                                       // (ilg, levels)
  std::ptrdiff_t band(integer j, integer k) const { return (j - 1) * ilg + (k - 1) * 2 * ilg; }      // cg
  std::ptrdiff_t mat(integer a, integer b) const { return (a - 1) * ilg + (b - 1) * ilg * mlevp1; }  // cmtx
};

// Pass 0: every entry cmtx(., a, b), a, b = 1 ... levp1, set to 0.
void clear_matrix(real* cmtx, const Layout& at, std::ptrdiff_t first, std::ptrdiff_t last, integer levp1) {
  for (integer b = 1; b <= levp1; ++b) {
    for (integer a = 1; a <= levp1; ++a) {
      real* row = cmtx + at.mat(a, b);
      for (std::ptrdiff_t i = first; i < last; ++i) {
        row[i] = 0.0;
      }
    }
  }
}

// Pass 4: every entry capped at cap.
void cap_matrix(real* cmtx, const Layout& at, std::ptrdiff_t first, std::ptrdiff_t last, integer levp1, real cap) {
  for (integer b = 1; b <= levp1; ++b) {
    for (integer a = 1; a <= levp1; ++a) {
      real* row = cmtx + at.mat(a, b);
      for (std::ptrdiff_t i = first; i < last; ++i) {
        row[i] = min_of(row[i], cap);
      }
    }
  }
}

}  // namespace

void clouds6_overlap(real* cmtx, real* zrdm, real* cref, real* eref, integer ilg, integer il1, integer il2,
                     integer levp1, integer lev, integer mlevp1) {
  const Layout at{ilg, mlevp1};
  const std::ptrdiff_t first = il1 - 1;
  const std::ptrdiff_t last = il2;

  for (integer k = 1; k <= lev; ++k) {
    {
      const real* amount = cmtx + at.mat(k, k + 1);
      const real* emitted = cmtx + at.mat(k + 1, k);
      for (std::ptrdiff_t i = first; i < last; ++i) {
        zrdm[i] = 0.0;
        cref[i] = amount[i];
        eref[i] = emitted[i];
      }
    }
    for (integer j = k + 2; j <= levp1; ++j) {
      // Six distinct rows of the matrix: cover and emissivity-weighted cover
      // from boundary k to j and to j - 1, and the amount and emissivity
      // times amount of layer j - 1.
      real* __restrict cover = cmtx + at.mat(k, j);
      const real* __restrict cover_above = cmtx + at.mat(k, j - 1);
      real* __restrict ecover = cmtx + at.mat(j, k);
      const real* __restrict ecover_above = cmtx + at.mat(j - 1, k);
      const real* __restrict amount = cmtx + at.mat(j - 1, j);
      const real* __restrict emitted = cmtx + at.mat(j, j - 1);
      for (std::ptrdiff_t i = first; i < last; ++i) {
        const real c = amount[i];
        if (c <= 0.001) {
          zrdm[i] = 1.0;
        }
        if (zrdm[i] == 0.0) {
          // Every layer from k + 1 to j - 1 is cloudy: maximum overlap.
          cover[i] = max_of(c, cover_above[i]);
          ecover[i] = max_of(emitted[i], ecover_above[i]);
        } else {
          // Random overlap with the cover down to the last clear layer.
          cover[i] = max_of(cover_above[i], 1.0 - (1.0 - c) * (1.0 - cref[i]));
          ecover[i] = max_of(ecover_above[i], 1.0 - (1.0 - emitted[i]) * (1.0 - eref[i]));
          if (c <= 0.001) {
            cref[i] = cover[i];
            eref[i] = ecover[i];
          }
        }
      }
    }
  }
}

OverlapBands bands_of_matrix(real* cmtx, integer ilg, integer mlevp1) {
  const Layout at{ilg, mlevp1};
  return OverlapBands{cmtx + at.mat(1, 2), cmtx + at.mat(2, 1), at.mat(2, 3) - at.mat(1, 2)};
}

void clouds6_layers(const OverlapBands& bands, real* tac, const real* shj, const real* shtj, const real* tf,
                    const real* t, const real* h, real* cg, const real* psfc, const real* gc, real* radeqv,
                    real* wcl, real* wcd, const Clouds6Work& w, integer ilg, integer il1, integer il2, integer lev) {
  // Constants of the scheme.
  const real pref = 101325.0;
  const real dzw = 150.0;
  const real dzi = 100.0;
  const real h0ice = 0.7;
  const real wcmin = 1.0E-5;
  const real cddw = 100.0;
  const real cddl = 500.0;
  const real rhow = 1000.0;
  const real rhoi = 780.0;
  const real fctlayo = 0.5;

  const real t1s = htcp.t1s;
  const real ai = htcp.ai;
  const real bi = htcp.bi;
  const real aw = htcp.aw;
  const real bw = htcp.bw;
  const real grav = params.grav;
  const real rgas = params.rgas;
  const real rgocp = params.rgocp;
  const real aice = epsice.aice;
  const real bice = epsice.bice;
  const real a = eps.a;
  const real b = eps.b;
  const real eps1 = eps.eps1;
  const real eps2 = eps.eps2;
  const real hm = adjpcp.hm;

  const Layout at{ilg, 0};
  const std::ptrdiff_t first = il1 - 1;
  const std::ptrdiff_t last = il2;

  // Layer 1 is clear; its quantities other than tac are left as they were.
  {
    real* amount1 = &bands.amount_at(1, 1);
    real* emitted1 = &bands.emitted_at(1, 1);
    for (std::ptrdiff_t i = first; i < last; ++i) {
      tac[at.lv(1) + i] = 0.0;
      amount1[i] = 0.0;
      emitted1[i] = 0.0;
    }
  }

  // Pass 1: cloud amount, phase, water contents, radii and optical factors.
  for (integer k = 2; k <= lev; ++k) {
    const std::ptrdiff_t lk = at.lv(k);
    const std::ptrdiff_t lkm = at.lv(k - 1);  // half-level above; full level of shj
    real* amount = &bands.amount_at(1, k);
    for (std::ptrdiff_t i = first; i < last; ++i) {
      const real tt = t[lk + i];

      real fracw;
      if (tt >= t1s) {
        fracw = 1.0;
      } else {
        const real d = t1s - tt;
        fracw = std::exp(-((d * d) * 0.003102)) * 0.9941 + 0.0059;
      }
      w.fracw[lk + i] = fracw;

      // The same logarithm serves steps 2 and 15.
      const real lnsig = std::log(shtj[lk + i] / shtj[lkm + i]);
      w.ratio[i] = lnsig;
      const real gamma = max_of((1.0 - std::log(tf[lk + i] / tf[lkm + i]) / (lnsig * rgocp)) * tt, 0.0);
      w.gamma[i] = gamma;

      const real est = fracw * std::exp(a - b / tt) + (1.0 - fracw) * std::exp(aice - bice / tt);
      const real ht = fracw * (aw - bw * tt) + (1.0 - fracw) * (ai - bi * tt);
      const real p = psfc[i] * shj[lkm + i];
      const real qst = (eps1 * est) / (0.01 * p - eps2 * est);
      const real ga = (ht * qst) / (rgocp * tt);
      const real gb = ((ga * eps1) * ht) / tt;
      const real gamsat = ((gb - ga) * tt) / (gb + 1.0);
      w.gamsat[i] = gamsat;
      const real gamw = ((std::pow(pref / p, rgocp) * rgocp) / p) * gamsat;
      const real rho = p / (rgas * tt);
      const real clwc = 1000.0 / ht;

      const real excess = max_of(gamma - gamsat, 0.0) / gamsat;
      w.clstfac[lk + i] = excess * excess;
      const real dz = ((rgas / grav) * tt) * lnsig;
      w.dz[lk + i] = dz;

      const real dpmixw = (rho * grav) * dzw;
      const real dpmixi = (rho * grav) * dzi;
      const real pfac = std::pow(p / pref, rgocp);
      const real wcdw = max_of((((pfac * clwc) * gamw) * rho) * dpmixw, wcmin);
      const real wcdi = max_of((((pfac * clwc) * gamw) * rho) * dpmixi, wcmin);
      w.wcdw[lk + i] = wcdw;
      w.wcdi[lk + i] = wcdi;
      wcd[lk + i] = fracw * wcdw + (1.0 - fracw) * wcdi;

      const real h0 = fracw * hm + (1.0 - fracw) * h0ice;
      w.h0[i] = h0;
      const real ccld = max_of(h[lk + i] - h0, 0.0) / (1.0 - h0);
      w.ccld[i] = ccld;

      const real cdd = gc[i] >= -0.5 ? cddw : cddl;
      const real radw = std::pow(wcdw / cdd, 0.3333333333333) * 75.46;
      w.radeqvw[lk + i] = radw;
      w.radeqvi[lk + i] = 10.0;

      const real cgw1 = radw * 0.002482 + 0.819;
      const real cgw2 = radw * 0.0042 + 0.79;
      const real cgi = 0.725;
      cg[at.band(1, k) + i] = fracw * cgw1 + (1.0 - fracw) * cgi;
      cg[at.band(2, k) + i] = fracw * cgw2 + (1.0 - fracw) * cgi;

      amount[i] = ccld >= 0.001 ? ccld : 0.0;
    }
  }

  // Pass 2: layer factors, water paths, optical thickness and emissivity.
  for (integer k = 2; k <= lev; ++k) {
    const std::ptrdiff_t lk = at.lv(k);
    const real* amount = &bands.amount_at(1, k);
    const real* amount_above = &bands.amount_at(1, k - 1);
    // The layer below exists only for k < lev (its band entry may lie outside
    // the matrix when lev + 2 > mlevp1).
    const real* amount_below = k < lev ? &bands.amount_at(1, k + 1) : nullptr;
    real* emitted = &bands.emitted_at(1, k);
    for (std::ptrdiff_t i = first; i < last; ++i) {
      real fctlay;
      if (k == lev) {
        fctlay = fctlayo;
      } else {
        const bool clear_above = amount_above[i] == 0.0;
        const bool clear_below = amount_below[i] == 0.0;
        if (clear_above && clear_below) {
          fctlay = fctlayo;
        } else if (clear_above || clear_below) {
          fctlay = 1.5 * fctlayo;
        } else {
          fctlay = 1.0;
        }
      }

      const real fracw = w.fracw[lk + i];
      const real wclw = (w.wcdw[lk + i] * w.dz[lk + i]) * fctlay;
      const real wcli = (w.wcdi[lk + i] * w.dz[lk + i]) * fctlay;
      w.wclw[lk + i] = wclw;
      w.wcli[lk + i] = wcli;

      const real radw = w.radeqvw[lk + i];
      const real radi = w.radeqvi[lk + i];
      const real tacw = (wclw * 1.5) / ((radw * 0.001) * rhow);
      const real taci = (wcli * 1.5) / ((radi * 0.001) * rhoi);
      tac[lk + i] = amount[i] > 0.001 ? fracw * tacw + (1.0 - fracw) * taci : 0.0;
      radeqv[lk + i] = fracw * radw + (1.0 - fracw) * radi;

      const real ew = 1.0 - std::exp(-(tacw * 0.75));
      const real ei = taci * (1.0 - (taci * 0.5) * std::log((taci + 2.0) / taci));
      const real e = fracw * ew + (1.0 - fracw) * ei;
      emitted[i] = e * amount[i];

      wcl[lk + i] = fracw * wclw + (1.0 - fracw) * 0.0;
    }
  }

}

void clouds6(real* cmtx, real* tac, const real* shj, const real* shtj, const real* tf, const real* t, const real* h,
             real* cg, const real* psfc, const real* gc, real* radeqv, real* wcl, real* wcd, const Clouds6Work& w,
             integer ilg, integer il1, integer il2, integer levp1, integer lev, integer mlevp1) {
  const Layout at{ilg, mlevp1};
  const std::ptrdiff_t first = il1 - 1;
  const std::ptrdiff_t last = il2;

  // Pass 0: clearing.
  clear_matrix(cmtx, at, first, last, levp1);

  // Passes 1 and 2: the layers and the two bands of the matrix.
  clouds6_layers(bands_of_matrix(cmtx, ilg, mlevp1), tac, shj, shtj, tf, t, h, cg, psfc, gc, radeqv, wcl, wcd, w,
                 ilg, il1, il2, lev);

  // Pass 3: overlap, on the uncapped amounts.
  clouds6_overlap(cmtx, w.zrdm, w.cref, w.eref, ilg, il1, il2, levp1, lev, mlevp1);

  // Pass 4: cap.
  cap_matrix(cmtx, at, first, last, levp1, 0.999);
}

}  // namespace nephrun
