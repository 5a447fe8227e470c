/*
 * Turns a request body into a status and JSON answer by way of the debug router, after a guard has
 * judged the request's headers. Connect and disconnect parse the body, await the router and turn
 * both error values and exceptions into 400 answers, logging under one fresh trace id per request.
 * The two list handlers ignore the body and build rows from a snapshot of linked devices. Handlers
 * keep no state between calls; what they share lives in the router.
 */
#include "server/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <utility>

#include "base/context.h"
#include "base/mask.h"
#include "base/phone_type.h"
#include "bean/bean.h"
#include "tracelog/log.h"

namespace zel::server {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test comes first because this form of std::equal reads as many characters from b as a
  // has. The casts matter since std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool allDigits(std::string_view s) {
  // Empty text is refused explicitly, as all_of is true for an empty range; without that,
  // "localhost:" would pass as having a port.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// "127.0.0.1", "localhost" or "[::1]", optionally followed by ":<digits>".
bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay part of the name: "[::1]:8080" splits into "[::1]" and ":8080", while
    // "[::1]8080" fails because the rest does not start with a colon.
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return false;
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    // The first colon splits the name from the port, so an IPv6 address without brackets fails
    // here: "::1" leaves ":1", which is not all digits.
    if (!allDigits(host.substr(colon + 1))) return false;
  }
  // The whole name must match, so "localhost.example" is refused although it begins with an
  // accepted name. An empty Host value fails as well.
  return name == "127.0.0.1" || name == "[::1]" || equalsIgnoreCase(name, "localhost");
}

// A device row of the lists: the platform by its display name and the full
// token (it is the user's own).
bean::ListDevice listedRow(const proxy::LinkedDevice& d) {
  return bean::ListDevice{d.LocalSerial, d.RemoteAddr, PhoneTypeDisplayName(d.Type), d.Token};
}

zel::Context newTraceContext() {
  // Each call makes a new id, so a handler calls this once and passes the same context to the
  // router and to its own log lines.
  return zel::Context().WithValue(zel::kTraceIdKey, newTraceId());
}

// The text of whatever a router operation threw (an allocation failure, a
// library error): it takes the place of the error value it did not give.
std::string currentExceptionText() {
  try {
    // Rethrows the exception being handled to learn its type. Call this only from inside a catch
    // block: with no exception active, a bare throw ends the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

ApiAnswer CommonAnswer(int status, int ret, std::string msg) {
  return ApiAnswer{status, bean::ToJson(bean::newCommonRsp(ret, std::move(msg))), false};
}

std::optional<ApiAnswer> guardLocalRequest(const std::vector<std::string_view>& hosts,
                                           bool hasOrigin) {
  // Two Host headers would let a proxy and us disagree on which one counts.
  const bool foreignHost =
      hosts.size() > 1 || (hosts.size() == 1 && !isLoopbackHost(hosts.front()));
  if (foreignHost || hasOrigin) return CommonAnswer(403, 403, "forbidden");
  return std::nullopt;
}

asio::awaitable<ApiAnswer> HandlePing(std::string) {
  co_return CommonAnswer(200, 200, "pong");
}

asio::awaitable<ApiAnswer> HandleKill(std::string) {
  ApiAnswer answer = CommonAnswer(200, 200, "kill server ok");
  // Nothing is stopped here; the flag travels with the answer, and serveApiConnection returns it
  // to its caller after the write.
  answer.stopServer = true;
  co_return answer;
}

asio::awaitable<ApiAnswer> HandleConnect(proxy::DebugRouter& router, std::string body) {
  const zel::Context ctx = newTraceContext();
  bean::ConnectReq req;
  if (!bean::FromJson(body, req).ok()) {
    tracelog::TraceError(ctx, "parse request failed in [HandleConnect]");
    co_return CommonAnswer(400, 400, "start debug failed");
  }
  tracelog::TraceInfo(ctx, "start debug,remoteAddr=[{}],token=[{}]", req.Addr,
                      MaskToken(req.Token));

  // Filled by exactly one of the two paths below, so it holds a value once the try statement is
  // over, and thrown failures join the ordinary error handling.
  std::optional<Result<proxy::LinkedDevice>> linked;
  try {
    // Made in a statement of its own: g++ 12 and temporaries across co_await.
    auto link = router.StartDebug(ctx, req.Addr, req.Token);
    linked.emplace(co_await std::move(link));
  } catch (...) {
    linked.emplace(Error(currentExceptionText()));
  }
  if (!linked->ok()) {
    const std::string text = linked->error().text();
    // The token is masked for the log only; the client receives the router's text as it came.
    tracelog::TraceError(ctx, "start debug failed:{}", MaskTokenIn(text, req.Token));
    co_return CommonAnswer(400, 400, "start debug failed:[" + text + "]");
  }

  // Refers into linked, which lives in the coroutine frame until the answer is built.
  const proxy::LinkedDevice& device = linked->value();
  bean::ConnectResp rsp;
  // The answer names the platform by its enumeration name, echoes the
  // address asked for (also when the token was linked before, to another
  // one) and never carries the token.
  rsp.Device =
      bean::ListDevice{device.LocalSerial, req.Addr, PhoneTypeName(device.Type), std::string()};
  rsp.Common = bean::newCommonRsp(200, "connect ok");
  tracelog::TraceInfo(ctx, "connect device:{},rsp:{}", bean::ToRecord(rsp.Device).SharpV(),
                      bean::ToRecord(rsp.Common).SharpV());
  co_return ApiAnswer{200, bean::ToJson(rsp), false};
}

asio::awaitable<ApiAnswer> HandlerListDevices(proxy::DebugRouter& router, std::string) {
  auto range = router.RangeDeviceListener();
  // There is no try here, unlike in connect and disconnect: a standard exception from the router
  // reaches serveApiConnection, which answers 500.
  const std::vector<proxy::LinkedDevice> devices = co_await std::move(range);
  bean::ListDevicesResp rsp;
  for (const auto& d : devices) rsp.Devices.push_back(listedRow(d));
  rsp.Common = bean::newCommonRsp(200, "list ok");
  co_return ApiAnswer{200, bean::ToJson(rsp), false};
}

asio::awaitable<ApiAnswer> HandlerListDevicesLong(proxy::DebugRouter& router, std::string) {
  auto range = router.RangeDeviceListener();
  const std::vector<proxy::LinkedDevice> devices = co_await std::move(range);
  bean::ListDevicesLongResp rsp;
  for (const auto& d : devices) {
    const proxy::LinkFigures& f = d.Figures;
    bean::ListDeviceLong row;
    row.Device = listedRow(d);
    // Zero failures read as "ok"; otherwise the count is shown against the limit, so two failures
    // give "checking 2/" followed by kMaxCheckFailures.
    row.State = f.checkFailures == 0
                    ? std::string("ok")
                    : fmt::format("checking {}/{}", f.checkFailures, proxy::kMaxCheckFailures);
    row.CheckFailures = f.checkFailures;
    row.CheckError = f.checkError;
    // Any negative round trip becomes exactly -1.0, so a client can tell it from a measured time.
    // The cast keeps the fraction: 1500 microseconds give 1.5 ms, where integer division would
    // give 1.
    row.RoundTripMs = f.roundTripUs < 0 ? -1.0 : static_cast<double>(f.roundTripUs) / 1000.0;
    row.Connections = f.openConnections;
    row.BytesUp = f.bytesUp;
    row.BytesDown = f.bytesDown;
    // The cast truncates, so a link 59.9 seconds old reports 59.
    row.LinkedSeconds = std::chrono::duration_cast<std::chrono::seconds>(f.linkedFor).count();
    rsp.Devices.push_back(std::move(row));
  }
  rsp.Common = bean::newCommonRsp(200, "list ok");
  co_return ApiAnswer{200, bean::ToJson(rsp), false};
}

asio::awaitable<ApiAnswer> HandleDisconnect(proxy::DebugRouter& router, std::string body) {
  const zel::Context ctx = newTraceContext();
  bean::DisConnectReq req;
  if (!bean::FromJson(body, req).ok()) {
    tracelog::TraceError(ctx, "parse request failed in [HandleDisconnect]");
    co_return CommonAnswer(400, 400, "disconnect failed");
  }
  if (!req.HasAddr) {
    // Read as "every device", a misspelt key would unlink them all.
    const std::string reason = "missing key 'addr'";
    tracelog::TraceError(ctx, "parse request failed in [HandleDisconnect]:{}", reason);
    co_return CommonAnswer(400, 400, "disconnect failed:[" + reason + "]");
  }
  tracelog::TraceInfo(ctx, "disconnect req=[{}]", bean::ToRecord(req).V());

  std::optional<Result<std::pair<std::string, PhoneType>>> cleared;
  // The router gets a pointer to this vector, which must stay alive across the await; as a local
  // of the coroutine it does. Its rows are used only when the operation succeeded.
  std::vector<proxy::LinkedDevice> unlinked;
  try {
    auto unlink = router.ClearAllDeviceListener(ctx, req.Addr, &unlinked);
    cleared.emplace(co_await std::move(unlink));
  } catch (...) {
    cleared.emplace(Error(currentExceptionText()));
  }
  if (!cleared->ok()) {
    const std::string text = cleared->error().text();
    // The address is masked in the log the way connect masks a token. The answer carries the error
    // text alone, without the "disconnect failed" prefix that the answer for a missing key has.
    tracelog::TraceError(ctx, "disconnect failed:{}", MaskTokenIn(text, req.Addr));
    co_return CommonAnswer(400, 400, text);
  }

  // These names are bound to the pair inside cleared, so cleared must outlive their last use
  // below.
  const auto& [localSerial, phoneType] = cleared->value();
  tracelog::TraceInfo(ctx, "handle disconnect,addr=[{}],phoneType=[{}]", localSerial,
                      PhoneTypeName(phoneType));
  bean::DisConnectResp rsp;
  rsp.LocalAddr = localSerial;
  rsp.PhoneType = phoneType;
  // One row per device the router put in the vector, reduced to serial and type, so neither tokens
  // nor remote addresses enter the answer. With nothing unlinked the list stays empty and the
  // answer is still 200.
  for (const auto& d : unlinked)
    rsp.Unlinked.push_back(bean::UnlinkedDevice{d.LocalSerial, d.Type});
  rsp.Common = bean::newCommonRsp(200, "disconnect ok");
  tracelog::TraceInfo(ctx, "disconnect ok:{}", bean::ToRecord(req).PlusV());
  co_return ApiAnswer{200, bean::ToJson(rsp), false};
}

}  // namespace zel::server
