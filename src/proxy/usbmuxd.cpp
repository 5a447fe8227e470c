#include "proxy/usbmuxd.h"

#include <fmt/format.h>

#include <system_error>

#include "proxy/tcp.h"

namespace zel::proxy {

namespace asio = boost::asio;

Result<std::shared_ptr<Usbmuxd>> NewUsbmuxd(asio::io_context& ioc, const ListenHook& hook) {
  auto endpoint = std::make_shared<Usbmuxd>();
  endpoint->Registry = std::make_shared<ioskit::Registry>();
  if (hook) {
    if (Error err = hook(endpoint->Address)) return err;
  }
  auto listener = listenTcp(asio::make_strand(ioc), kUsbmuxdHost, kUsbmuxdPort);
  if (!listener.ok()) return listener.error();
  endpoint->Listener = std::move(listener).value();
  return endpoint;
}

Error Usbmuxd::Close() {
  if (closed_ || !Listener) return Error(fmt::format("close tcp {}: {}", Address, kErrClosedConn));
  closed_ = true;
  for (auto& conn : Handoff->parked) closeConn(conn);
  Handoff->parked.clear();
  boost::system::error_code ec;
  Listener->close(ec);
  if (ec) return Error(fmt::format("close tcp {}: {}", Address, ec.message()));
  return {};
}

}  // namespace zel::proxy
