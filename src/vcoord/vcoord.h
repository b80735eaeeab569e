// Vertical coordinate: level codes, interface placement and the hybrid
// coefficients A (Pa) and B that give sigma = A / ps + B for a column of
// surface pressure ps.
#pragma once

#include "common/numeric.h"

namespace nephrun {

// Decodes the level codes ibuf4[0 .. nlev-1] into values vc[0 .. nlev-1]. A
// code whose text form cannot be read back (k >= 98) prints one line
// beginning "0*** ERROR *** " naming the code and ends the run abnormally.
void lvdcode(real* vc, const integer* ibuf4, integer nlev);

// Fills shb[0 .. nk-1] from sh by the rule `lay`, prints the "SH =" and "SHB="
// lists, and fills the level coefficients ach, bch and the interface
// coefficients ah, bh. lay outside 0 ... 4 ends the run with
// xit("SIGLOC", -1) before printing; an unknown icoord with
// xit("COORDAB", -1) after the lists.
void sigloc(real* ach, real* bch, real* ah, real* bh, const real* sh, real* shb, integer nk, integer lay,
            integer icoord, real ptoit);

// Coefficients a, b of the coordinate values eta[0 .. nk-1].
void coordab(real* a, real* b, integer nk, const real* eta, integer icoord, real ptoit);

}  // namespace nephrun
