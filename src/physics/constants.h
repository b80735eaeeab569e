// The six groups of physical constants shared by the moist physics. spwcon7
// fills them once at start-up; afterwards they are read-only. Every member is
// zero before the call.
#pragma once

#include "common/numeric.h"

namespace nephrun {

struct Params {  // planetary and dry-air constants
  real ww, tw, rayon, asq, grav, rgas, rgocp, rgoasq, cpres, rgasv, cpresv;
};
struct Htcp {  // latent heats over a specific heat; mixed-phase range
  real t1s, t2s, ai, bi, aw, bw, slp;
};
struct Eps {  // saturation over water, gas-constant ratio
  real a, b, eps1, eps2;
};
struct Gams {
  real epss, capa;
};
struct Adjpcp {  // thresholds of the condensation schemes
  real hc, hf, hm, aa, depth;
  integer lheat, moiadj, moiflx;
};
struct Epsice {  // saturation over ice
  real aice, bice, tice, qmin;
};

extern Params params;
extern Htcp htcp;
extern Eps eps;
extern Gams gams;
extern Adjpcp adjpcp;
extern Epsice epsice;

// Fills the six groups (derived values computed at run time as written).
void spwcon7();

}  // namespace nephrun
