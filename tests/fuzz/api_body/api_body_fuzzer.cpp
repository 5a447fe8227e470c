// The bodies of the local API as they arrive: /connect and /disconnect
// requests at the server, and the answers the client reads back.
//
// Properties: decoding never throws; a body that decodes encodes to valid
// JSON that decodes to the same record; the 400 answer made from a decoding
// error is valid JSON too (the error quotes the input, which may be any
// bytes); the log renderings of a decoded record never throw.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bean/bean.h"
#include "fuzz_support.h"

namespace {

using namespace zel::bean;

void checkJson(const std::string& text, const char* what) {
  const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!parsed.is_discarded(), std::string(what) + " is not JSON: " + zel::fuzz::Hex(text));
  FUZZ_CHECK(parsed.is_object(), std::string(what) + " is not an object");
}

bool same(const ConnectReq& a, const ConnectReq& b) {
  return a.Token == b.Token && a.Addr == b.Addr;
}
bool same(const DisConnectReq& a, const DisConnectReq& b) {
  return a.Addr == b.Addr;
}
bool same(const CommonRsp& a, const CommonRsp& b) {
  return a.Ret == b.Ret && a.Msg == b.Msg;
}
bool same(const ListDevice& a, const ListDevice& b) {
  return a.LocalSerial == b.LocalSerial && a.RemoteAddr == b.RemoteAddr &&
         a.PhoneType == b.PhoneType && a.Token == b.Token;
}
bool same(const ConnectResp& a, const ConnectResp& b) {
  return same(a.Device, b.Device) && same(a.Common, b.Common);
}
bool same(const ListDevicesResp& a, const ListDevicesResp& b) {
  if (a.Devices.size() != b.Devices.size() || !same(a.Common, b.Common)) return false;
  for (std::size_t i = 0; i < a.Devices.size(); ++i) {
    if (!same(a.Devices[i], b.Devices[i])) return false;
  }
  return true;
}
bool same(const DisConnectResp& a, const DisConnectResp& b) {
  if (a.Unlinked.size() != b.Unlinked.size()) return false;
  for (std::size_t i = 0; i < a.Unlinked.size(); ++i) {
    if (a.Unlinked[i].LocalAddr != b.Unlinked[i].LocalAddr ||
        a.Unlinked[i].PhoneType != b.Unlinked[i].PhoneType)
      return false;
  }
  return a.LocalAddr == b.LocalAddr && a.PhoneType == b.PhoneType && same(a.Common, b.Common);
}

void render(const ConnectReq&) {}  // has no log rendering
void render(const DisConnectReq& v) {
  (void)ToRecord(v).SharpV();
}
void render(const CommonRsp& v) {
  (void)ToRecord(v).PlusV();
}
void render(const ConnectResp& v) {
  (void)ToRecord(v.Device).SharpV();
  (void)ToRecord(v.Common).V();
}
void render(const ListDevicesResp& v) {
  for (const auto& d : v.Devices) (void)ToRecord(d).RefV();
}
void render(const DisConnectResp& v) {
  (void)ToRecord(v).PlusV();
}

template <typename T>
void roundTrip(std::string_view body, const char* type) {
  T decoded;
  zel::Error err = FromJson(body, decoded);
  if (!err.ok()) {
    // What the server answers to a body it cannot read.
    checkJson(ToJson(newCommonRsp(400, err.text())), "the answer to a bad body");
    return;
  }
  render(decoded);
  const std::string json = ToJson(decoded);
  checkJson(json, type);
  T again;
  zel::Error err2 = FromJson(json, again);
  FUZZ_CHECK(err2.ok(), std::string(type) + " does not decode its own encoding: " + err2.text());
  FUZZ_CHECK(same(decoded, again), std::string(type) + " changed on a round trip: " + json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  roundTrip<ConnectReq>(body, "ConnectReq");
  roundTrip<DisConnectReq>(body, "DisConnectReq");
  roundTrip<CommonRsp>(body, "CommonRsp");
  roundTrip<ConnectResp>(body, "ConnectResp");
  roundTrip<ListDevicesResp>(body, "ListDevicesResp");
  roundTrip<DisConnectResp>(body, "DisConnectResp");
  return 0;
}
