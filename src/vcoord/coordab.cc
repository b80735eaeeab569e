/*
 * Splits each eta level into a and b so that a + b * 101320 equals eta * 101320 in every form, up
 * to rounding; coordab ends the run on an unknown icoord.
 */
#include <cmath>

#include "jobctl/namewords.h"
#include "vcoord/vcoord.h"

namespace nephrun {

CoordStatus try_coordab(real* a, real* b, integer nk, const real* eta, integer icoord, real ptoit) {
  const real etoit = ptoit / 101320.0;
  // Sigma ignores the lid: x is never formed, so a lid at the reference
  // pressure (1 - etoit = 0) cannot divide by zero here.
  if (icoord == nc4to8(" SIG")) {
    for (integer k = 0; k < nk; ++k) {
      b[k] = eta[k];
      a[k] = 0.0;
    }
    return std::nullopt;
  }
  enum class Form { Linear, Square, Pow15, Pow16 };
  Form form;
  if (icoord == nc4to8("ET10")) {
    form = Form::Linear;
  } else if (icoord == nc4to8(" ETA")) {
    form = Form::Square;
  } else if (icoord == nc4to8("ET15")) {
    form = Form::Pow15;
  } else if (icoord == nc4to8("ET16")) {
    form = Form::Pow16;
  } else {
    // Returned before the loop, so a and b stay unwritten.
    return CoordError{RoutineEnd{"COORDAB", -1}};
  }
  for (integer k = 0; k < nk; ++k) {
    // x is 0 at eta = etoit, giving b = 0 and a = ptoit, and 1 at eta = 1, giving a = 0.
    const real x = (eta[k] - etoit) / (1.0 - etoit);
    switch (form) {
      case Form::Linear: b[k] = x; break;
      case Form::Square: b[k] = x * x; break;
      // A negative x (eta above the lid) would give NaN here.
      case Form::Pow15: b[k] = std::pow(x, 1.5); break;
      case Form::Pow16: b[k] = std::pow(x, 1.6); break;
    }
    a[k] = (eta[k] - b[k]) * 101320.0;
  }
  return std::nullopt;
}

void coordab(real* a, real* b, integer nk, const real* eta, integer icoord, real ptoit) {
  if (const CoordStatus error = try_coordab(a, b, nk, eta, icoord, ptoit)) end_run_on(*error);
}

}  // namespace nephrun
