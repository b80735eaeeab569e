// Cloud scheme of one row: layer clouds, their optics, and the overlap matrix.
//
// Five passes, each with the loop over the row's columns innermost over
// contiguous memory: clearing, the layer quantities (pass 1), the layer
// factors, paths and optics (pass 2, which needs the cloud amounts of both
// neighbours), the overlap (pass 3) and the cap at 0.999 (pass 4).
//
// clouds6 is the reference: passes 1 and 2 as moist_reference.h evaluates
// them, one column after another. clouds6_layers evaluates the same two
// passes in chunks of kChunk columns of one layer: arithmetic kernels without
// calls or branches, which the compiler vectorises (+, -, *, / and
// comparisons give the same bits in any vector width, and -ffp-contract=off
// keeps fused multiply-adds out), with the C library calls in scalar loops of
// their own between them, under the check of held_traps.h; the reference
// finishes the call when a chunk's check fails.
//
// Calls not made, with the reason the results and the exceptions stay those
// of the reference:
// - pass 1, the ice exponential exp(aice - bice / T) where T >= t1s: there
//   fracw = 1, so the reference adds 1 * exp(a - b / T) and 0 * (the ice
//   value) = +0, which leaves the water value; and the call cannot trap: T
//   lies in [t1s, +inf], so its argument lies in [1.80, 24.292], where exp is
//   finite, normal and raises nothing but inexact. The kernels weight 0
//   instead, which gives the water value as well;
// - pass 2, the logarithm of the ice emissivity where fracw = 1 and taci > 0:
//   the reference adds 1 * ew and 0 * ei. The chunk is committed only when
//   its check passes, so (taci + 2) / taci was then evaluated without a
//   trapping flag: it is finite and at least 1, its logarithm lies in
//   [0, 709.8] and raises nothing but inexact, and ei = taci * (1 - y) with
//   y = (taci / 2) ln((taci + 2) / taci) in [0, 1 + a few ulps] is finite, so
//   0 * ei is a zero and ew + (+-0) = ew. The kernels weight 0 instead;
// - pass 1, the three exponentials of the vapour pressure wherever relhum4
//   left them (moist.h) for a temperature with the bits of T. Their arguments
//   are then the arguments relhum4 gave its calls, bit for bit: both read
//   t1s, a, b, aice and bice from the same groups, water's a - b / T and
//   ice's aice - bice / T are the same two operations on the same operands,
//   and the weight's -0.003102 * (d * d) there and -((d * d) * 0.003102) here
//   with d = t1s - T the same d: the literal -0.003102 is the exact negation
//   of the double nearest 0.003102, a product is commutative, and a product
//   rounded to nearest with one factor negated is the negation of the
//   product rounded (signed zeros and infinities included). exp is a
//   function of its argument alone, so the values are the ones a call here
//   would return; and relhum4 committed them only after its check, so the
//   calls raised no trapping flag, and the flags they did raise (inexact,
//   underflow) are raised already. ef and ei are taken only where relhum4
//   evaluated them (not -1), whatever the branch on t1s here decides;
//   elsewhere they are called here as without the stored values.
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/lanes.h"
#include "physics/constants.h"
#include "physics/chunk_loop.h"
#include "physics/held_traps.h"
#include "physics/moist.h"
#include "physics/moist_reference.h"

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


using reference::Clouds6Arrays;
using reference::Clouds6Constants;
using reference::LibmCalls;

constexpr std::ptrdiff_t kChunk = 32;  // a multiple of kLanes

// The values of one chunk of columns of one layer in pass 1. Columns past the
// end of the row (padding) repeat the chunk's first column and are never
// committed.
struct alignas(32) Pass1Chunk {
  real tt[kChunk], s1[kChunk], s0[kChunk], f1[kChunk], f0[kChunk], sh[kChunk], ps[kChunk], hh[kChunk];
  real gc[kChunk];
  MaskLane nan[kChunk], warm[kChunk];
  // The exponentials left by relhum4, and where they hold for tt.
  real temp_left[kChunk], ef_left[kChunk], ew_left[kChunk], ei_left[kChunk];
  MaskLane reuse_w[kChunk], reuse_fi[kChunk];
  // Arguments and values of the C library calls.
  real xf[kChunk], rs[kChunk], rt[kChunk], xw[kChunk], xi[kChunk], pr1[kChunk], pr2[kChunk], xr[kChunk];
  real ef[kChunk], lnsig[kChunk], lnt[kChunk], ew[kChunk], ei[kChunk], pw1[kChunk], pw2[kChunk], pr[kChunk];
  // Results.
  real fracw[kChunk], gamma[kChunk], gamsat[kChunk], clstfac[kChunk], dz[kChunk], wcdw[kChunk], wcdi[kChunk];
  real wcd[kChunk], h0[kChunk], ccld[kChunk], radw[kChunk], cg1[kChunk], cg2[kChunk], amount[kChunk];
};

// Pass 1, kernel 1: NaN inputs and the arguments of the calls that need only
// the inputs.
NEPHRUN_KERNEL void pass1_arguments(Pass1Chunk& c, const Clouds6Constants& k) {
  for (std::ptrdiff_t i = 0; i < kChunk; i += kLanes) {
    const vreal tt = load(c.tt + i), s1 = load(c.s1 + i), s0 = load(c.s0 + i), f1 = load(c.f1 + i);
    const vreal f0 = load(c.f0 + i), sh = load(c.sh + i), ps = load(c.ps + i);
    store(c.nan + i, is_nan(tt) | is_nan(s1) | is_nan(s0) | is_nan(f1) | is_nan(f0) | is_nan(sh) | is_nan(ps) |
                         is_nan(load(c.hh + i)) | is_nan(load(c.gc + i)));
    store(c.warm + i, tt >= k.t1s);
    const vreal d = k.t1s - tt;
    store(c.xf + i, -((d * d) * 0.003102));
    store(c.rs + i, s1 / s0);
    store(c.rt + i, f1 / f0);
    store(c.xw + i, k.a - k.b / tt);
    store(c.xi + i, k.aice - k.bice / tt);
    const vreal p = ps * sh;
    store(c.pr1 + i, k.pref / p);
    store(c.pr2 + i, p / k.pref);
  }
}

// Pass 1: where the exponentials left by relhum4 hold for tt, and where the
// weight's and the ice's among them were evaluated (a quiet test of the sign
// bit: -1 marks them, and no exponential has it).
NEPHRUN_KERNEL void pass1_left(Pass1Chunk& c) {
  for (std::ptrdiff_t i = 0; i < kChunk; i += kLanes) {
    const vmask hold = same_bits(load(c.temp_left + i), load(c.tt + i));
    store(c.reuse_w + i, hold);
    store(c.reuse_fi + i, hold & (__builtin_bit_cast(vmask, load(c.ef_left + i)) >= 0));
  }
}

// Pass 1, kernel 2: phase, lapse rates, water contents, critical humidity,
// cloud amount, and the argument of the radius's power.
NEPHRUN_KERNEL void pass1_contents(Pass1Chunk& c, const Clouds6Constants& k) {
  const vreal one = splat(1.0), zero = splat(0.0), wcmin = splat(k.wcmin);
  for (std::ptrdiff_t i = 0; i < kChunk; i += kLanes) {
    const vreal tt = load(c.tt + i);
    const vreal fracw = load(c.warm + i) ? one : load(c.ef + i) * 0.9941 + 0.0059;
    store(c.fracw + i, fracw);
    const vreal lnsig = load(c.lnsig + i);
    const vreal gamma = max_of((1.0 - load(c.lnt + i) / (lnsig * k.rgocp)) * tt, zero);
    store(c.gamma + i, gamma);

    const vreal est = fracw * load(c.ew + i) + (1.0 - fracw) * load(c.ei + i);
    const vreal ht = fracw * (k.aw - k.bw * tt) + (1.0 - fracw) * (k.ai - k.bi * tt);
    const vreal p = load(c.ps + i) * load(c.sh + i);
    const vreal qst = (k.eps1 * est) / (0.01 * p - k.eps2 * est);
    const vreal ga = (ht * qst) / (k.rgocp * tt);
    const vreal gb = ((ga * k.eps1) * ht) / tt;
    const vreal gamsat = ((gb - ga) * tt) / (gb + 1.0);
    store(c.gamsat + i, gamsat);
    const vreal gamw = ((load(c.pw1 + i) * k.rgocp) / p) * gamsat;
    const vreal rho = p / (k.rgas * tt);
    const vreal clwc = 1000.0 / ht;

    const vreal excess = max_of(gamma - gamsat, zero) / gamsat;
    store(c.clstfac + i, excess * excess);
    store(c.dz + i, ((k.rgas / k.grav) * tt) * lnsig);

    const vreal dpmixw = (rho * k.grav) * k.dzw;
    const vreal dpmixi = (rho * k.grav) * k.dzi;
    const vreal pfac = load(c.pw2 + i);
    const vreal wcdw = max_of((((pfac * clwc) * gamw) * rho) * dpmixw, wcmin);
    const vreal wcdi = max_of((((pfac * clwc) * gamw) * rho) * dpmixi, wcmin);
    store(c.wcdw + i, wcdw);
    store(c.wcdi + i, wcdi);
    store(c.wcd + i, fracw * wcdw + (1.0 - fracw) * wcdi);

    const vreal h0 = fracw * k.hm + (1.0 - fracw) * k.h0ice;
    store(c.h0 + i, h0);
    const vreal ccld = max_of(load(c.hh + i) - h0, zero) / (1.0 - h0);
    store(c.ccld + i, ccld);
    store(c.amount + i, ccld >= 0.001 ? ccld : zero);

    const vreal cdd = load(c.gc + i) >= -0.5 ? splat(k.cddw) : splat(k.cddl);
    store(c.xr + i, wcdw / cdd);
  }
}

// Pass 1, kernel 3: liquid radius and optical factors.
NEPHRUN_KERNEL void pass1_optics(Pass1Chunk& c) {
  for (std::ptrdiff_t i = 0; i < kChunk; i += kLanes) {
    const vreal fracw = load(c.fracw + i);
    const vreal radw = load(c.pr + i) * 75.46;
    store(c.radw + i, radw);
    const vreal cgw1 = radw * 0.002482 + 0.819;
    const vreal cgw2 = radw * 0.0042 + 0.79;
    const real cgi = 0.725;
    store(c.cg1 + i, fracw * cgw1 + (1.0 - fracw) * cgi);
    store(c.cg2 + i, fracw * cgw2 + (1.0 - fracw) * cgi);
  }
}

// Pass 1 on columns [from, from + n) of layer k. Returns false when the
// check fails; the reference then rewrites whatever was stored.
bool pass1_chunk(const Clouds6Arrays& r, integer k, std::ptrdiff_t from, std::ptrdiff_t n,
                 const VapourExponentials* exps, const Clouds6Constants& c, Pass1Chunk& p) {
  const std::ptrdiff_t lk = r.lv(k), lkm = r.lv(k - 1);
  stage_lanes(p.tt, r.t + lk + from, n, kChunk);
  stage_lanes(p.s1, r.shtj + lk + from, n, kChunk);
  stage_lanes(p.s0, r.shtj + lkm + from, n, kChunk);
  stage_lanes(p.f1, r.tf + lk + from, n, kChunk);
  stage_lanes(p.f0, r.tf + lkm + from, n, kChunk);
  stage_lanes(p.sh, r.shj + lkm + from, n, kChunk);
  stage_lanes(p.ps, r.psfc + from, n, kChunk);
  stage_lanes(p.hh, r.h + lk + from, n, kChunk);
  stage_lanes(p.gc, r.gc + from, n, kChunk);
  pass1_arguments(p, c);
  if (exps) {
    stage_lanes(p.temp_left, exps->temp + lk + from, n, kChunk);
    stage_lanes(p.ef_left, exps->ef + lk + from, n, kChunk);
    stage_lanes(p.ew_left, exps->ew + lk + from, n, kChunk);
    stage_lanes(p.ei_left, exps->ei + lk + from, n, kChunk);
    pass1_left(p);
  } else {
    for (std::ptrdiff_t j = 0; j < kChunk; ++j) p.reuse_w[j] = p.reuse_fi[j] = 0;
  }
  for (std::ptrdiff_t j = 0; j < kChunk; ++j) {
    if (p.warm[j]) {
      p.ef[j] = 0.0;
      p.ei[j] = 0.0;
    } else if (p.reuse_fi[j]) {
      p.ef[j] = p.ef_left[j];
      p.ei[j] = p.ei_left[j];
    } else {
      p.ef[j] = std::exp(p.xf[j]);
      p.ei[j] = std::exp(p.xi[j]);
    }
    p.lnsig[j] = std::log(p.rs[j]);
    p.lnt[j] = std::log(p.rt[j]);
    p.ew[j] = p.reuse_w[j] ? p.ew_left[j] : std::exp(p.xw[j]);
    p.pw1[j] = std::pow(p.pr1[j], c.rgocp);
    p.pw2[j] = std::pow(p.pr2[j], c.rgocp);
  }
  pass1_contents(p, c);
  for (std::ptrdiff_t j = 0; j < kChunk; ++j) p.pr[j] = std::pow(p.xr[j], 0.3333333333333);
  pass1_optics(p);

  MaskLane nan = 0;
  for (std::ptrdiff_t j = 0; j < kChunk; ++j) nan |= p.nan[j];
  if (nan != 0 || HeldTraps::tripped()) return false;

  const Clouds6Work& w = r.w;
  copy_lanes(w.fracw + lk + from, p.fracw, n);
  copy_lanes(w.ratio + from, p.lnsig, n);
  copy_lanes(w.gamma + from, p.gamma, n);
  copy_lanes(w.gamsat + from, p.gamsat, n);
  copy_lanes(w.clstfac + lk + from, p.clstfac, n);
  copy_lanes(w.dz + lk + from, p.dz, n);
  copy_lanes(w.wcdw + lk + from, p.wcdw, n);
  copy_lanes(w.wcdi + lk + from, p.wcdi, n);
  copy_lanes(r.wcd + lk + from, p.wcd, n);
  copy_lanes(w.h0 + from, p.h0, n);
  copy_lanes(w.ccld + from, p.ccld, n);
  copy_lanes(w.radeqvw + lk + from, p.radw, n);
  for (std::ptrdiff_t j = 0; j < n; ++j) w.radeqvi[lk + from + j] = 10.0;
  copy_lanes(r.cg + r.band(1, k) + from, p.cg1, n);
  copy_lanes(r.cg + r.band(2, k) + from, p.cg2, n);
  copy_lanes(&r.bands.amount_at(1, k) + from, p.amount, n);
  return true;
}

// The values of one chunk of columns of one layer in pass 2.
struct alignas(32) Pass2Chunk {
  real amount[kChunk], above[kChunk], below[kChunk], fracw[kChunk], wcdw[kChunk], wcdi[kChunk], dz[kChunk];
  real radw[kChunk], radi[kChunk];
  real wclw[kChunk], wcli[kChunk], tacw[kChunk], taci[kChunk], tac[kChunk], radeqv[kChunk];
  MaskLane warm[kChunk];
  real xe[kChunk], xl[kChunk], ee[kChunk], lg[kChunk], emitted[kChunk], wcl[kChunk];
};

// Pass 2, kernel 1: layer factor, water paths, optical thicknesses, radius,
// and the arguments of the emissivities' calls.
NEPHRUN_KERNEL void pass2_paths(Pass2Chunk& c, bool lowest,
                                                                   const Clouds6Constants& k) {
  const vreal zero = splat(0.0), one = splat(1.0);
  const vreal isolated = splat(k.fctlayo), edge = splat(1.5 * k.fctlayo);
  const vmask low = vmask{} - (lowest ? 1 : 0);
  for (std::ptrdiff_t i = 0; i < kChunk; i += kLanes) {
    const vmask clear_above = load(c.above + i) == 0.0;
    const vmask clear_below = load(c.below + i) == 0.0;
    const vreal fctlay = (low | (clear_above & clear_below)) ? isolated : ((clear_above | clear_below) ? edge : one);
    const vreal fracw = load(c.fracw + i);
    const vreal dz = load(c.dz + i);
    const vreal wclw = (load(c.wcdw + i) * dz) * fctlay;
    const vreal wcli = (load(c.wcdi + i) * dz) * fctlay;
    store(c.wclw + i, wclw);
    store(c.wcli + i, wcli);

    const vreal radw = load(c.radw + i);
    const vreal radi = load(c.radi + i);
    const vreal tacw = (wclw * 1.5) / ((radw * 0.001) * k.rhow);
    const vreal taci = (wcli * 1.5) / ((radi * 0.001) * k.rhoi);
    store(c.tacw + i, tacw);
    store(c.taci + i, taci);
    store(c.tac + i, load(c.amount + i) > 0.001 ? fracw * tacw + (1.0 - fracw) * taci : zero);
    store(c.radeqv + i, fracw * radw + (1.0 - fracw) * radi);
    store(c.warm + i, (fracw == 1.0) & (taci > 0.0));
    store(c.xe + i, -(tacw * 0.75));
    store(c.xl + i, (taci + 2.0) / taci);
  }
}

// Pass 2, kernel 2: emissivity.
NEPHRUN_KERNEL void pass2_emissivity(Pass2Chunk& c) {
  const vreal zero = splat(0.0);
  for (std::ptrdiff_t i = 0; i < kChunk; i += kLanes) {
    const vreal fracw = load(c.fracw + i);
    const vreal taci = load(c.taci + i);
    const vreal ew = 1.0 - load(c.ee + i);
    const vreal ei = load(c.warm + i) ? zero : taci * (1.0 - (taci * 0.5) * load(c.lg + i));
    const vreal e = fracw * ew + (1.0 - fracw) * ei;
    store(c.emitted + i, e * load(c.amount + i));
    store(c.wcl + i, fracw * load(c.wclw + i) + (1.0 - fracw) * 0.0);
  }
}

// Pass 2 on columns [from, from + n) of layer k.
bool pass2_chunk(const Clouds6Arrays& r, integer k, integer lev, std::ptrdiff_t from, std::ptrdiff_t n,
                 const Clouds6Constants& c, Pass2Chunk& p) {
  const Clouds6Work& w = r.w;
  const std::ptrdiff_t lk = r.lv(k);
  const real* amount = &r.bands.amount_at(1, k);
  const real* amount_above = &r.bands.amount_at(1, k - 1);
  // The layer below exists only for k < lev (its band entry may lie outside
  // the matrix when lev + 2 > mlevp1).
  const real* amount_below = k < lev ? &r.bands.amount_at(1, k + 1) : nullptr;
  stage_lanes(p.amount, amount + from, n, kChunk);
  stage_lanes(p.above, amount_above + from, n, kChunk);
  if (amount_below) {
    stage_lanes(p.below, amount_below + from, n, kChunk);
  } else {
    for (real& b : p.below) b = 0.0;
  }
  stage_lanes(p.fracw, w.fracw + lk + from, n, kChunk);
  stage_lanes(p.wcdw, w.wcdw + lk + from, n, kChunk);
  stage_lanes(p.wcdi, w.wcdi + lk + from, n, kChunk);
  stage_lanes(p.dz, w.dz + lk + from, n, kChunk);
  stage_lanes(p.radw, w.radeqvw + lk + from, n, kChunk);
  stage_lanes(p.radi, w.radeqvi + lk + from, n, kChunk);
  pass2_paths(p, k == lev, c);
  for (std::ptrdiff_t j = 0; j < kChunk; ++j) {
    p.ee[j] = std::exp(p.xe[j]);
    p.lg[j] = p.warm[j] ? 0.0 : std::log(p.xl[j]);
  }
  pass2_emissivity(p);
  if (HeldTraps::tripped()) return false;

  copy_lanes(w.wclw + lk + from, p.wclw, n);
  copy_lanes(w.wcli + lk + from, p.wcli, n);
  copy_lanes(r.tac + lk + from, p.tac, n);
  copy_lanes(r.radeqv + lk + from, p.radeqv, n);
  copy_lanes(&r.bands.emitted_at(1, k) + from, p.emitted, n);
  copy_lanes(r.wcl + lk + from, p.wcl, n);
  return true;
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

void clouds6_layers(const OverlapBands& bands, const Clouds6Row& row, const RowExtent& points, const Clouds6Work& w,
                    const VapourExponentials* exps) {
  const reference::Clouds6Arrays r{row, bands, w, points.ilg};
  const std::ptrdiff_t first = points.il1 - 1, last = points.il2;
  const integer lev = row.lev;
  reference::clouds6_clear_top(r, first, last);

  const Clouds6Constants c;
  HeldTraps held;
  {
    Pass1Chunk p1;
    const bool committed = chunks_or_reference<kChunk>(
        held, 2, lev, first, last,
        [&](integer k, std::ptrdiff_t from, std::ptrdiff_t n) { return pass1_chunk(r, k, from, n, exps, c, p1); },
        [&](integer k, std::ptrdiff_t from) {
          reference::clouds6_pass1_from<LibmCalls>(r, k, from, lev, first, last);
          reference::clouds6_pass2_from<LibmCalls>(r, 2, first, lev, first, last);
        });
    if (!committed) return;
  }
  Pass2Chunk p2;
  chunks_or_reference<kChunk>(
      held, 2, lev, first, last,
      [&](integer k, std::ptrdiff_t from, std::ptrdiff_t n) { return pass2_chunk(r, k, lev, from, n, c, p2); },
      [&](integer k, std::ptrdiff_t from) { reference::clouds6_pass2_from<LibmCalls>(r, k, from, lev, first, last); });
}

void clouds6_layers_reference(const OverlapBands& bands, const Clouds6Row& row, const RowExtent& points,
                              const Clouds6Work& w) {
  const reference::Clouds6Arrays r{row, bands, w, points.ilg};
  reference::clouds6_layers_all<LibmCalls>(r, points.il1 - 1, points.il2, row.lev);
}

void clouds6(real* cmtx, integer mlevp1, const Clouds6Row& row, const RowExtent& points, const Clouds6Work& w) {
  const integer ilg = points.ilg, il1 = points.il1, il2 = points.il2, lev = row.lev, levp1 = row.lev + 1;
  const Layout at{ilg, mlevp1};
  const std::ptrdiff_t first = il1 - 1;
  const std::ptrdiff_t last = il2;

  // Pass 0: clearing.
  clear_matrix(cmtx, at, first, last, levp1);

  // Passes 1 and 2: the layers and the two bands of the matrix.
  clouds6_layers_reference(bands_of_matrix(cmtx, ilg, mlevp1), row, points, w);

  // Pass 3: overlap, on the uncapped amounts.
  clouds6_overlap(cmtx, w.zrdm, w.cref, w.eref, ilg, il1, il2, levp1, lev, mlevp1);

  // Pass 4: cap.
  cap_matrix(cmtx, at, first, last, levp1, 0.999);
}

}  // namespace nephrun
