// A scope guard: runs a callable when the scope it guards is left, on every
// path (return, exception), so that state set for the scope is put back in
// one line next to where it was set.
#pragma once

#include <utility>

namespace nephrun {

template <class Restore>
class ScopeExit {
 public:
  explicit ScopeExit(Restore restore) : restore_(std::move(restore)) {}
  ~ScopeExit() { restore_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Restore restore_;
};

}  // namespace nephrun
