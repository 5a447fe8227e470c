// The accept loop of a device listener, the connection task of every accepted
// local connection, and the byte relay between the local tool and the remote
// device.
//
// Every accepted connection gets a strand of its own: the connection task and
// both copy directions run on it, so the two directions never touch the
// sockets at the same time and a direction may close the socket the other
// one is reading (which wakes that read with operation_aborted).
#include "proxy/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "proxy/device_listener.h"
#include "tracelog/log.h"

namespace zel::proxy {

namespace asio = boost::asio;

using asio::ip::tcp;
using tracelog::Infof;
using tracelog::TraceError;
using tracelog::Warnf;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Back-off after a transient accept failure: short at first so that a brief
// descriptor shortage costs little, doubling up to a ceiling so that a
// lasting one does not spin.
constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// Failures that say "not now" rather than "never": the loop keeps going.
// Asio reports socket errors in its own system category, which maps to no
// std::errc condition, so the numbers are compared.
bool transientAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// A read or write that fails because we closed the socket ourselves.
std::string ioErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return kErrClosedConn;
  return ec.message();
}

// "127.0.0.1:50001->127.0.0.1:40000"; empty parts when the socket has none.
std::string connText(const tcp::socket& sock) {
  boost::system::error_code ec;
  std::string local = endpointText(sock.local_endpoint(ec));
  std::string remote = endpointText(sock.remote_endpoint(ec));
  return local + "->" + remote;
}

void setNoDelay(tcp::socket& sock) {
  // Interactive debug protocols send small frames and wait for the answer;
  // Nagle's delay would stall every round trip. Failure only costs latency.
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
}

// How one copy direction ended.
struct CopyEnd {
  std::uint64_t copied = 0;
  bool eof = false;  // the read side reported the end of the stream
  Error err;         // otherwise: the read or write error
};

// The portable loop: read what has arrived, write all of it, repeat.
asio::awaitable<CopyEnd> copyBuffered(tcp::socket& from, tcp::socket& to, std::size_t bufferSize) {
  CopyEnd end;
  const std::string fromText = connText(from);
  const std::string toText = connText(to);
  std::unique_ptr<char[]> buf(new char[bufferSize]);
  // Writes are tried at once and only waited for when the socket is full:
  // even an immediate asynchronous completion costs a trip through the
  // scheduler and the strand, which a small message feels.
  boost::system::error_code nbEc;
  to.non_blocking(true, nbEc);
  const bool tryWrite = !nbEc;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf.get(), bufferSize), kAsTuple);
    if (rec == asio::error::eof) {
      end.eof = true;
      break;
    }
    if (rec) {
      end.err = Error(fmt::format("read tcp {}: {}", fromText, ioErrorText(rec)));
      break;
    }
    boost::system::error_code wec;
    std::size_t written = 0;
    if (tryWrite) {
      written = to.write_some(asio::buffer(buf.get(), n), wec);
      if (wec == asio::error::would_block) wec.clear();
    }
    if (!wec && written < n) {
      auto [aec, more] =
          co_await asio::async_write(to, asio::buffer(buf.get() + written, n - written), kAsTuple);
      wec = aec;
      written += more;
    }
    end.copied += written;
    if (wec) {
      end.err = Error(fmt::format("write tcp {}: {}", toText, ioErrorText(wec)));
      break;
    }
  }
  co_return end;
}

// One direction of a relay. The remote-to-local direction reads targetConn
// and writes clientConn; the other one the reverse. Whichever ends first
// closes the socket it writes to, which ends the other direction's read.
asio::awaitable<void> copyOneWay(tcp::socket& from, tcp::socket& to, bool remoteToLocal,
                                 const RelayOptions& options) {
  const CopyEnd end = co_await copyBuffered(from, to, options.bufferSize);
  if (remoteToLocal) {
    if (end.eof) {
      Warnf(
          "copy conn from targetConn to clientConn, targetConn conn send EOF, already copy {} "
          "bytes",
          end.copied);
    } else {
      Warnf("copy conn from targetConn to clientConn err {}", end.err);
    }
    Infof("copy from targetConn to clientConn stopped, close clientConn");
  } else {
    if (end.eof) {
      Warnf(
          "copy conn from clientConn to targetConn, clientConn conn send EOF, already copy {} "
          "bytes",
          end.copied);
    } else {
      Warnf("copy conn from clientConn to targetConn err {}", end.err);
    }
    Infof("copy from clientConn to targetConn stopped, close targetConn");
  }
  closeConn(to);
}

// One accepted local connection: a fresh remote connection, its handshake,
// then the relay. Runs on clientConn's strand; targetConn is dialled on it.
asio::awaitable<void> connectionTask(Context ctx, std::shared_ptr<DeviceListener> listener,
                                     tcp::socket clientConn, RelayOptions options) {
  setNoDelay(clientConn);
  auto dialed = co_await dialRemote(listener->RemoteAddr);
  if (!dialed.ok()) {
    TraceError(ctx, "Listener dial dest addr err= {}", dialed.error());
    closeConn(clientConn);
    co_return;
  }
  tcp::socket targetConn = std::move(dialed).value();
  // Nothing is read from clientConn before the remote accepted the token.
  Error err = co_await listener->authConnection(ctx, targetConn, options.authTimeout);
  if (err) {
    TraceError(ctx, "auth failed:{}", err);
    closeConn(targetConn);
    closeConn(clientConn);
    co_return;
  }
  co_await DeviceListener::copyConnection(clientConn, targetConn, options);
  closeConn(targetConn);
  closeConn(clientConn);
}

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void closeConn(tcp::socket& sock) {
  if (!sock.is_open()) return;
  // No shutdown first: that would end a read pending on this socket with a
  // clean end of stream, where the close must make it fail.
  boost::system::error_code ignored;  // the peer may be gone; closing is all we want
  sock.close(ignored);
}

asio::awaitable<Result<tcp::socket>> dialRemote(const std::string& remoteAddr) {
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

asio::awaitable<void> DeviceListener::copyConnection(tcp::socket& clientConn,
                                                     tcp::socket& targetConn,
                                                     RelayOptions options) {
  using namespace asio::experimental::awaitable_operators;  // NOLINT: operator&& for awaitables
  auto remoteToLocal = copyOneWay(targetConn, clientConn, true, options);
  auto localToRemote = copyOneWay(clientConn, targetConn, false, options);
  co_await (std::move(remoteToLocal) && std::move(localToRemote));
}

void DeviceListener::stopAccept() {
  acceptStopped_ = true;
  acceptCancel_.emit(asio::cancellation_type::terminal);
}

Error DeviceListener::closeListener() {
  const std::string addr = fmt::format("127.0.0.1:{}", LocalPort);
  if (!Listener || listenerClosed_)
    return Error(fmt::format("close tcp {}: {}", addr, kErrClosedConn));
  listenerClosed_ = true;
  // Wakes a loop that sits in its back-off wait; a pending accept is
  // cancelled by the close itself.
  acceptCancel_.emit(asio::cancellation_type::terminal);
  boost::system::error_code ec;
  Listener->close(ec);
  if (ec) return Error(fmt::format("close tcp {}: {}", addr, ec.message()));
  return {};
}

asio::awaitable<void> DeviceListener::waitForClientConn(Context ctx, RelayOptions options) {
  auto self = shared_from_this();
  const std::shared_ptr<tcp::acceptor> acceptor = Listener;
  auto& ioc = static_cast<asio::io_context&>(
      asio::query(acceptor->get_executor(), asio::execution::context));
  boost::system::error_code epEc;
  const std::string addr = endpointText(acceptor->local_endpoint(epEc));
  asio::steady_timer backoffTimer(co_await asio::this_coro::executor);
  std::chrono::milliseconds backoff{0};

  for (;;) {
    tcp::socket conn(ioc);
    boost::system::error_code ec;
    if (acceptStopped_) {
      ec = asio::error::operation_aborted;
    } else if (IosHandoff && !IosHandoff->parked.empty()) {
      conn = std::move(IosHandoff->parked.front());
      IosHandoff->parked.pop_front();
    } else {
      if (IosHandoff) IosHandoff->waiting = &acceptCancel_;
      const asio::any_io_executor connStrand = asio::make_strand(ioc);
      std::tie(ec, conn) = co_await acceptor->async_accept(
          connStrand, asio::bind_cancellation_slot(acceptCancel_.slot(), kAsTuple));
      if (IosHandoff && IosHandoff->waiting == &acceptCancel_) IosHandoff->waiting = nullptr;
      if (!ec && acceptStopped_) {
        // Accepted just before this listener was cleared: the connection
        // belongs to whichever iOS listener runs next.
        if (IosHandoff) {
          IosHandoff->parked.push_back(std::move(conn));
          if (IosHandoff->waiting) IosHandoff->waiting->emit(asio::cancellation_type::terminal);
        } else {
          closeConn(conn);
        }
        ec = asio::error::operation_aborted;
      }
      // Woken by a stopped loop that parked a connection: go and take it.
      if (ec == asio::error::operation_aborted && !acceptStopped_ && !listenerClosed_ &&
          acceptor->is_open())
        continue;
    }

    if (ec) {
      const bool closed =
          listenerClosed_ || !acceptor->is_open() || ec == asio::error::bad_descriptor;
      Error err(fmt::format("accept tcp {}: {}", addr,
                            closed ? std::string(kErrClosedConn) : ec.message()));
      TraceError(ctx, "accept connection failed:{}", err);
      if (closed || acceptStopped_ || !transientAcceptError(ec)) co_return;
      backoff =
          backoff.count() == 0 ? kAcceptBackoffFirst : std::min(backoff * 2, kAcceptBackoffMax);
      backoffTimer.expires_after(backoff);
      co_await backoffTimer.async_wait(
          asio::bind_cancellation_slot(acceptCancel_.slot(), kAsTuple));
      continue;
    }

    backoff = std::chrono::milliseconds{0};
    auto connExec = conn.get_executor();
    asio::co_spawn(connExec, connectionTask(ctx, self, std::move(conn), options), asio::detached);
  }
}

}  // namespace zel::proxy
