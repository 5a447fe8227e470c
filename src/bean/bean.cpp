/*
 * Turns the API bodies into compact JSON and back, and some of them into log records. Each ToJson
 * fills an ordered object, so keys come out in the order they are assigned, and ends in Dump. Each
 * FromJson hands Decode a lambda that pulls fields out with the Get helpers. Those helpers report
 * a bad value by throwing, and Decode alone turns exceptions into an Error, so they belong inside
 * its lambda.
 */
#include "bean/bean.h"

#include <nlohmann/json.hpp>

#include "base/mask.h"

namespace zel::bean {

using nlohmann::ordered_json;

namespace {

// Indent -1 keeps the text on one line, and false leaves non-ASCII characters unescaped. The
// library's default handler would throw on invalid UTF-8, and no ToJson catches.
std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Adds to the caller's object instead of nesting. Composite answers call it last, so ret and msg
// follow their own keys.
void PutCommon(ordered_json& j, const CommonRsp& c) {
  j["ret"] = c.Ret;
  j["msg"] = c.Msg;
}

// Reads key into out when present; a value of another kind throws.
template <typename T>
void Get(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A null counts as absent: out keeps the value it had, which is how struct defaults survive
  // decoding.
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

void GetInt(const ordered_json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // The check is needed because the library's own conversion would quietly turn 1.9 into 1.
  if (!it->is_number_integer())
    throw std::invalid_argument(std::string("field ") + key + " is not an integer");
  out = it->get<std::int64_t>();
}

void GetCommon(const ordered_json& j, CommonRsp& c) {
  // GetInt takes a 64-bit target, hence the detour. Starting from c.Ret leaves the field unchanged
  // when the key is missing or null.
  std::int64_t ret = c.Ret;
  GetInt(j, "ret", ret);
  c.Ret = static_cast<int>(ret);
  Get(j, "msg", c.Msg);
}

void GetDevice(const ordered_json& j, ListDevice& d) {
  // find() on a value that is not an object just returns end(), so without this check a row such
  // as 5 would decode as an empty device.
  if (!j.is_object()) throw std::invalid_argument("device is not an object");
  Get(j, "local_serial", d.LocalSerial);
  Get(j, "remote_addr", d.RemoteAddr);
  Get(j, "phone_type", d.PhoneType);
  Get(j, "token", d.Token);
}

void GetNumber(const ordered_json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Whole numbers pass too: 12 is read as 12.0.
  if (!it->is_number())
    throw std::invalid_argument(std::string("field ") + key + " is not a number");
  out = it->get<double>();
}

void GetCount(const ordered_json& j, const char* key, std::uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // The parser stores non-negative integer literals as unsigned, so 7 passes while -1 and 7.0 are
  // refused.
  if (!it->is_number_unsigned())
    throw std::invalid_argument(std::string("field ") + key + " is not a count");
  out = it->get<std::uint64_t>();
}

void GetDeviceLong(const ordered_json& j, ListDeviceLong& d) {
  GetDevice(j, d.Device);
  Get(j, "state", d.State);
  std::int64_t n = d.CheckFailures;
  GetInt(j, "check_failures", n);
  d.CheckFailures = static_cast<int>(n);
  Get(j, "check_error", d.CheckError);
  GetNumber(j, "round_trip_ms", d.RoundTripMs);
  GetInt(j, "connections", d.Connections);
  GetCount(j, "bytes_up", d.BytesUp);
  GetCount(j, "bytes_down", d.BytesDown);
  GetInt(j, "linked_seconds", d.LinkedSeconds);
}

template <typename Fill>
Error Decode(std::string_view body, Fill fill) {
  try {
    ordered_json j = ordered_json::parse(body);
    // A body of null or [] parses without error, so the kind has to be tested separately before
    // fill looks up keys.
    if (!j.is_object()) return Error("json: body is not an object");
    fill(j);
    return {};
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

}  // namespace

ordered_json DeviceJson(const ListDevice& d) {
  ordered_json j;
  j["local_serial"] = d.LocalSerial;
  j["remote_addr"] = d.RemoteAddr;
  j["phone_type"] = d.PhoneType;
  j["token"] = d.Token;
  return j;
}

ordered_json DeviceLongJson(const ListDeviceLong& d) {
  // Starts from the short row, so a long row begins with the same keys in the same order.
  ordered_json j = DeviceJson(d.Device);
  j["state"] = d.State;
  j["check_failures"] = d.CheckFailures;
  j["check_error"] = d.CheckError;
  // A negative time means no check has passed yet. It is written as null, and since GetNumber
  // skips null, decoding into a new row leaves the default of -1.
  if (d.RoundTripMs < 0) {
    j["round_trip_ms"] = nullptr;
  } else {
    j["round_trip_ms"] = d.RoundTripMs;
  }
  j["connections"] = d.Connections;
  j["bytes_up"] = d.BytesUp;
  j["bytes_down"] = d.BytesDown;
  j["linked_seconds"] = d.LinkedSeconds;
  return j;
}

CommonRsp newCommonRsp(int ret, std::string msg) {
  return CommonRsp{ret, std::move(msg)};
}

std::string ToJson(const CommonRsp& v) {
  ordered_json j = ordered_json::object();
  PutCommon(j, v);
  return Dump(j);
}

std::string ToJson(const ConnectReq& v) {
  ordered_json j;
  j["token"] = v.Token;
  j["addr"] = v.Addr;
  return Dump(j);
}

std::string ToJson(const ConnectResp& v) {
  // The device's object becomes the answer itself; ret and msg join its keys at the same level.
  ordered_json j = DeviceJson(v.Device);
  PutCommon(j, v.Common);
  return Dump(j);
}

std::string ToJson(const ListDevicesResp& v) {
  ordered_json j;
  // Set before the loop so that no devices gives [] instead of a missing key.
  j["devices"] = ordered_json::array();
  for (const auto& d : v.Devices) j["devices"].push_back(DeviceJson(d));
  PutCommon(j, v.Common);
  return Dump(j);
}

std::string ToJson(const ListDevicesLongResp& v) {
  ordered_json j;
  j["devices"] = ordered_json::array();
  for (const auto& d : v.Devices) j["devices"].push_back(DeviceLongJson(d));
  PutCommon(j, v.Common);
  return Dump(j);
}

std::string ToJson(const DisConnectReq& v) {
  ordered_json j;
  j["addr"] = v.Addr;
  return Dump(j);
}

std::string ToJson(const DisConnectResp& v) {
  ordered_json j;
  j["local_addr"] = v.LocalAddr;
  j["phone_type"] = v.PhoneType;
  j["unlinked"] = ordered_json::array();
  for (const auto& d : v.Unlinked) {
    ordered_json row;
    row["local_addr"] = d.LocalAddr;
    row["phone_type"] = d.PhoneType;
    j["unlinked"].push_back(std::move(row));
  }
  PutCommon(j, v.Common);
  return Dump(j);
}

Error FromJson(std::string_view body, CommonRsp& out) {
  return Decode(body, [&](const ordered_json& j) { GetCommon(j, out); });
}

Error FromJson(std::string_view body, ConnectReq& out) {
  return Decode(body, [&](const ordered_json& j) {
    Get(j, "token", out.Token);
    Get(j, "addr", out.Addr);
  });
}

Error FromJson(std::string_view body, ConnectResp& out) {
  return Decode(body, [&](const ordered_json& j) {
    GetDevice(j, out.Device);
    GetCommon(j, out.Common);
  });
}

Error FromJson(std::string_view body, ListDevicesResp& out) {
  return Decode(body, [&](const ordered_json& j) {
    auto it = j.find("devices");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::invalid_argument("devices is not an array");
      for (const auto& d : *it) {
        // The row is filled before it is appended, so a row that throws is not added, though
        // earlier ones stay. Rows go behind whatever out.Devices already holds, so pass an empty
        // one.
        ListDevice row;
        GetDevice(d, row);
        out.Devices.push_back(std::move(row));
      }
    }
    GetCommon(j, out.Common);
  });
}

Error FromJson(std::string_view body, ListDevicesLongResp& out) {
  return Decode(body, [&](const ordered_json& j) {
    auto it = j.find("devices");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::invalid_argument("devices is not an array");
      for (const auto& d : *it) {
        ListDeviceLong row;
        GetDeviceLong(d, row);
        out.Devices.push_back(std::move(row));
      }
    }
    GetCommon(j, out.Common);
  });
}

Error FromJson(std::string_view body, DisConnectReq& out) {
  return Decode(body, [&](const ordered_json& j) {
    auto it = j.find("addr");
    // Tells two bodies apart that both leave Addr empty: {"addr":""} sets HasAddr to true, while
    // {} and {"addr":null} set it to false.
    out.HasAddr = it != j.end() && !it->is_null();
    Get(j, "addr", out.Addr);
  });
}

Error FromJson(std::string_view body, DisConnectResp& out) {
  return Decode(body, [&](const ordered_json& j) {
    Get(j, "local_addr", out.LocalAddr);
    std::int64_t pt = out.PhoneType;
    GetInt(j, "phone_type", pt);
    out.PhoneType = static_cast<std::int32_t>(pt);
    auto it = j.find("unlinked");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::invalid_argument("unlinked is not an array");
      for (const auto& d : *it) {
        // Same reason as in GetDevice: the lookups below would find nothing in a non-object and
        // yield an empty row.
        if (!d.is_object()) throw std::invalid_argument("unlinked device is not an object");
        UnlinkedDevice row;
        Get(d, "local_addr", row.LocalAddr);
        std::int64_t type = 0;
        GetInt(d, "phone_type", type);
        row.PhoneType = static_cast<std::int32_t>(type);
        out.Unlinked.push_back(std::move(row));
      }
    }
    GetCommon(j, out.Common);
  });
}

Record ToRecord(const CommonRsp& v) {
  return Record("CommonRsp").Num("Ret", v.Ret).Text("Msg", v.Msg);
}

Record ToRecord(const ListDevice& v) {
  return Record("ListDevice")
      .Text("LocalSerial", v.LocalSerial)
      .Text("RemoteAddr", v.RemoteAddr)
      .Text("PhoneType", v.PhoneType)
      .Text("Token", MaskToken(v.Token));
}

Record ToRecord(const DisConnectReq& v) {
  // Addr holds a token here, so it is masked like one, unlike RemoteAddr above.
  return Record("DisConnectReq").Text("Addr", MaskToken(v.Addr));
}

// The Unlinked rows are not part of the record.
Record ToRecord(const DisConnectResp& v) {
  return Record("DisConnectResp")
      .Text("LocalAddr", v.LocalAddr)
      .Num("PhoneType", v.PhoneType)
      .Nested("CommonRsp", ToRecord(v.Common));
}

}  // namespace zel::bean
