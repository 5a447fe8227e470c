/*
 * Turns a device's property dict into checked DeviceProperties, and builds such a dict again under
 * a local id. Only a wrong container or a bad serial number fails the check; other unusable fields
 * fall back to their defaults or stay unset. The builder checks nothing again.
 */
#include "ioskit/device_entry.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace zel::ioskit {

// Tabs and line breaks are refused too, being below 0x20. Empty text passes, so callers test for
// it themselves.
bool CleanText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceLength(s, i);
    // A length of 0 has to end the loop, since i would not advance.
    if (n == 0) return false;
    const char32_t c = Utf8Decode(s, i, n);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF) return false;
    i += n;
  }
  return true;
}

namespace {

std::optional<std::string> text(const Plist& dict, std::string_view key) {
  const Plist* v = dict.find(key);
  if (!v || v->kind != Plist::Kind::kString || v->text.empty() ||
      v->text.size() > kMaxPropertyTextLen || !CleanText(v->text)) {
    return std::nullopt;
  }
  return v->text;
}

// An integer within [0, max], else the default.
std::int64_t number(const Plist& dict, std::string_view key, std::int64_t max, std::int64_t dflt) {
  const Plist* v = dict.find(key);
  // With max UINT16_MAX, 65535 is kept and 65536 gives dflt, so the value fits its field.
  if (!v || v->kind != Plist::Kind::kInteger || v->integer < 0 || v->integer > max) return dflt;
  return v->integer;
}

}  // namespace

Result<DeviceProperties> CheckDeviceProperties(const Plist& props) {
  if (!props.isDict()) return Error("field Properties: want a dict");
  const Plist* sn = props.find("SerialNumber");
  if (!sn || sn->kind != Plist::Kind::kString) return Error("field SerialNumber: want a string");
  if (sn->text.empty()) return Error("field SerialNumber: empty");
  if (sn->text.size() > kMaxSerialLen) {
    return Error(fmt::format("field SerialNumber: longer than {} bytes", kMaxSerialLen));
  }
  if (!CleanText(sn->text)) {
    return Error("field SerialNumber: not UTF-8 text without control characters");
  }
  DeviceProperties p;
  p.Serial = sn->text;
  p.ConnectionSpeed = number(props, "ConnectionSpeed", INT64_MAX, p.ConnectionSpeed);
  p.LocationID = number(props, "LocationID", UINT32_MAX, p.LocationID);
  p.ProductID = number(props, "ProductID", UINT16_MAX, p.ProductID);
  p.DeviceName = text(props, "DeviceName");
  const Plist* addr = props.find("NetworkAddress");
  auto service = text(props, "EscapedFullServiceName");
  // The network fields are taken together or not at all: with a missing address or service name,
  // ConnectionType keeps its default and both stay unset. An absent ConnectionType is an empty
  // optional, which never equals "Network".
  if (text(props, "ConnectionType") == "Network" && addr && addr->kind == Plist::Kind::kData &&
      !addr->text.empty() && addr->text.size() <= kMaxNetworkAddressLen && service) {
    p.ConnectionType = "Network";
    // Raw bytes, bounded in length but not held to CleanText.
    p.NetworkAddress = addr->text;
    p.EscapedFullServiceName = std::move(service);
  }
  return p;
}

// DeviceID comes from localId, not from the device's own dict. Unset optional fields are left out
// rather than written empty.
Plist DevicePropertiesDict(const DeviceProperties& p, std::uint64_t localId) {
  Plist d = Plist::Dict()
                .set("ConnectionSpeed", Plist::Integer(p.ConnectionSpeed))
                .set("ConnectionType", Plist::String(p.ConnectionType))
                .set("DeviceID", Plist::Integer(static_cast<std::int64_t>(localId)))
                .set("LocationID", Plist::Integer(p.LocationID))
                .set("ProductID", Plist::Integer(p.ProductID))
                .set("SerialNumber", Plist::String(p.Serial));
  if (p.DeviceName) d.set("DeviceName", Plist::String(*p.DeviceName));
  if (p.EscapedFullServiceName) {
    d.set("EscapedFullServiceName", Plist::String(*p.EscapedFullServiceName));
  }
  if (p.NetworkAddress) d.set("NetworkAddress", Plist::Data(*p.NetworkAddress));
  return d;
}

}  // namespace zel::ioskit
