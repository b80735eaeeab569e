// Relative humidity and large-scale condensation on one row.
//
// Each level is one pass over the points of the row, so the inner loop runs
// over contiguous memory; the level loop runs top down because dqr carries
// the water condensed above into the levels below. The work vectors are
// written as the algorithm names them, so after the call they describe the
// lowest level. Every expression is evaluated in the order and grouping of
// the algorithm, and nothing is evaluated on a branch the algorithm does not
// take: the program runs with floating-point traps enabled.
#include <cmath>
#include <cstddef>

#include "physics/constants.h"
#include "physics/moist.h"

namespace nephrun {

namespace {

// Saturation vapour pressure (hPa) blending water and ice below t1s. Both
// exponentials are always evaluated, the ice one weighted by 0 above t1s.
inline real blended_vapour_pressure(real tt, real t1s, real a, real b, real aice, real bice) {
  real f;
  if (tt >= t1s) {
    f = 1.0;
  } else {
    const real d = t1s - tt;
    f = 0.0059 + 0.9941 * std::exp(-0.003102 * (d * d));
  }
  return f * std::exp(a - b / tt) + (1.0 - f) * std::exp(aice - bice / tt);
}

}  // namespace

void relhum4(real* rh, real* t, real* q, const real* pressg, const real* del, const real* shj, integer ilev,
             integer ilg, integer il1, integer il2, integer msg, real* p, const Relhum4Work& w) {
  const real t1s = htcp.t1s;
  const real a = eps.a;
  const real b = eps.b;
  const real eps1 = eps.eps1;
  const real eps2 = eps.eps2;
  const real aice = epsice.aice;
  const real bice = epsice.bice;
  const real qmin = epsice.qmin;
  const real hm = adjpcp.hm;
  const real aa = adjpcp.aa;

  // Zero-based point range [first, last).
  const std::ptrdiff_t first = il1 - 1;
  const std::ptrdiff_t last = il2;

  for (std::ptrdiff_t i = first; i < last; ++i) {
    w.dqr[i] = 0.0;
  }

  for (integer l = 1; l <= ilev; ++l) {
    const std::ptrdiff_t off = (l - 1) * ilg;
    for (std::ptrdiff_t i = first; i < last; ++i) {
      p[off + i] = shj[off + i] * pressg[i] * 0.01;
    }
  }

  // A negative msg would name levels above the first; it means no level is
  // skipped.
  const integer ltop = msg + 1 > 1 ? msg + 1 : 1;
  for (integer l = ltop; l <= ilev; ++l) {
    const std::ptrdiff_t off = (l - 1) * ilg;
    for (std::ptrdiff_t i = first; i < last; ++i) {
      const real tt = t[off + i];
      const real qq = q[off + i];
      const real pp = p[off + i];

      // Saturation humidity, relative humidity.
      real ej = blended_vapour_pressure(tt, t1s, a, b, aice, bice);
      real sphj = eps1 * ej / (pp - eps2 * ej);
      const real h = max_of(qq, qmin) / sphj;
      rh[off + i] = min_of(h, 1.0);
      const real hthresh = hm;

      // Smoothed saturation curve.
      real hs;
      if (h <= hthresh) {
        hs = min_of(h, 1.0);
      } else {
        const real c = hthresh;
        if (h + c > 2.0) {
          hs = 1.0;
        } else if (h <= 1.0) {
          const real x = h - c;
          hs = h - aa * (x * x * x);
        } else {
          const real x = 2.0 - c - h;
          hs = 1.0 - aa * (x * x * x);
        }
      }

      const real qsj = hs * sphj;
      real dqj = qsj - qq;
      if (dqj > 0.0) {
        // Evaporation of precipitation from above, up to hthresh * sphj.
        const real dqmax = max_of(hthresh * sphj - qq, 0.0);
        const real dqep = max_of(-w.dqr[i] / del[off + i], 0.0);
        dqj = min_of(dqmax, dqep);
        w.dqmax[i] = dqmax;
        w.dqep[i] = dqep;
      }

      // Condensation with the second-order latent-heat correction. ht is a
      // literal quotient of this routine, not htcp's latent heats.
      const real ht = 2501000.0 / 1004.64;
      const real eph = eps2 * qsj / (eps1 * hs);
      const real y = (b / (tt * tt)) * qsj * (1.0 + eph);
      const real hz = ht * y / (tt * (1.0 + ht * y));
      real dqh = dqj / (1.0 + ht * y) * (1.0 + (dqj / y) * hz * hz * ((eph + 0.5) * b - tt));
      const real dth = -(ht * dqh);
      const real t1 = tt + dth;
      const real q1 = qq + dqh;

      // Supersaturation left at the heated temperature.
      ej = blended_vapour_pressure(t1, t1s, a, b, aice, bice);
      sphj = eps1 * ej / (pp - eps2 * ej);
      const real dqex = max_of(q1 - sphj, 0.0);
      dqh = dqh - dqex;

      q[off + i] = q1 - dqex;
      t[off + i] = t1 + ht * dqex;
      w.dqr[i] = w.dqr[i] + del[off + i] * dqh;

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
  }
}

}  // namespace nephrun
