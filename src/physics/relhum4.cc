// Relative humidity and large-scale condensation on one row.
//
// The level loop runs top down because dqr carries the water condensed above
// into the levels below; within a level the points are independent. Each
// level is taken in chunks of kChunk points: three arithmetic kernels over
// the chunk (loops without calls or branches, which the compiler vectorises;
// +, -, *, / and comparisons give the same bits in any vector width, and
// -ffp-contract=off keeps fused multiply-adds out), and between them the
// exponentials in scalar loops of their own. A chunk's results are committed
// only after its check (held_traps.h); the reference of moist_reference.h
// finishes the call when the check fails.
//
// Exponentials not called, with the reason the results and the exceptions
// stay those of the reference:
// - the ice exponential exp(aice - bice / T) where T >= t1s: there its weight
//   1 - F(T) is exactly 0 and F(T) = 1, so the reference adds 1 * ew and
//   0 * ei = +0 (ei is finite and positive), which is ew itself; and the call
//   cannot trap: T lies in [t1s, +inf], so bice / T lies in [0, 22.49] and the
//   argument in [1.80, 24.292], where exp is finite, normal and raises nothing
//   but inexact. The kernels use ei = 0 there, which gives ew as well;
// - the second vapour pressure e(T1) where T1 has the bits of T (every level
//   that neither condenses nor takes up water: dqh = 0 gives T1 = T + -0 =
//   T): e is a function of its argument alone, already evaluated on these
//   bits for this point without a trap, so the repeated calls would return
//   the same bits and raise nothing new.
//
// Given storage for them, the chunks also leave the three exponentials at T1
// (those at T where T1 has its bits) for clouds6_layers, with T1 as the
// temperature they hold for; levels not evaluated here and points the
// reference finished get a temperature that matches nothing (moist.h).
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/lanes.h"
#include "physics/chunk_loop.h"
#include "physics/held_traps.h"
#include "physics/moist.h"
#include "physics/moist_reference.h"

namespace nephrun {

namespace {

using reference::LibmCalls;
using reference::Relhum4Constants;

constexpr std::ptrdiff_t kChunk = 32;  // a multiple of kLanes

// ht of relhum4: a literal quotient of this routine, not htcp's latent heats.
constexpr real kHt = 2501000.0 / 1004.64;

// The values of one chunk of one level. Points past the end of the row
// (padding) repeat the chunk's first point and are never committed.
struct alignas(32) Chunk {
  real tt[kChunk], qq[kChunk], pp[kChunk], dl[kChunk], dqr[kChunk];
  MaskLane nan[kChunk];
  // First vapour pressure: arguments and values of the exponentials.
  MaskLane warm[kChunk];
  real xf[kChunk], xw[kChunk], xi[kChunk], ef[kChunk], ew[kChunk], ei[kChunk];
  // Condensation.
  real ej[kChunk], sphj[kChunk], h[kChunk], rh[kChunk], hs[kChunk], qsj[kChunk], dqj[kChunk];
  MaskLane evap[kChunk];
  real dqmax[kChunk], dqep[kChunk], eph[kChunk], y[kChunk], hz[kChunk], dqh[kChunk], dth[kChunk];
  real t1[kChunk], q1[kChunk];
  // Second vapour pressure, at T1.
  MaskLane same[kChunk], warm2[kChunk];
  real xf2[kChunk], xw2[kChunk], xi2[kChunk], ef2[kChunk], ew2[kChunk], ei2[kChunk], ej2[kChunk];
  // Supersaturation and the new state.
  real sphj2[kChunk], dqex[kChunk], dqh2[kChunk], qn[kChunk], tn[kChunk], dqrn[kChunk];
};

// The water weight F(T) from ef = exp(-0.003102 * (t1s - T)^2), and the
// blend of the water and ice values, for one point or four.
template <class M, class R>
NEPHRUN_LANES R water_weight(M warm, R ef) {
  return warm ? R{} + 1.0 : 0.0059 + 0.9941 * ef;
}
template <class R>
NEPHRUN_LANES R blend(R f, R ew, R ei) {
  return f * ew + (1.0 - f) * ei;
}

// The arguments of the three exponentials of the vapour pressure at
// temperature tt (the water weight's, water's and ice's), and where tt is
// warm enough for water alone.
NEPHRUN_LANES void vapour_arguments(vreal tt, const Relhum4Constants& k, MaskLane* warm, real* xf, real* xw,
                                   real* xi) {
  store(warm, tt >= k.t1s);
  const vreal d = k.t1s - tt;
  store(xf, -0.003102 * (d * d));
  store(xw, k.a - k.b / tt);
  store(xi, k.aice - k.bice / tt);
}

// Kernel 1: NaN inputs and the arguments of the first three exponentials.
NEPHRUN_KERNEL void first_arguments(Chunk& c, const Relhum4Constants& k) {
  for (std::ptrdiff_t i = 0; i < kChunk; i += kLanes) {
    const vreal tt = load(c.tt + i);
    store(c.nan + i, is_nan(tt) | is_nan(load(c.qq + i)) | is_nan(load(c.pp + i)) | is_nan(load(c.dl + i)) |
                         is_nan(load(c.dqr + i)));
    vapour_arguments(tt, k, c.warm + i, c.xf + i, c.xw + i, c.xi + i);
  }
}

// Kernel 2: saturation, relative humidity, smoothed saturation, condensation
// with its latent-heat correction, and the arguments at T1.
NEPHRUN_KERNEL void condensation(Chunk& c, const Relhum4Constants& k) {
  const vreal one = splat(1.0), zero = splat(0.0), hthresh = splat(k.hm);
  for (std::ptrdiff_t i = 0; i < kChunk; i += kLanes) {
    const vreal tt = load(c.tt + i), qq = load(c.qq + i), pp = load(c.pp + i);
    const vreal ej = blend(water_weight(load(c.warm + i), load(c.ef + i)), load(c.ew + i), load(c.ei + i));
    store(c.ej + i, ej);
    const vreal sphj = k.eps1 * ej / (pp - k.eps2 * ej);
    store(c.sphj + i, sphj);
    const vreal h = max_of(qq, splat(k.qmin)) / sphj;
    store(c.h + i, h);
    store(c.rh + i, min_of(h, one));

    // Every branch of the smoothed curve, then the one the point takes.
    const vreal x1 = h - hthresh;
    const vreal x2 = 2.0 - hthresh - h;
    const vreal below = h - k.aa * (x1 * x1 * x1);
    const vreal above = 1.0 - k.aa * (x2 * x2 * x2);
    const vreal hs = h <= hthresh ? min_of(h, one) : (h + hthresh > 2.0 ? one : (h <= 1.0 ? below : above));
    store(c.hs + i, hs);

    const vreal qsj = hs * sphj;
    store(c.qsj + i, qsj);
    const vreal dqj0 = qsj - qq;
    const vmask evap = dqj0 > 0.0;
    store(c.evap + i, evap);
    const vreal dqmax = max_of(hthresh * sphj - qq, zero);
    const vreal dqep = max_of(-load(c.dqr + i) / load(c.dl + i), zero);
    store(c.dqmax + i, dqmax);
    store(c.dqep + i, dqep);
    const vreal dqj = evap ? min_of(dqmax, dqep) : dqj0;
    store(c.dqj + i, dqj);

    const vreal eph = k.eps2 * qsj / (k.eps1 * hs);
    const vreal y = (k.b / (tt * tt)) * qsj * (1.0 + eph);
    const vreal hz = kHt * y / (tt * (1.0 + kHt * y));
    const vreal dqh = dqj / (1.0 + kHt * y) * (1.0 + (dqj / y) * hz * hz * ((eph + 0.5) * k.b - tt));
    const vreal dth = -(kHt * dqh);
    const vreal t1 = tt + dth;
    store(c.eph + i, eph);
    store(c.y + i, y);
    store(c.hz + i, hz);
    store(c.dqh + i, dqh);
    store(c.dth + i, dth);
    store(c.t1 + i, t1);
    store(c.q1 + i, qq + dqh);

    store(c.same + i, same_bits(t1, tt));
    vapour_arguments(t1, k, c.warm2 + i, c.xf2 + i, c.xw2 + i, c.xi2 + i);
  }
}

// Kernel 3: supersaturation left at T1 and the new state.
NEPHRUN_KERNEL void supersaturation(Chunk& c, const Relhum4Constants& k) {
  const vreal zero = splat(0.0);
  for (std::ptrdiff_t i = 0; i < kChunk; i += kLanes) {
    const vreal ej = load(c.ej2 + i), q1 = load(c.q1 + i);
    const vreal sphj = k.eps1 * ej / (load(c.pp + i) - k.eps2 * ej);
    store(c.sphj2 + i, sphj);
    const vreal dqex = max_of(q1 - sphj, zero);
    store(c.dqex + i, dqex);
    const vreal dqh = load(c.dqh + i) - dqex;
    store(c.dqh2 + i, dqh);
    store(c.qn + i, q1 - dqex);
    store(c.tn + i, load(c.t1 + i) + kHt * dqex);
    store(c.dqrn + i, load(c.dqr + i) + load(c.dl + i) * dqh);
  }
}

// The exponentials of e(T), the ice one only where it has a weight.
void first_exponentials(Chunk& c) {
  for (std::ptrdiff_t i = 0; i < kChunk; ++i) {
    c.ew[i] = std::exp(c.xw[i]);
    if (c.warm[i]) {
      c.ef[i] = 0.0;
      c.ei[i] = 0.0;
    } else {
      c.ef[i] = std::exp(c.xf[i]);
      c.ei[i] = std::exp(c.xi[i]);
    }
  }
}

// The value left in ef and ei where they were not evaluated.
constexpr real kNotEvaluated = -1.0;

// e(T1) and its exponentials, evaluated only where T1 differs from T (ef2
// and ei2 are kNotEvaluated where T1 >= t1s; T1 has the bits of T in the
// first branch, so there warm2 is warm).
void second_vapour_pressure(Chunk& c) {
  for (std::ptrdiff_t i = 0; i < kChunk; ++i) {
    if (c.same[i]) {
      c.ef2[i] = c.warm2[i] ? kNotEvaluated : c.ef[i];
      c.ew2[i] = c.ew[i];
      c.ei2[i] = c.warm2[i] ? kNotEvaluated : c.ei[i];
      c.ej2[i] = c.ej[i];
    } else if (c.warm2[i]) {
      c.ef2[i] = kNotEvaluated;
      c.ew2[i] = std::exp(c.xw2[i]);
      c.ei2[i] = kNotEvaluated;
      c.ej2[i] = blend(1.0, c.ew2[i], 0.0);
    } else {
      c.ef2[i] = std::exp(c.xf2[i]);
      c.ew2[i] = std::exp(c.xw2[i]);
      c.ei2[i] = std::exp(c.xi2[i]);
      c.ej2[i] = blend(water_weight(false, c.ef2[i]), c.ew2[i], c.ei2[i]);
    }
  }
}

// Points [from, from + n) of the level at offset off: the exponentials at T1.
void leave_exponentials(const VapourExponentials& e, std::ptrdiff_t off, std::ptrdiff_t from, std::ptrdiff_t n,
                        const Chunk& c) {
  copy_lanes(e.temp + off + from, c.t1, n);
  copy_lanes(e.ef + off + from, c.ef2, n);
  copy_lanes(e.ew + off + from, c.ew2, n);
  copy_lanes(e.ei + off + from, c.ei2, n);
}

// Points [from, last) of levels l ... upto, then [first, last) of the
// levels below: no exponentials, a temperature of the sign opposite to t's
// bits there.
void leave_nothing(const VapourExponentials& e, const real* t, integer l, integer upto, std::ptrdiff_t from,
                   std::ptrdiff_t first, std::ptrdiff_t last, integer ilg) {
  for (; l <= upto; ++l, from = first) {
    const std::ptrdiff_t off = (l - 1) * ilg;
    for (std::ptrdiff_t i = from; i < last; ++i) {
      e.temp[off + i] = std::bit_cast<real>(std::bit_cast<std::uint64_t>(t[off + i]) ^ (std::uint64_t{1} << 63));
    }
  }
}

// One chunk of level l (offset off): points [from, from + n) of the row.
// Returns false, with nothing of the chunk stored, when the check fails.
bool relhum4_chunk(const Relhum4Row& r, std::ptrdiff_t off, std::ptrdiff_t from, std::ptrdiff_t n, bool lowest,
                   const Relhum4Work& w, const VapourExponentials* exps, const Relhum4Constants& k, Chunk& c) {
  stage_lanes(c.tt, r.t + off + from, n, kChunk);
  stage_lanes(c.qq, r.q + off + from, n, kChunk);
  stage_lanes(c.pp, r.p + off + from, n, kChunk);
  stage_lanes(c.dl, r.del + off + from, n, kChunk);
  stage_lanes(c.dqr, w.dqr + from, n, kChunk);
  first_arguments(c, k);
  first_exponentials(c);
  condensation(c, k);
  second_vapour_pressure(c);
  supersaturation(c, k);

  MaskLane nan = 0;
  for (std::ptrdiff_t j = 0; j < kChunk; ++j) nan |= c.nan[j];
  if (nan != 0 || HeldTraps::tripped()) return false;

  copy_lanes(r.rh + off + from, c.rh, n);
  copy_lanes(r.q + off + from, c.qn, n);
  copy_lanes(r.t + off + from, c.tn, n);
  copy_lanes(w.dqr + from, c.dqrn, n);
  if (exps) leave_exponentials(*exps, off, from, n, c);
  for (std::ptrdiff_t j = 0; j < n; ++j) {
    if (c.evap[j]) {
      w.dqmax[from + j] = c.dqmax[j];
      w.dqep[from + j] = c.dqep[j];
    }
  }
  if (lowest) {
    // The work vectors end with the values of the lowest level.
    copy_lanes(w.ej + from, c.ej2, n);
    copy_lanes(w.sphj + from, c.sphj2, n);
    copy_lanes(w.h + from, c.h, n);
    copy_lanes(w.hs + from, c.hs, n);
    copy_lanes(w.qsj + from, c.qsj, n);
    copy_lanes(w.dqj + from, c.dqj, n);
    copy_lanes(w.eph + from, c.eph, n);
    copy_lanes(w.y + from, c.y, n);
    copy_lanes(w.hz + from, c.hz, n);
    copy_lanes(w.dth + from, c.dth, n);
    copy_lanes(w.dqex + from, c.dqex, n);
    copy_lanes(w.dqh + from, c.dqh2, n);
    for (std::ptrdiff_t j = 0; j < n; ++j) {
      w.hthresh[from + j] = k.hm;
      w.ht[from + j] = kHt;
    }
  }
  return true;
}

}  // namespace

void relhum4(const Relhum4Row& r, const RowExtent& points, const Relhum4Work& w, const VapourExponentials* exps) {
  const std::ptrdiff_t ilg = points.ilg, first = points.il1 - 1, last = points.il2;
  // Steps 1 and 2 as the reference makes them, under the caller's traps.
  reference::relhum4_pressures(r, ilg, first, last, w);

  const integer top = reference::relhum4_first_level(r.msg);
  if (exps) leave_nothing(*exps, r.t, 1, top - 1 < r.ilev ? top - 1 : r.ilev, first, first, last, ilg);
  const Relhum4Constants k;
  Chunk c;
  HeldTraps held;
  chunks_or_reference<kChunk>(
      held, top, r.ilev, first, last,
      [&](integer l, std::ptrdiff_t from, std::ptrdiff_t n) {
        return relhum4_chunk(r, (l - 1) * ilg, from, n, l == r.ilev, w, exps, k, c);
      },
      [&](integer l, std::ptrdiff_t from) {
        reference::relhum4_levels_from<LibmCalls>(r, l, from, ilg, first, last, w);
        if (exps) leave_nothing(*exps, r.t, l, r.ilev, from, first, last, ilg);
      });
}

void relhum4_reference(const Relhum4Row& r, const RowExtent& points, const Relhum4Work& w) {
  reference::relhum4_all<LibmCalls>(r, points, w);
}

}  // namespace nephrun
