#include "server/handler.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "base/context.h"
#include "base/mask.h"
#include "base/phone_type.h"
#include "bean/bean.h"
#include "proxy/debug_router.h"
#include "server/interrupt.h"
#include "server/worker_pool.h"
#include "tracelog/log.h"

namespace zel::server {

namespace {

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kJsonContentType);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool allDigits(std::string_view s) {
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
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return false;
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    if (!allDigits(host.substr(colon + 1))) return false;
  }
  return name == "127.0.0.1" || name == "[::1]" || equalsIgnoreCase(name, "localhost");
}

zel::Context newTraceContext() {
  return zel::Context().WithValue(zel::kTraceIdKey, newTraceId());
}

}  // namespace

std::string newTraceId() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

httplib::Server::HandlerResponse guardLocalRequest(const httplib::Request& req,
                                                   httplib::Response& res) {
  // A request without Host is not from a browser (browsers always send one),
  // so only a present, foreign Host is refused.
  const bool foreignHost = req.has_header("Host") && !isLoopbackHost(req.get_header_value("Host"));
  if (foreignHost || req.has_header("Origin")) {
    answer(res, 403, bean::ToJson(bean::newCommonRsp(403, "forbidden")));
    return httplib::Server::HandlerResponse::Handled;
  }
  if (req.has_header("Content-Length")) {
    const std::string length = req.get_header_value("Content-Length");
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    const bool parsed = ec == std::errc() && end == length.data() + length.size();
    // A number too large for the type is too large for us as well.
    if (ec == std::errc::result_out_of_range || (parsed && n > kMaxBodyBytes)) {
      answer(res, 413, bean::ToJson(bean::newCommonRsp(413, "request body too large")));
      return httplib::Server::HandlerResponse::Handled;
    }
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void HandlePing(const httplib::Request&, httplib::Response& res) {
  answer(res, 200, bean::ToJson(bean::newCommonRsp(200, "pong")));
}

void HandleKill(const httplib::Request&, httplib::Response& res) {
  // Marked before the offer: once Run holds the signal it waits for this
  // answer to be written before it lets the process end.
  MarkAnswerForDelivery();
  if (Interrupt.Offer(1, kKillOfferWait)) {
    answer(res, 200, bean::ToJson(bean::newCommonRsp(200, "kill server ok")));
    return;
  }
  answer(res, 500, bean::ToJson(bean::newCommonRsp(200, "kill server timeout")));
}

void HandleConnect(const httplib::Request& req, httplib::Response& res) {
  const zel::Context ctx = newTraceContext();
  bean::ConnectReq body;
  if (bean::FromJson(req.body, body)) {
    tracelog::TraceError(ctx, "parse request failed in [HandleConnect]");
    answer(res, 400, bean::ToJson(bean::newCommonRsp(400, "start debug failed")));
    return;
  }
  tracelog::TraceInfo(ctx, "start debug,remoteAddr=[{}],token=[{}]", body.Addr,
                      MaskToken(body.Token));

  auto linked = proxy::GetDebugRouter()->StartDebug(ctx, body.Addr, body.Token);
  if (!linked) {
    const std::string text = linked.error().text();
    tracelog::TraceError(ctx, "start debug failed:{}", MaskTokenIn(text, body.Token));
    answer(res, 400, bean::ToJson(bean::newCommonRsp(400, "start debug failed:[" + text + "]")));
    return;
  }

  bean::ConnectResp rsp;
  rsp.Device = std::move(linked).value();
  // The answer echoes the address asked for, also when the token was linked
  // before to another one, and never carries the token.
  rsp.Device.RemoteAddr = body.Addr;
  rsp.Device.Token.clear();
  rsp.Common = bean::newCommonRsp(200, "connect ok");
  tracelog::TraceInfo(ctx, "connect device:{},rsp:{}", bean::ToRecord(rsp.Device).SharpV(),
                      bean::ToRecord(rsp.Common).SharpV());
  answer(res, 200, bean::ToJson(rsp));
}

void HandlerListDevices(const httplib::Request&, httplib::Response& res) {
  bean::ListDevicesResp rsp;
  rsp.Devices = proxy::GetDebugRouter()->RangeDeviceListener();
  rsp.Common = bean::newCommonRsp(200, "list ok");
  answer(res, 200, bean::ToJson(rsp));
}

void HandleDisconnect(const httplib::Request& req, httplib::Response& res) {
  const zel::Context ctx = newTraceContext();
  bean::DisConnectReq body;
  if (bean::FromJson(req.body, body)) {
    tracelog::TraceError(ctx, "parse request failed in [HandleDisconnect]");
    answer(res, 400, bean::ToJson(bean::newCommonRsp(400, "disconnect failed")));
    return;
  }
  tracelog::TraceInfo(ctx, "disconnect req=[{}]", bean::ToRecord(body).V());

  auto cleared = proxy::GetDebugRouter()->ClearAllDeviceListener(ctx, body.Addr);
  if (!cleared) {
    const std::string text = cleared.error().text();
    tracelog::TraceError(ctx, "disconnect failed:{}", MaskTokenIn(text, body.Addr));
    answer(res, 400, bean::ToJson(bean::newCommonRsp(400, text)));
    return;
  }

  const auto& [localSerial, phoneType] = cleared.value();
  tracelog::TraceInfo(ctx, "handle disconnect,addr=[{}],phoneType=[{}]", localSerial,
                      PhoneTypeName(phoneType));
  bean::DisConnectResp rsp;
  rsp.LocalAddr = localSerial;
  rsp.PhoneType = phoneType;
  rsp.Common = bean::newCommonRsp(200, "disconnect ok");
  tracelog::TraceInfo(ctx, "disconnect ok:{}", bean::ToRecord(body).PlusV());
  answer(res, 200, bean::ToJson(rsp));
}

}  // namespace zel::server
