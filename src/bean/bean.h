// The bodies of the local JSON API, shared by the client, the server and the
// debug router (which hands ListDevice rows to the server).
//
// Encoding is compact JSON with keys in field order; nested records are
// written flat. Decoding wants a JSON object: a missing key leaves its field
// empty, unknown keys are ignored, a value of the wrong kind is an error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/render.h"

namespace zel::bean {

struct CommonRsp {
  int Ret = 0;
  std::string Msg;
};
CommonRsp newCommonRsp(int ret, std::string msg);

struct ConnectReq {
  std::string Token;
  std::string Addr;
};

struct ListDevice {
  std::string LocalSerial;
  std::string RemoteAddr;
  std::string PhoneType;  // enumeration name in /connect, display name in /devices
  std::string Token;
};

struct ConnectResp {
  ListDevice Device;  // flat
  CommonRsp Common;   // flat
};

struct ListDevicesResp {
  std::vector<ListDevice> Devices;
  CommonRsp Common;  // flat
};

// A row of /devices/long: the /devices row and what the link has done.
struct ListDeviceLong {
  ListDevice Device;  // flat
  // "ok", or "checking <n>/<of>" while liveness checks fail.
  std::string State;
  int CheckFailures = 0;
  std::string CheckError;        // why the last check failed; empty when it passed
  double RoundTripMs = -1;       // the last passed check's dial and handshake; null before one
  std::int64_t Connections = 0;  // open now
  std::uint64_t BytesUp = 0;     // from local tools, since the link
  std::uint64_t BytesDown = 0;   // to local tools, since the link
  std::int64_t LinkedSeconds = 0;
};

struct ListDevicesLongResp {
  std::vector<ListDeviceLong> Devices;
  CommonRsp Common;  // flat
};

struct DisConnectReq {
  std::string Addr;  // a token; empty means every device
  // Set by decoding: the body names `addr` (a null does not count). A body
  // without it is refused rather than read as "every device".
  bool HasAddr = false;
};

// One device an unlink took away, as the device tool knows it.
struct UnlinkedDevice {
  std::string LocalAddr;  // empty for iOS
  std::int32_t PhoneType = 0;
};

struct DisConnectResp {
  std::string LocalAddr;
  std::int32_t PhoneType = 0;
  CommonRsp Common;  // flat
  // Key `unlinked`, written after `phone_type`: every device the request
  // unlinked (the one of a token, or all of them), so that the client can
  // undo what it did for each. An answer without it leaves it empty.
  std::vector<UnlinkedDevice> Unlinked{};
};

// Compact JSON. Invalid UTF-8 in a text (a token may be any bytes) is
// replaced rather than thrown.
// A device row as the API writes it, for a caller that puts it into a
// document of its own (the client's --json output).
nlohmann::ordered_json DeviceJson(const ListDevice& d);
nlohmann::ordered_json DeviceLongJson(const ListDeviceLong& d);

std::string ToJson(const CommonRsp& v);
std::string ToJson(const ConnectReq& v);
std::string ToJson(const ConnectResp& v);
std::string ToJson(const ListDevicesResp& v);
std::string ToJson(const ListDevicesLongResp& v);
std::string ToJson(const DisConnectReq& v);
std::string ToJson(const DisConnectResp& v);

// Decodes a JSON object into out. Not JSON, not an object (null included), or
// a key holding a value of the wrong kind is an error; out may then be
// partly filled.
Error FromJson(std::string_view body, CommonRsp& out);
Error FromJson(std::string_view body, ConnectReq& out);
Error FromJson(std::string_view body, ConnectResp& out);
Error FromJson(std::string_view body, ListDevicesResp& out);
Error FromJson(std::string_view body, ListDevicesLongResp& out);
Error FromJson(std::string_view body, DisConnectReq& out);
Error FromJson(std::string_view body, DisConnectResp& out);

// Log renderings; tokens are masked.
Record ToRecord(const CommonRsp& v);
Record ToRecord(const ListDevice& v);
Record ToRecord(const DisConnectReq& v);
Record ToRecord(const DisConnectResp& v);

}  // namespace zel::bean
