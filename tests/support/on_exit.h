// A callable run when its scope ends, however it ends: an assertion that
// returns early included. Tests use it to stop what a pending future waits
// for, so that the future's destructor never waits for ever.
#pragma once

#include <utility>

namespace zel::testing {

template <typename F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace zel::testing
