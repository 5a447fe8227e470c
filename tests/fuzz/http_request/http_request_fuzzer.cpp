// Whole requests to the local API, through the server's own connection code
// (serveApiConnection: Beast's parser with the server's limits, the guard,
// the routing and the handlers), in process and without the network: the
// server's end is one side of a local socket pair, given to it as its
// socket. The request bytes are written and the sending side shut, then the
// answer is read back.
//
// The routes are the server's table with the real handlers, on a real
// router with nothing linked, except /connect: its handler would dial the
// address in the body, so a stand-in decodes the body as the handler does
// and answers without dialling.
//
// Input: a mode byte (bit 0: small header and body caps, so that the 431 and
// 413 paths are reached with short inputs), then the bytes of the request.
//
// Properties: the server writes nothing or exactly one HTTP answer, whose
// body is a JSON object, with the status and ret of a refusal agreeing; a
// handler runs only for a POST on its exact path, without Origin, with at
// most one Host and that one naming this machine's loopback; and a request
// that is complete, within the caps and all of that does reach its handler.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bean/bean.h"
#include "fuzz_support.h"
#include "proxy/debug_router.h"
#include "server/handler.h"
#include "server/http_session.h"
#include "tracelog/logger.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using zel::server::ApiAnswer;
using zel::server::ApiRoute;

// The handler that ran for the current input, by path.
std::optional<std::string> gReached;

struct Server {
  asio::io_context ioc;
  std::shared_ptr<zel::proxy::DebugRouter> router;
  std::vector<ApiRoute> routes;

  Server() {
    // Handler log lines are of no use here; writing them would only slow
    // every run down.
    auto quiet = std::make_shared<zel::tracelog::Logger>();
    quiet->SetOutput(zel::tracelog::DiscardOutput());
    zel::tracelog::ReplaceLogger(quiet);

    router = zel::proxy::NewDebugRoute(ioc);
    auto& r = *router;
    auto reached = [](std::string path, zel::server::ApiHandler h) {
      return ApiRoute{path, [path, h](std::string body) {
                        gReached = path;
                        return h(std::move(body));
                      }};
    };
    routes = {
        reached("/devices",
                [&r](std::string body) { return zel::server::HandlerListDevices(r, body); }),
        reached("/ping", zel::server::HandlePing),
        reached("/connect", connectStandIn),
        reached("/disconnect",
                [&r](std::string body) { return zel::server::HandleDisconnect(r, body); }),
        reached("/kill", zel::server::HandleKill),
    };
  }

  static asio::awaitable<ApiAnswer> connectStandIn(std::string body) {
    zel::bean::ConnectReq req;
    if (!zel::bean::FromJson(body, req).ok()) {
      co_return zel::server::CommonAnswer(400, 400, "start debug failed");
    }
    co_return zel::server::CommonAnswer(400, 400, "start debug failed:[not dialled]");
  }
};

bool localHost(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    const std::string_view n(name);
    if (h == n) return true;
    if (h.size() > n.size() + 1 && h.compare(0, n.size(), n) == 0 && h[n.size()] == ':' &&
        std::all_of(h.begin() + static_cast<std::ptrdiff_t>(n.size()) + 1, h.end(),
                    [](unsigned char c) { return std::isdigit(c); })) {
      return true;
    }
  }
  return false;
}

// The request as a parser configured like the server's reads it, for the
// checks: the server's own reading is what is under test.
struct Parsed {
  bool complete = false;  // a whole request within the caps
  bool headerRead = false;
  http::request<http::string_body> req;
};

Parsed parseRequest(std::string_view bytes, const zel::server::SessionLimits& limits) {
  Parsed out;
  http::request_parser<http::string_body> parser;
  parser.header_limit(limits.maxHeaderBytes);
  parser.body_limit(limits.maxBodyBytes);
  parser.eager(true);
  beast::error_code ec;
  std::size_t used = 0;
  while (!parser.is_done()) {
    beast::error_code step;
    const std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), step);
    used += n;
    if (step == http::error::need_more || (!step && n == 0)) {
      // Wants more than there is (it was handed all of it; handing the rest
      // again would trip an assertion of Beast's chunk parser): the sender
      // has ended its side.
      if (parser.got_some()) {
        parser.put_eof(ec);
      } else {
        ec = http::error::end_of_stream;
      }
      break;
    }
    if (step) {
      ec = step;
      break;
    }
  }
  out.headerRead = parser.is_header_done();
  out.complete = !ec && parser.is_done();
  if (out.headerRead) out.req = parser.release();
  return out;
}

std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  if (size == 0 || size > 128 * 1024) return 0;
  const bool smallCaps = data[0] & 1;
  const std::string_view request(reinterpret_cast<const char*>(data) + 1, size - 1);

  zel::server::SessionLimits limits;
  if (smallCaps) {
    limits.maxHeaderBytes = 256;
    limits.maxBodyBytes = 64;
  }

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // Room for the whole request and the answer, so neither side blocks.
  const int room = 512 * 1024;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fds[1], request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  asio::ip::tcp::socket sock(server.ioc);
  sock.assign(asio::ip::tcp::v4(), fds[0]);
  gReached.reset();
  bool done = false;
  bool stop = false;
  asio::co_spawn(server.ioc,
                 zel::server::serveApiConnection(std::move(sock), server.routes, limits),
                 [&](std::exception_ptr e, bool s) {
                   if (e) std::rethrow_exception(e);
                   done = true;
                   stop = s;
                 });
  server.ioc.restart();
  while (!done) {
    // Nothing is left to run, so nothing can finish it: a hang.
    if (server.ioc.run_one() == 0) FUZZ_CHECK(done, "the connection task never finished");
  }

  std::string answer;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[1]);

  const Parsed parsed = parseRequest(request, limits);

  // What the handlers may see.
  if (gReached) {
    FUZZ_CHECK(parsed.headerRead, "a handler ran for a request without a header");
    const auto& req = parsed.req;
    FUZZ_CHECK(req.method() == http::verb::post, "a handler ran for a method other than POST");
    const std::string_view target(req.target().data(), req.target().size());
    FUZZ_CHECK(pathOf(target) == *gReached,
               "handler " + *gReached + " ran for " + std::string(target));
    FUZZ_CHECK(req.count(http::field::origin) == 0, "a handler ran for a request with Origin");
    FUZZ_CHECK(req.count(http::field::host) <= 1, "a handler ran for two Host headers");
    if (auto host = req.find(http::field::host); host != req.end()) {
      const std::string_view h(host->value().data(), host->value().size());
      FUZZ_CHECK(localHost(h), "a handler ran for Host " + zel::fuzz::Hex(h));
    }
  }
  // What they must see. Beyond a header and a body at their caps, only
  // chunk framing can be left, and the server may refuse to hold that much
  // of it unparsed.
  if (parsed.complete && request.size() <= limits.maxHeaderBytes + limits.maxBodyBytes &&
      parsed.req.method() == http::verb::post && parsed.req.count(http::field::origin) == 0 &&
      parsed.req.count(http::field::host) <= 1) {
    const auto host = parsed.req.find(http::field::host);
    const bool local = host == parsed.req.end() ||
                       localHost(std::string_view(host->value().data(), host->value().size()));
    const std::string_view target(parsed.req.target().data(), parsed.req.target().size());
    bool routed = false;
    for (const auto& r : server.routes) routed = routed || r.path == pathOf(target);
    if (local && routed) {
      FUZZ_CHECK(gReached.has_value(), "a local POST to " + std::string(target) +
                                           " was refused: " + answer.substr(0, 200));
    }
  }

  // The answer: nothing, or one HTTP response with a JSON object.
  if (answer.empty()) {
    FUZZ_CHECK(!gReached, "a handler ran and nothing was answered");
    return 0;
  }
  http::response_parser<http::string_body> rp;
  rp.eager(true);
  rp.body_limit(boost::none);
  beast::error_code ec;
  const std::size_t used = rp.put(asio::buffer(answer), ec);
  if (!ec && !rp.is_done()) rp.put_eof(ec);
  FUZZ_CHECK(!ec && rp.is_done(),
             "the answer is not HTTP: " + ec.message() + " " + answer.substr(0, 200));
  FUZZ_CHECK(used == answer.size(), "bytes after the answer: " + answer.substr(0, 300));
  const auto& res = rp.get();
  FUZZ_CHECK(res[http::field::content_type] == zel::server::kJsonContentType,
             "content type " + std::string(res[http::field::content_type]));
  const auto body = nlohmann::json::parse(res.body(), nullptr, false);
  FUZZ_CHECK(!body.is_discarded() && body.is_object(),
             "the body is not a JSON object: " + res.body());
  const int status = static_cast<int>(res.result_int());
  if (!gReached) {
    // A refusal of the connection code itself.
    FUZZ_CHECK(status == 400 || status == 403 || status == 404 || status == 413 || status == 431,
               "refused with status " + std::to_string(status));
    FUZZ_CHECK(body.value("ret", 0) == status, "ret disagrees with the status: " + res.body());
  }
  // /kill, and only /kill, stops the server once its answer is written.
  FUZZ_CHECK(stop == (gReached == "/kill"),
             "stop " + std::to_string(stop) + " after " + answer.substr(0, 200));
  return 0;
}
