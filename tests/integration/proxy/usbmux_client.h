// A local usbmux client for the tests: property-list requests and answers
// over a bounded blocking Client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ioskit/plist.h"
#include "ioskit/registry.h"
#include "ioskit/usbmux.h"
#include "proxy_fixture.h"

namespace zel::proxy::testing {

using ioskit::Plist;

struct MuxMessage {
  ioskit::UsbmuxHeader head;
  Plist dict;
};

// A request as the usual client library writes it, with its extra keys.
inline Plist MuxRequest(const std::string& type) {
  return Plist::Dict()
      .set("MessageType", Plist::String(type))
      .set("ProgName", Plist::String("zel-test"))
      .set("ClientVersionString", Plist::String("test"))
      .set("kLibUSBMuxVersion", Plist::Integer(3));
}

// The usbmux Connect request for local device id and device port (sent in
// network byte order, as clients do).
inline Plist MuxConnect(std::int64_t id, std::uint16_t port = 62078) {
  const auto be = static_cast<std::int64_t>(((port & 0xFF) << 8) | (port >> 8));
  return MuxRequest("Connect")
      .set("DeviceID", Plist::Integer(id))
      .set("PortNumber", Plist::Integer(be));
}

class MuxClient {
 public:
  explicit MuxClient(int port) : c_(Client::Dial(port)) {}
  Client& raw() { return c_; }
  bool valid() const { return c_.valid(); }

  bool Send(const Plist& dict, std::uint32_t tag = 1) {
    return c_.Send(ioskit::UsbmuxPlistMessage(tag, dict));
  }
  // The next message, or nullopt when none came whole within the bound.
  std::optional<MuxMessage> Read(std::chrono::milliseconds bound = 5s) {
    const std::string head = c_.Read(ioskit::kUsbmuxHeaderLen, bound);
    if (head.size() != ioskit::kUsbmuxHeaderLen) return std::nullopt;
    std::array<std::uint8_t, ioskit::kUsbmuxHeaderLen> bytes{};
    std::copy(head.begin(), head.end(), bytes.begin());
    MuxMessage m{ioskit::DecodeUsbmuxHeader(bytes), Plist::Dict()};
    if (m.head.length < ioskit::kUsbmuxHeaderLen) return std::nullopt;
    const std::string body = c_.Read(m.head.length - ioskit::kUsbmuxHeaderLen, bound);
    auto dict = ioskit::DecodeUsbmuxPlist(body);
    if (!dict.ok()) return std::nullopt;
    m.dict = std::move(dict).value();
    return m;
  }
  std::optional<MuxMessage> Ask(const Plist& dict, std::uint32_t tag = 1) {
    if (!Send(dict, tag)) return std::nullopt;
    return Read();
  }
  // The Number of a Result answer to dict; -1 when the answer is none.
  std::int64_t Result(const Plist& dict, std::uint32_t tag = 1) {
    auto m = Ask(dict, tag);
    if (!m) return -1;
    auto n = ioskit::IntegerField(m->dict, "Number");
    return n.ok() ? *n : -1;
  }

 private:
  Client c_;
};

struct MuxDevice {
  std::int64_t id = 0;
  std::string serial;
  bool operator==(const MuxDevice&) const = default;
};

// The devices of a ListDevices answer (in its order), or nullopt when the
// answer did not come.
inline std::optional<std::vector<MuxDevice>> ListDevices(MuxClient& c) {
  auto m = c.Ask(MuxRequest("ListDevices"));
  if (!m) return std::nullopt;
  const Plist* list = m->dict.find("DeviceList");
  if (!list) return std::nullopt;
  std::vector<MuxDevice> out;
  for (const Plist& d : list->items) {
    const Plist* props = d.find("Properties");
    out.push_back(MuxDevice{ioskit::IntegerField(d, "DeviceID").value(),
                            props ? ioskit::StringField(*props, "SerialNumber").value() : ""});
  }
  return out;
}
inline std::optional<std::vector<MuxDevice>> ListDevices(int port) {
  MuxClient c(port);
  return ListDevices(c);
}

// The local id of the device with serial, 0 when not listed.
inline std::int64_t IdOf(int port, const std::string& serial) {
  auto list = ListDevices(port);
  if (!list) return 0;
  for (const auto& d : *list) {
    if (d.serial == serial) return d.id;
  }
  return 0;
}

// A farm token that plays a usbmux daemon whose device is UDID-<name> with
// remote id 1.
inline farmsim::TokenConfig UsbmuxDevice(const std::string& udid) {
  farmsim::TokenConfig cfg;
  cfg.phoneType = kPhoneIOS;
  cfg.mode = farmsim::Mode::kUsbmux;
  cfg.udid = udid;
  return cfg;
}

}  // namespace zel::proxy::testing
