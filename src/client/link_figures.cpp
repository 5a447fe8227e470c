/*
 * Turns byte counts, seconds and milliseconds into short text, with the unit or precision picked
 * by the size of the value.
 */
#include "client/link_figures.h"

#include <fmt/format.h>

#include <array>

namespace zel::client {

std::string HumanBytes(std::uint64_t bytes) {
  static constexpr std::array<const char*, 6> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024.0;
  // 1048576 bytes start as 1024.0 KiB, are divided once more and print as "1.0 MiB".
  std::size_t unit = 0;
  // 1023.95 KiB would print as "1024.0 KiB": move up before rounding does.
  while (value >= 1023.95 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string HumanDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  constexpr std::int64_t kMinute = 60, kHour = 60 * kMinute, kDay = 24 * kHour;
  if (seconds < kMinute) return fmt::format("{}s", seconds);
  if (seconds < kHour) return fmt::format("{}m{:02}s", seconds / kMinute, seconds % kMinute);
  // The smaller unit is cut, not rounded: 7559 s gives "2h05m" and drops 59 s.
  if (seconds < kDay) return fmt::format("{}h{:02}m", seconds / kHour, seconds % kHour / kMinute);
  return fmt::format("{}d{:02}h", seconds / kDay, seconds % kDay / kHour);
}

std::string HumanRoundTrip(double ms) {
  if (ms < 0) return {};
  // With one decimal 9.97 would print as "10.0 ms"; past this limit it becomes "10 ms".
  if (ms < 9.95) return fmt::format("{:.1f} ms", ms);
  return fmt::format("{:.0f} ms", ms);
}

}  // namespace zel::client
