// The floating-point environment of the fast physics.
//
// The fast routines evaluate many points at once, in an order of their own,
// and some operations on values that the reference leaves alone (both sides
// of a branch, padding points). They run with every trap held: they only
// raise flags. When an evaluation ends with none of the trapping flags
// (overflow, division by zero, invalid) raised and none of its inputs a NaN,
// the reference would have trapped nowhere either, since every operation of
// the reference is among those evaluated, on the same operands, and a NaN
// can only arise from an invalid operation or a NaN input. Otherwise the
// caller's environment is put back and the reference finishes the call from
// the first point not yet committed: if the reference traps, it traps at the
// same operation and with the same kind as it always did.
//
// Results that underflow flush to zero as before: holding the traps keeps
// the flush-to-zero and denormals-are-zero modes as they are.
#pragma once

#include <cfenv>

namespace nephrun {

class HeldTraps {
 public:
  HeldTraps() { feholdexcept(&caller_); }
  ~HeldTraps() {
    // The caller's environment with the flags raised here merged into its
    // own (only non-trapping ones, or release() would have been called).
    if (!released_) feupdateenv(&caller_);
  }
  HeldTraps(const HeldTraps&) = delete;
  HeldTraps& operator=(const HeldTraps&) = delete;

  // True once an operation since the start raised a trapping flag.
  static bool tripped() { return fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID) != 0; }

  // Puts back the caller's environment, its traps and its flags as on entry,
  // for the reference to finish the call in.
  void release() {
    fesetenv(&caller_);
    released_ = true;
  }

 private:
  fenv_t caller_;
  bool released_ = false;
};

}  // namespace nephrun
