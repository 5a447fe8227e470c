// The long device list's figures as a person reads them: the unit changes
// exactly at its boundary and a rounded value never shows 1024 of a unit.
#include "client/link_figures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zel::client {
namespace {

TEST(LinkFigures, Bytes) {
  struct Case {
    std::uint64_t bytes;
    const char* shown;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024 * 1024 - 1, "1.0 MiB"},
      {12ull * 1024 * 1024, "12.0 MiB"},
      {5ull << 30, "5.0 GiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanBytes(c.bytes), c.shown) << c.bytes;
}

TEST(LinkFigures, Durations) {
  struct Case {
    std::int64_t seconds;
    const char* shown;
  };
  const Case cases[] = {
      {-5, "0s"},
      {0, "0s"},
      {59, "59s"},
      {60, "1m00s"},
      {303, "5m03s"},
      {3599, "59m59s"},
      {3600, "1h00m"},
      {7500, "2h05m"},
      {86399, "23h59m"},
      {86400, "1d00h"},
      {3 * 86400 + 4 * 3600 + 59, "3d04h"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanDuration(c.seconds), c.shown) << c.seconds;
}

TEST(LinkFigures, RoundTrips) {
  struct Case {
    double ms;
    const char* shown;
  };
  const Case cases[] = {
      {-1, ""},         {0, "0.0 ms"},   {0.42, "0.4 ms"},
      {9.94, "9.9 ms"}, {9.96, "10 ms"}, {187.4, "187 ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanRoundTrip(c.ms), c.shown) << c.ms;
}

}  // namespace
}  // namespace zel::client
