/*
 * Turns a port setting into a listening usbmux endpoint and later closes it. Creation runs in a
 * fixed order: registry and route first, then the test hook, then the bind, and the accept loop
 * last, so a failed attempt returns its error with no loop started. The loop works on the same
 * listener and route that the returned endpoint holds.
 */
#include "proxy/usbmuxd.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>
#include <system_error>

#include "base/error_text.h"
#include "net/socket_options.h"
#include "net/task.h"
#include "proxy/tcp.h"

namespace zel::proxy {

namespace asio = boost::asio;

Result<unsigned short> ParseUsbmuxdPort(const char* value) {
  if (value == nullptr) return kDefaultUsbmuxdPort;
  const std::string_view text(value);
  unsigned port = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, port);
  // Each test catches a different input: "27015x" stops before the end, "99999999999" sets ec
  // because it overflows, and "0" or "70000" parse but fall outside the range. Spaces and a
  // leading plus are refused too, as from_chars skips neither.
  if (text.empty() || ec != std::errc() || at != end || port < 1 || port > 65535) {
    return Error(
        fmt::format("invalid {} '{}': want a port number from 1 to 65535", kUsbmuxdPortEnv, text));
  }
  return static_cast<unsigned short>(port);
}

Result<std::shared_ptr<Usbmuxd>> NewUsbmuxd(asio::io_context& ioc, unsigned short port,
                                            const ListenHook& hook, ConnectionOptions options,
                                            UsbmuxLimits limits) {
  auto endpoint = std::make_shared<Usbmuxd>();
  endpoint->Registry = std::make_shared<ioskit::Registry>();
  endpoint->Route = std::make_shared<UsbmuxdRoute>(endpoint->Registry, std::move(options), limits);
  endpoint->Address = fmt::format("{}:{}", kUsbmuxdHost, port);
  if (hook) {
    if (Error err = hook(endpoint->Address); !err.ok()) return err;
  }
  auto listener = listenTcp(asio::make_strand(ioc), kUsbmuxdHost, port);
  if (!listener.ok()) {
    const std::string hint = net::usbmuxdPortTakenHint();
    if (hint.empty()) return listener.error();
    return Error(fmt::format("{} ({})", listener.error().text(), hint));
  }
  endpoint->Listener = std::move(listener).value();
  asio::co_spawn(endpoint->Listener->get_executor(),
                 serveUsbmuxd(endpoint->Listener, endpoint->Route),
                 net::LogEscaped{"usbmuxd accept loop"});
  return endpoint;
}

Error Usbmuxd::Close() {
  // The flag is set before the close, so a second call gets this error even when the first close
  // failed.
  if (closed_ || !Listener) return Error(fmt::format("close tcp {}: {}", Address, kErrClosedConn));
  closed_ = true;
  boost::system::error_code ec;
  Listener->close(ec);
  if (ec) return Error(fmt::format("close tcp {}: {}", Address, ErrorCodeText(ec)));
  return {};
}

}  // namespace zel::proxy
