// The wait of an accept loop after a failure that says "not now" (a
// descriptor shortage, a connection aborted before it was taken): short at
// first so that a brief shortage costs little, doubling up to a ceiling so
// that a lasting one does not spin. One per loop, used by the loop's thread.
#pragma once

#include <algorithm>
#include <chrono>

namespace zel::net {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  // The wait after one more failure in a row.
  std::chrono::milliseconds next() {
    current_ = current_.count() == 0 ? kFirst : std::min(current_ * 2, kMax);
    return current_;
  }
  // An accept succeeded: the next failure waits kFirst again.
  void reset() { current_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds current_{0};
};

}  // namespace zel::net
