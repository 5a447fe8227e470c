// How the long device list shows a link's figures to a person: sizes in
// binary units, durations in their two largest units, the round trip in
// milliseconds.
#pragma once

#include <cstdint>
#include <string>

namespace zel::client {

// "0 B", "1023 B", "1.5 KiB", "12.0 MiB", ... up to EiB.
std::string HumanBytes(std::uint64_t bytes);
// "42s", "5m03s", "2h05m", "3d04h".
std::string HumanDuration(std::int64_t seconds);
// "0.4 ms" below 10 ms, "12 ms" from there; "" for a negative value (no
// check has passed yet).
std::string HumanRoundTrip(double ms);

}  // namespace zel::client
