// The wait before another try after failures in a row: short at first so
// that a brief fault costs little, doubling up to a ceiling so that a lasting
// one does not spin, and short again once a try has succeeded. Every retry
// loop of the tree (the accept loops, the usbmux monitor's redials, the farm
// simulator's accepts) waits by one of these, each with its own first and
// ceiling. Used by one task at a time.
#pragma once

#include <algorithm>
#include <chrono>

namespace zel::net {

class Backoff {
 public:
  constexpr Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first), max_(max) {}

  // The wait after one more failure in a row: first, then twice the last
  // one, never more than max.
  std::chrono::milliseconds next() {
    current_ = current_.count() == 0 ? first_ : std::min(current_ * 2, max_);
    return current_;
  }
  // The wait after a failure that must not lengthen it (one that says
  // nothing of the far end): the last wait again, first when there was none.
  std::chrono::milliseconds again() const { return current_.count() == 0 ? first_ : current_; }
  // A try succeeded: the next failure waits first again.
  void reset() { current_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds current_{0};
};

// The accept loops' wait after a failure that says "not now" (a descriptor
// shortage, a connection aborted before it was taken).
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
inline Backoff AcceptBackoff() {
  return Backoff(kAcceptBackoffFirst, kAcceptBackoffMax);
}

}  // namespace zel::net
