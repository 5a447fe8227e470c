// The route handlers of the local JSON API and the guard that runs before
// any of them. Handlers run on the HTTP server's worker threads, concurrently
// with each other and with ZELServer::Run; they reach the device link only
// through the process-wide router (proxy::GetDebugRouter()).
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

namespace zel::server {

// Every answer of the five routes is compact JSON of this type.
inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// Request bodies above this size are refused before they are read; the
// largest body of the API is a token and an address.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// How long /kill offers its stop signal before it answers the time-out.
inline constexpr std::chrono::milliseconds kKillOfferWait{5000};

// Runs before routing. Refuses, with 403 and a CommonRsp, a request whose Host
// names anything but this machine's loopback (127.0.0.1, localhost, [::1],
// with or without a port) or that carries an Origin header: web pages can
// reach 127.0.0.1 too, and only our own client may drive the server. Refuses
// with 413 a body announced larger than kMaxBodyBytes, without reading it.
httplib::Server::HandlerResponse guardLocalRequest(const httplib::Request& req,
                                                   httplib::Response& res);

void HandlePing(const httplib::Request& req, httplib::Response& res);
void HandleKill(const httplib::Request& req, httplib::Response& res);
void HandleConnect(const httplib::Request& req, httplib::Response& res);
void HandleDisconnect(const httplib::Request& req, httplib::Response& res);
void HandlerListDevices(const httplib::Request& req, httplib::Response& res);

// A fresh RFC 4122 version 4 UUID, 36 lower-case characters.
std::string newTraceId();

}  // namespace zel::server
