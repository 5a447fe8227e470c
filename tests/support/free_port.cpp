#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

#include "support/process.h"

namespace zel::testing {

int FreePort() {
  // Below 32768, where neither Linux (32768-60999) nor Windows (49152-65535)
  // hands out ports for outgoing connections; drawn at random so that
  // tests starting side by side rarely try the same one.
  constexpr int kLow = 20000;
  constexpr int kHigh = 32767;
  static std::mutex mu;
  static std::mt19937 pick(
      std::random_device{}() ^
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> in(kLow, kHigh);
  for (int i = 0; i < 64; ++i) {
    int port = 0;
    {
      std::lock_guard lock(mu);
      port = in(pick);
    }
    if (PortBindable(port)) return port;
  }
  return SystemFreePort();
}

}  // namespace zel::testing
