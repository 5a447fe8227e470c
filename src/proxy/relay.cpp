// Both copy directions run on the connection's strand, so they never touch
// the sockets at the same time and a direction may close the socket the
// other one is reading (which wakes that read with operation_aborted).
#include "proxy/relay.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

}  // namespace

asio::awaitable<void> copyConnection(tcp::socket& clientConn, tcp::socket& targetConn,
                                     RelayOptions options) {
  using namespace asio::experimental::awaitable_operators;  // NOLINT: operator&& for awaitables
  auto remoteToLocal = copyOneWay(targetConn, clientConn, true, options);
  auto localToRemote = copyOneWay(clientConn, targetConn, false, options);
  co_await (std::move(remoteToLocal) && std::move(localToRemote));
}

}  // namespace zel::proxy
