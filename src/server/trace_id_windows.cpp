// Trace ids from the system's random source (BCryptGenRandom): libuuid is
// POSIX-only.
#include <windows.h>

#include <bcrypt.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>

#include "server/handler.h"

namespace zel::server {

std::string newTraceId() {
  std::array<std::uint8_t, 16> b{};
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, b.data(), static_cast<ULONG>(b.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    // Never seen; a trace id only has to tell requests apart.
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<std::uint8_t>(rd());
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace zel::server
