#include "physics/constants.h"

namespace nephrun {

// Zero until spwcon7 runs (static storage).
Params params;
Htcp htcp;
Eps eps;
Gams gams;
Adjpcp adjpcp;
Epsice epsice;

void spwcon7() {
  // The latent-heat coefficients are divided by this specific heat, not by
  // params.cpres (1004.64).
  const real cp = 1004.5;
  // Density of liquid water, for the depth conversion.
  const real rauw = 1000.0;

  // Derived members are computed from the stored members they depend on, so
  // that each is exactly what the arithmetic gives (slp, for instance, comes
  // out slightly below 0.025).
  params.ww = 7.292e-5;
  params.tw = params.ww + params.ww;
  params.rayon = 6371220.0;
  params.asq = params.rayon * params.rayon;
  params.grav = 9.80616;
  params.rgas = 287.04;
  params.rgocp = 2.0 / 7.0;  // set directly, not rgas / cp
  params.rgoasq = params.rgas / params.asq;
  params.cpres = params.rgas / params.rgocp;
  params.rgasv = 461.5;
  params.cpresv = 1870.0;

  htcp.t1s = 273.16;
  htcp.t2s = 233.16;
  htcp.ai = 2880530.0 / cp;
  htcp.bi = 167.0 / cp;
  htcp.aw = 3152130.0 / cp;
  htcp.bw = 2380.0 / cp;
  htcp.slp = 1.0 / (htcp.t1s - htcp.t2s);

  eps.a = 21.656;
  eps.b = 5418.0;
  eps.eps1 = 0.622;
  eps.eps2 = 0.378;

  gams.epss = eps.eps1;
  gams.capa = params.rgocp;

  adjpcp.hc = 0.95;
  adjpcp.hf = 0.95;
  adjpcp.hm = 0.95;
  adjpcp.depth = 1.0 / (rauw * params.grav);
  adjpcp.lheat = 1;
  adjpcp.moiadj = 1;
  adjpcp.moiflx = 1;

  epsice.aice = 24.292;
  epsice.bice = 6141.0;
  epsice.tice = 233.16;
  epsice.qmin = 1.0e-20;

  // Last, once hm is in place.
  const real hm = adjpcp.hm;
  adjpcp.aa = hm < 1.0 ? 1.0 / ((1.0 - hm) * (1.0 - hm) * 6.0) : 0.0;
}

}  // namespace nephrun
