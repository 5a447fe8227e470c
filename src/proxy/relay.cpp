// Both copy directions run on the connection's strand, so they never touch
// the sockets at the same time and a direction may close the socket the
// other one is reading (which wakes that read with operation_aborted).
#include "proxy/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "proxy/tcp.h"
#include "tracelog/log.h"

namespace zel::proxy {

namespace asio = boost::asio;

using asio::ip::tcp;
using tracelog::Infof;
using tracelog::Warnf;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// What the two directions of one relay share. Touched only on the relay's
// strand.
struct RelayState {
  RelayState(tcp::socket& clientConn, tcp::socket& targetConn, const RelayOptions& options)
      : client(clientConn),
        target(targetConn),
        opts(options),
        idleTimer(clientConn.get_executor()) {}
  tcp::socket& client;
  tcp::socket& target;
  const RelayOptions& opts;
  Clock::time_point lastMove = Clock::now();  // the last byte read or written, either way
  bool halfClosed = false;                    // one direction has passed its end of stream on
  bool idleClosed = false;                    // closed by the half-close idle bound
  asio::steady_timer idleTimer;

  void closeBoth() {
    closeConn(client);
    closeConn(target);
  }
};

// A read or write that fails because we closed the socket ourselves.
std::string ioErrorText(const RelayState& s, const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return s.idleClosed ? "i/o timeout" : kErrClosedConn;
  return ec.message();
}

// "127.0.0.1:50001->127.0.0.1:40000"; empty parts when the socket has none.
std::string connText(const tcp::socket& sock) {
  boost::system::error_code ec;
  std::string local = endpointText(sock.local_endpoint(ec));
  std::string remote = endpointText(sock.remote_endpoint(ec));
  return local + "->" + remote;
}

// How one copy direction ended.
struct CopyEnd {
  std::uint64_t copied = 0;
  bool eof = false;  // the read side reported the end of the stream
  Error err;         // otherwise: the read or write error
};

// Read what has arrived, write all of it, repeat.
asio::awaitable<CopyEnd> copyBuffered(RelayState& s, tcp::socket& from, tcp::socket& to) {
  CopyEnd end;
  const std::string fromText = connText(from);
  const std::string toText = connText(to);
  const std::size_t bufferSize = std::max<std::size_t>(1, s.opts.bufferSize);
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
      end.err = Error(fmt::format("read tcp {}: {}", fromText, ioErrorText(s, rec)));
      break;
    }
    s.lastMove = Clock::now();
    boost::system::error_code wec;
    std::size_t written = 0;
    if (tryWrite) {
      written = to.write_some(asio::buffer(buf.get(), n), wec);
      if (wec == asio::error::would_block) wec.clear();
    }
    // Waited for piece by piece, so that a slow reader still counts as
    // moving bytes for the idle bound.
    while (!wec && written < n) {
      auto [aec, more] =
          co_await to.async_write_some(asio::buffer(buf.get() + written, n - written), kAsTuple);
      wec = aec;
      written += more;
      s.lastMove = Clock::now();
    }
    end.copied += written;
    if (wec) {
      end.err = Error(fmt::format("write tcp {}: {}", toText, ioErrorText(s, wec)));
      break;
    }
  }
  co_return end;
}

// One direction of a relay. The remote-to-local direction reads targetConn
// and writes clientConn; the other one the reverse. An end of stream is
// passed on by shutting down the sending side of the socket this direction
// writes to, and the other direction goes on. An error closes both sockets,
// which ends the other direction too.
asio::awaitable<void> copyOneWay(RelayState& s, bool remoteToLocal) {
  tcp::socket& from = remoteToLocal ? s.target : s.client;
  tcp::socket& to = remoteToLocal ? s.client : s.target;
  const char* fromName = remoteToLocal ? "targetConn" : "clientConn";
  const char* toName = remoteToLocal ? "clientConn" : "targetConn";
  const CopyEnd end = co_await copyBuffered(s, from, to);
  if (end.eof) {
    Warnf("copy conn from {} to {}, {} conn send EOF, already copy {} bytes", fromName, toName,
          fromName, end.copied);
    Infof("copy from {} to {} stopped, shut down {} for writing", fromName, toName, toName);
    boost::system::error_code ignored;  // a peer that is gone fails the other direction anyway
    to.shutdown(tcp::socket::shutdown_send, ignored);
    if (!s.halfClosed) {
      s.halfClosed = true;
      // Moving the expiry wakes the idle guard, which then starts counting.
      s.idleTimer.expires_after(s.opts.halfCloseIdle);
    }
  } else {
    Warnf("copy conn from {} to {} err {}", fromName, toName, end.err);
    Infof("copy from {} to {} stopped, close clientConn and targetConn", fromName, toName);
    s.closeBoth();
  }
}

// Closes both sockets once the relay has been half-closed with no byte
// moving either way for opts.halfCloseIdle; the direction still running
// then ends with an i/o timeout. Runs until the relay cancels it.
asio::awaitable<void> closeWhenIdle(RelayState& s) {
  s.idleTimer.expires_at(Clock::time_point::max());
  for (;;) {
    auto [ec] = co_await s.idleTimer.async_wait(kAsTuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    if (ec || s.idleClosed) continue;  // the expiry moved, or nothing left to do
    if (!s.halfClosed) {
      s.idleTimer.expires_at(Clock::time_point::max());
      continue;
    }
    const auto deadline = s.lastMove + s.opts.halfCloseIdle;
    if (Clock::now() < deadline) {
      s.idleTimer.expires_at(deadline);
      continue;
    }
    s.idleClosed = true;
    s.closeBoth();
    s.idleTimer.expires_at(Clock::time_point::max());
  }
}

}  // namespace

asio::awaitable<void> copyConnection(tcp::socket& clientConn, tcp::socket& targetConn,
                                     RelayOptions options) {
  using namespace asio::experimental::awaitable_operators;  // NOLINT: operators for awaitables
  RelayState state(clientConn, targetConn, options);
  // Each awaitable is made in a statement of its own: g++ 12 destroys
  // temporaries of a full expression that contains co_await twice.
  auto remoteToLocal = copyOneWay(state, true);
  auto localToRemote = copyOneWay(state, false);
  auto both = std::move(remoteToLocal) && std::move(localToRemote);
  auto guard = closeWhenIdle(state);
  co_await (std::move(both) || std::move(guard));
}

}  // namespace zel::proxy
