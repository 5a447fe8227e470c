// The route handlers of the local JSON API and the guard that runs before
// any of them. Knows nothing of HTTP framing: a handler takes the request
// body and gives the status and the JSON answer (http_session.cpp does the
// wire).
//
// Handlers are coroutines on the API connection's strand; they await the
// router without holding a thread, so any number of them run at once. They
// reach the device link only through the router they are handed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/debug_router.h"

namespace zel::server {

namespace asio = boost::asio;

// Every answer of the API is compact JSON of this type.
inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// Request bodies above this size are refused before they are read; the
// largest body of the API is a token and an address.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

struct ApiAnswer {
  int status = 200;
  std::string body;  // JSON
  // Set by /kill: once this answer is written, the server stops.
  bool stopServer = false;
};

// An answer whose body is a bare CommonRsp.
ApiAnswer CommonAnswer(int status, int ret, std::string msg);

using ApiHandler = std::function<asio::awaitable<ApiAnswer>(std::string body)>;

// One row of the routing table: POST on exactly this path.
struct ApiRoute {
  std::string path;
  ApiHandler handler;
};

// Only our own client may drive the server, and web pages can reach
// 127.0.0.1 too: a request is refused (403, CommonRsp) when it has more than
// one Host header, a Host that names anything but this machine's loopback
// (127.0.0.1, localhost, [::1], with or without a port), or any Origin
// header. A request without Host is not from a browser and passes.
// hosts: the values of every Host header of the request.
std::optional<ApiAnswer> guardLocalRequest(const std::vector<std::string_view>& hosts,
                                           bool hasOrigin);

asio::awaitable<ApiAnswer> HandlePing(std::string body);
// Answers "kill server ok" and asks for the stop after the answer.
asio::awaitable<ApiAnswer> HandleKill(std::string body);
asio::awaitable<ApiAnswer> HandleConnect(proxy::DebugRouter& router, std::string body);
asio::awaitable<ApiAnswer> HandleDisconnect(proxy::DebugRouter& router, std::string body);
asio::awaitable<ApiAnswer> HandlerListDevices(proxy::DebugRouter& router, std::string body);
// /devices/long: the rows of /devices with what each link has done (its
// watch's state and round trip, its connections and bytes, its age).
asio::awaitable<ApiAnswer> HandlerListDevicesLong(proxy::DebugRouter& router, std::string body);

// A fresh RFC 4122 version 4 UUID, 36 lower-case characters.
std::string newTraceId();

}  // namespace zel::server
