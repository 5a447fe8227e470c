#include "proxy/tcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error_text.h"
#include "net/asio_glue.h"
#include "net/socket_options.h"
#include "net/task.h"

namespace zel::proxy {

namespace asio = boost::asio;

using asio::ip::tcp;

namespace {

using net::kAsTuple;

bool printableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

struct HostPort {
  std::string host;  // without brackets; "127.0.0.1" for an empty one
  std::string port;
  unsigned short portNumber = 0;
};

Result<HostPort> splitHostPort(const std::string& addr) {
  auto fail = [&](std::string_view reason) {
    return Error(fmt::format("dial tcp {}: {}", addr, reason));
  };
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  HostPort hp;
  hp.host = addr.substr(0, colon);
  hp.port = addr.substr(colon + 1);
  if (!printableAscii(hp.host)) return fail("host holds a character that is not printable");
  if (!hp.host.empty() && hp.host.front() == '[') {
    if (hp.host.size() < 2 || hp.host.back() != ']') return fail("missing ']' in address");
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  unsigned port = 0;
  const char* first = hp.port.data();
  const char* last = first + hp.port.size();
  auto [end, err] = std::from_chars(first, last, port);
  if (hp.port.empty() || err != std::errc() || end != last || port > 65535)
    return fail("invalid port");
  hp.portNumber = static_cast<unsigned short>(port);
  // An empty host names the local system.
  if (hp.host.empty()) hp.host = "127.0.0.1";
  return hp;
}

// One dial in flight. It runs as a task of its own so that the deadline can
// give up on it at once, even while the resolver's thread is still inside
// the system's look-up, which no cancel interrupts. Touched only on the
// dialling coroutine's executor.
struct DialAttempt {
  DialAttempt(const asio::any_io_executor& ex, std::optional<tcp::socket> opened)
      : sock(opened ? std::move(*opened) : tcp::socket(ex)), resolver(ex), done(ex) {}
  tcp::socket sock;
  tcp::resolver resolver;
  asio::steady_timer done;  // the deadline; cancelled when the attempt finishes
  bool finished = false;
  bool abandoned = false;  // the deadline passed first
  boost::system::error_code ec;
  std::string stage;  // "connect" or "lookup <host>", for the error text
};

asio::awaitable<void> runAttempt(std::shared_ptr<DialAttempt> a, HostPort hp) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(hp.host, ec);
  if (!ec) {
    // A literal address needs no resolver (whose thread would cost a hop).
    auto [cec] = co_await a->sock.async_connect(tcp::endpoint(ip, hp.portNumber), kAsTuple);
    a->ec = cec;
    a->stage = "connect";
  } else {
    auto [rec, results] = co_await a->resolver.async_resolve(hp.host, hp.port, kAsTuple);
    if (rec) {
      a->ec = rec;
      a->stage = "lookup " + hp.host;
    } else if (!a->abandoned) {
      auto [cec, ep] = co_await asio::async_connect(a->sock, results, kAsTuple);
      a->ec = cec;
      a->stage = "connect";
    }
  }
  a->finished = true;
  a->done.cancel();
}

}  // namespace

void setNoDelay(tcp::socket& sock) {
  boost::system::error_code ignored;  // only latency is at stake
  sock.set_option(tcp::no_delay(true), ignored);
}

void closeConn(tcp::socket& sock) {
  if (!sock.is_open()) return;
  // No shutdown first: that would end a read pending on this socket with a
  // clean end of stream, where the close must make it fail.
  boost::system::error_code ignored;  // the peer may be gone; closing is all we want
  // Pending operations end first: Windows closes nothing while an
  // overlapped read or write is pending on the socket, so the peer would
  // keep its connection (and we its queued bytes) until that operation ends
  // by itself. Elsewhere the close would end them anyway.
  sock.cancel(ignored);
  sock.close(ignored);
}

void resetConn(tcp::socket& sock) {
  if (!sock.is_open()) return;
  boost::system::error_code ignored;  // without the option the close still ends the connection
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.cancel(ignored);  // as in closeConn: no reset leaves while an operation is pending
  sock.close(ignored);
}

Error checkRemoteAddr(const std::string& remoteAddr) {
  auto parts = splitHostPort(remoteAddr);
  return parts.ok() ? Error() : parts.error();
}

boost::system::error_code openDialSocket(tcp::socket& sock, const std::string& remoteAddr) {
  boost::system::error_code ec;
  auto parts = splitHostPort(remoteAddr);
  bool v6 = false;
  if (parts.ok()) {
    const auto ip = asio::ip::make_address(parts.value().host, ec);
    v6 = !ec && ip.is_v6();
  }
  ec.clear();
  sock.open(v6 ? tcp::v6() : tcp::v4(), ec);
  return ec;
}

asio::awaitable<Dialed> dialRemote(std::string remoteAddr, std::chrono::milliseconds timeout,
                                   std::optional<tcp::socket> opened, net::StopSignal* stop) {
  auto parts = splitHostPort(remoteAddr);
  if (!parts.ok()) co_return Dialed{parts.error()};
  auto fail = [&](const std::string& reason, bool local) {
    return Dialed{Error(fmt::format("dial tcp {}: {}", remoteAddr, reason)), local};
  };

  auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<DialAttempt>(ex, std::move(opened));
  attempt->done.expires_after(timeout);
  // Should the attempt throw, the deadline still ends the dial.
  asio::co_spawn(ex, runAttempt(attempt, std::move(parts).value()),
                 net::LogEscaped{"dial attempt"});
  bool stopped = false;
  std::optional<net::StopSignal::Waker> waker;
  if (stop) {
    waker.emplace(*stop, ex, [&stopped, attempt] {
      stopped = true;
      attempt->done.cancel();
    });
  }
  co_await attempt->done.async_wait(kAsTuple);
  if (!attempt->finished) {
    // The attempt finds the sockets closed when it resumes and ends there.
    attempt->abandoned = true;
    attempt->resolver.cancel();
    closeConn(attempt->sock);  // a connect still pending must end too
    co_return fail(stopped ? "operation was canceled" : "i/o timeout", false);
  }
  if (attempt->ec) {
    co_return fail(attempt->stage + ": " + ErrorCodeText(attempt->ec),
                   net::isLocalShortage(attempt->ec));
  }
  setNoDelay(attempt->sock);
  net::setKeepAlive(attempt->sock);
  co_return Dialed{std::move(attempt->sock)};
}

Result<std::shared_ptr<tcp::acceptor>> listenTcp(const asio::any_io_executor& ex,
                                                 const std::string& host, unsigned short port) {
  const std::string addr = fmt::format("{}:{}", host, port);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return Error(fmt::format("listen tcp {}: {}", addr, ErrorCodeText(ec)));
  const tcp::endpoint ep(ip, port);
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  if (const char* step = net::openListener(*acceptor, ep, ec)) {
    return Error(fmt::format("listen tcp {}: {}: {}", addr, step, ErrorCodeText(ec)));
  }
  return acceptor;
}

}  // namespace zel::proxy
