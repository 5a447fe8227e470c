// The properties of a device as the endpoint offers it to local clients,
// taken from what a farm announced. The farm's dict is never passed on: each
// value is checked and the dict written afresh, so that one farm's bad or
// missing field cannot break a client's whole device list. What a client
// needs is always there (ConnectionType, ConnectionSpeed, LocationID,
// ProductID, SerialNumber); the rest only when the farm sent it well-formed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ioskit/plist.h"

namespace zel::ioskit {

// Longest UDID taken: the binary protocol's serial field holds 256 bytes
// with its terminator.
inline constexpr std::size_t kMaxSerialLen = 255;
// Longest other text taken (names, service names).
inline constexpr std::size_t kMaxPropertyTextLen = 256;
// Longest NetworkAddress taken (a socket address).
inline constexpr std::size_t kMaxNetworkAddressLen = 128;

struct DeviceProperties {
  std::string Serial;                  // SerialNumber: the UDID
  std::string ConnectionType = "USB";  // "USB" or "Network"
  std::int64_t ConnectionSpeed = 480'000'000;
  std::int64_t LocationID = 0;
  std::int64_t ProductID = 0;
  std::optional<std::string> DeviceName;
  // Network devices only, and only with both.
  std::optional<std::string> EscapedFullServiceName;
  std::optional<std::string> NetworkAddress;  // raw bytes
};

// Text a client may be shown: valid UTF-8 with no control character (C0,
// DEL, C1) and no noncharacter U+FFFE/U+FFFF, which XML cannot carry.
bool CleanText(std::string_view s);

// The device of a farm's Properties dict, or why it is refused: no dict, or
// a SerialNumber that is missing, empty, too long or not clean text. Other
// fields of the wrong kind or out of range are left out for their defaults.
Result<DeviceProperties> CheckDeviceProperties(const Plist& properties);

// The Properties dict the endpoint serves for p under its local id.
Plist DevicePropertiesDict(const DeviceProperties& p, std::uint64_t localId);

}  // namespace zel::ioskit
