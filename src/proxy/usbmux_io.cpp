/*
 * Reads usbmux messages, a fixed-size header and then a body of the announced length, and carries
 * one request and its answer over a newly dialled farm connection. farmExchange dials,
 * authenticates, checks the platform, writes the request and reads the answer through the timeout
 * overload, which turns the timeout into a point in time for the overload that does the reading. A
 * failure after the dial closes the connection; success hands it to the caller still open.
 */
#include "proxy/usbmux_io.h"

#include <algorithm>
#include <array>

#include "base/error_text.h"
#include "net/asio_glue.h"
#include "proxy/bounded_read.h"
#include "proxy/device_listener.h"
#include "proxy/handshake.h"
#include "proxy/tcp.h"

namespace zel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::kAsTuple;

namespace {

// Grows a body by at most this much ahead of the bytes that came.
constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

asio::awaitable<Result<UsbmuxMessage>> readUsbmuxMessage(
    tcp::socket& conn, std::chrono::steady_clock::time_point completeBy,
    std::chrono::milliseconds fromFirstByte) {
  asio::steady_timer deadline(conn.get_executor());
  deadline.expires_at(completeBy);
  // Never a byte past this message: after a Connect the connection carries
  // the device's own protocol.
  std::array<std::uint8_t, ioskit::kUsbmuxHeaderLen> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    // The last argument tells a message already begun from a connection still quiet, where an end
    // of stream is errEndOfStream.
    auto n = co_await readSomeBy(conn, asio::buffer(head.data() + got, head.size() - got), deadline,
                                 got > 0);
    if (!n.ok()) co_return n.error();
    if (got == 0 && fromFirstByte.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      // The deadline is only ever brought forward: with 30 s left and a fromFirstByte of 5 s it
      // moves to 5 s from now, with 3 s left it stays.
      if (completeBy - now > fromFirstByte) deadline.expires_at(now + fromFirstByte);
    }
    got += *n;
  }
  UsbmuxMessage msg{ioskit::DecodeUsbmuxHeader(head), {}};
  if (Error err = ioskit::CheckUsbmuxLength(msg.head.length); !err.ok()) co_return err;
  // The announced length includes the header. The subtraction is unsigned, so it relies on the
  // check above having refused anything shorter.
  const std::size_t want = msg.head.length - ioskit::kUsbmuxHeaderLen;
  while (msg.body.size() < want) {
    const std::size_t have = msg.body.size();
    const std::size_t step = std::min(kReadChunk, want - have);
    msg.body.resize(have + step);
    auto n = co_await readSomeBy(conn, asio::buffer(msg.body.data() + have, step), deadline, true);
    if (!n.ok()) co_return n.error();
    // Trims the body to what came, since its size is both the loop's progress and the next write
    // offset: a first read of 1000 bytes leaves 1000, and the next lands right after them.
    msg.body.resize(have + *n);
  }
  co_return msg;
}

asio::awaitable<Result<UsbmuxMessage>> readUsbmuxMessage(tcp::socket& conn,
                                                         std::chrono::milliseconds timeout) {
  const auto completeBy = timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout
                                              : std::chrono::steady_clock::time_point::max();
  co_return co_await readUsbmuxMessage(conn, completeBy, std::chrono::milliseconds{0});
}

asio::awaitable<Result<FarmAnswer>> farmExchange(const Context& ctx, const std::string& remoteAddr,
                                                 const std::string& token,
                                                 const ioskit::Plist& request, std::uint32_t tag,
                                                 const ConnectionOptions& options) {
  auto dialed = co_await dialRemote(remoteAddr, options.dialTimeout);
  if (!dialed.conn.ok()) co_return dialed.conn.error();
  tcp::socket conn = std::move(dialed.conn).value();
  auto platform = co_await authConnection(ctx, remoteAddr, token, conn, options.authTimeout);
  Error err = platform.ok() ? checkPlatform(platform.value(), kPhoneIOS) : platform.error();
  if (!err.ok()) {
    closeConn(conn);
    co_return err;
  }
  const std::string msg = ioskit::UsbmuxPlistMessage(tag, request);
  if (auto [ec, n] = co_await asio::async_write(conn, asio::buffer(msg), kAsTuple); ec) {
    closeConn(conn);
    co_return Error("send usbmux request", Error(ErrorCodeText(ec)));
  }
  // The answer gets a full authTimeout of its own, counted from here.
  auto answer = co_await readUsbmuxMessage(conn, options.authTimeout);
  if (!answer.ok()) {
    closeConn(conn);
    co_return Error("read usbmux answer", answer.error());
  }
  co_return FarmAnswer{std::move(conn), std::move(answer).value()};
}

}  // namespace zel::proxy
