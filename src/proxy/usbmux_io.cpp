#include "proxy/usbmux_io.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error_text.h"
#include "net/asio_glue.h"
#include "proxy/handshake.h"
#include "proxy/tcp.h"

namespace zel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::kAsTuple;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<Error> readFull(tcp::socket& conn, asio::mutable_buffer buf,
                                asio::steady_timer& deadline, bool& any) {
  auto outcome = co_await (asio::async_read(conn, buf, kAsTuple) || deadline.async_wait(kAsTuple));
  if (outcome.index() == 1) co_return Error("timeout");
  auto [ec, n] = std::get<0>(outcome);
  if (n > 0) any = true;
  if (!ec) co_return Error();
  if (ec == asio::error::eof) co_return Error(any ? "unexpected EOF" : "EOF");
  co_return Error(ErrorCodeText(ec));
}

}  // namespace

asio::awaitable<Result<UsbmuxMessage>> readUsbmuxMessage(tcp::socket& conn,
                                                         std::chrono::milliseconds timeout) {
  asio::steady_timer deadline(conn.get_executor());
  if (timeout.count() > 0) {
    deadline.expires_after(timeout);
  } else {
    deadline.expires_at(asio::steady_timer::time_point::max());
  }
  bool any = false;
  std::array<std::uint8_t, ioskit::kUsbmuxHeaderLen> head{};
  if (Error err = co_await readFull(conn, asio::buffer(head), deadline, any); !err.ok())
    co_return err;
  UsbmuxMessage msg{ioskit::DecodeUsbmuxHeader(head), {}};
  if (Error err = ioskit::CheckUsbmuxLength(msg.head.length); !err.ok()) co_return err;
  msg.body.resize(msg.head.length - ioskit::kUsbmuxHeaderLen);
  if (!msg.body.empty()) {
    if (Error err = co_await readFull(conn, asio::buffer(msg.body), deadline, any); !err.ok())
      co_return err;
  }
  co_return msg;
}

asio::awaitable<Result<FarmAnswer>> farmExchange(const Context& ctx, const std::string& remoteAddr,
                                                 const std::string& token,
                                                 const ioskit::Plist& request, std::uint32_t tag,
                                                 const ConnectionOptions& options) {
  auto dialed = co_await dialRemote(remoteAddr, options.dialTimeout);
  if (!dialed.conn.ok()) co_return dialed.conn.error();
  tcp::socket conn = std::move(dialed.conn).value();
  auto platform = co_await authConnection(ctx, remoteAddr, token, conn, options.authTimeout);
  Error err = platform.ok() && platform.value() != kPhoneIOS
                  ? Error(fmt::format("remote reports platform {}, linked as {}",
                                      PhoneTypeName(platform.value()), PhoneTypeName(kPhoneIOS)))
                  : platform.error();
  if (!err.ok()) {
    closeConn(conn);
    co_return err;
  }
  const std::string msg = ioskit::UsbmuxPlistMessage(tag, request);
  if (auto [ec, n] = co_await asio::async_write(conn, asio::buffer(msg), kAsTuple); ec) {
    closeConn(conn);
    co_return Error("send usbmux request", Error(ErrorCodeText(ec)));
  }
  auto answer = co_await readUsbmuxMessage(conn, options.authTimeout);
  if (!answer.ok()) {
    closeConn(conn);
    co_return Error("read usbmux answer", answer.error());
  }
  co_return FarmAnswer{std::move(conn), std::move(answer).value()};
}

}  // namespace zel::proxy
