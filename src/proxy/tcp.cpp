#include "proxy/tcp.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <charconv>
#include <system_error>
#include <utility>

namespace zel::proxy {

namespace asio = boost::asio;

using asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void setNoDelay(tcp::socket& sock) {
  boost::system::error_code ignored;  // only latency is at stake
  sock.set_option(tcp::no_delay(true), ignored);
}

void closeConn(tcp::socket& sock) {
  if (!sock.is_open()) return;
  // No shutdown first: that would end a read pending on this socket with a
  // clean end of stream, where the close must make it fail.
  boost::system::error_code ignored;  // the peer may be gone; closing is all we want
  sock.close(ignored);
}

asio::awaitable<Result<tcp::socket>> dialRemote(std::string remoteAddr) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](const std::string& reason) {
    return Result<tcp::socket>(Error(fmt::format("dial tcp {}: {}", remoteAddr, reason)));
  };
  const auto colon = remoteAddr.rfind(':');
  if (colon == std::string::npos) co_return fail("missing port in address");
  std::string host = remoteAddr.substr(0, colon);
  const std::string portText = remoteAddr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // An empty host names the local system.
  if (host.empty()) host = "127.0.0.1";
  unsigned port = 0;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || end != portText.data() + portText.size() || portText.empty() ||
      port > 65535) {
    co_return fail("invalid port");
  }

  tcp::socket sock(ex);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    // A literal address needs no resolver (whose thread would cost a hop).
    auto [cec] =
        co_await sock.async_connect(tcp::endpoint(ip, static_cast<unsigned short>(port)), kAsTuple);
    if (cec) co_return fail("connect: " + cec.message());
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, portText, kAsTuple);
    if (rec) co_return fail("lookup " + host + ": " + rec.message());
    auto [cec, ep] = co_await asio::async_connect(sock, results, kAsTuple);
    if (cec) co_return fail("connect: " + cec.message());
  }
  setNoDelay(sock);
  co_return Result<tcp::socket>(std::move(sock));
}

Result<std::shared_ptr<tcp::acceptor>> listenTcp(const asio::any_io_executor& ex,
                                                 const std::string& host, unsigned short port) {
  const std::string addr = fmt::format("{}:{}", host, port);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return Error(fmt::format("listen tcp {}: {}", addr, ec.message()));
  const tcp::endpoint ep(ip, port);
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  if (acceptor->open(ep.protocol(), ec); ec)
    return Error(fmt::format("listen tcp {}: socket: {}", addr, ec.message()));
  // SO_REUSEADDR only (no SO_REUSEPORT): a port that another socket listens
  // on must fail here rather than split its connections with us.
  if (acceptor->set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return Error(fmt::format("listen tcp {}: setsockopt: {}", addr, ec.message()));
  }
  if (acceptor->bind(ep, ec); ec)
    return Error(fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Error(fmt::format("listen tcp {}: listen: {}", addr, ec.message()));
  }
  return acceptor;
}

}  // namespace zel::proxy
