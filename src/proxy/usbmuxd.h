// Usbmuxd: the local usbmux endpoint on 127.0.0.1, port 27015 unless
// ZEL_USBMUXD_PORT says otherwise, where tools that speak the usbmux protocol
// look for the device multiplexer. Every linked iOS device is reached through
// it: it speaks usbmux to local clients over the devices that the linked
// farms report (usbmux_mux.h).
//
// The router creates it at the first iOS link and keeps it for the rest of
// the process; only the server's clean-up closes it. It keeps listening
// while no iOS device is linked and closes what it accepts then. Its
// acceptor lives on a strand of its own: its accept loop, the loops of
// successive iOS listeners, their stop, and the close all run there.
#pragma once

#include <boost/asio.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "ioskit/registry.h"
#include "proxy/accept_loop.h"
#include "proxy/device_listener.h"
#include "proxy/tcp.h"

namespace zel::proxy {

namespace asio = boost::asio;

inline constexpr const char* kUsbmuxdHost = "127.0.0.1";
inline constexpr unsigned short kDefaultUsbmuxdPort = 27015;
// Names the endpoint's port; its value must be a number from 1 to 65535.
inline constexpr const char* kUsbmuxdPortEnv = "ZEL_USBMUXD_PORT";

// The endpoint's port from the value of ZEL_USBMUXD_PORT (nullptr when it is
// not set: 27015), or an error that names the variable and the value.
Result<unsigned short> ParseUsbmuxdPort(const char* value);

// Called before every listen of the router with the address about to be
// listened on ("127.0.0.1:0", "127.0.0.1:27015"); an error fails that
// attempt as if listening had failed. Tests inject failures with it.
using ListenHook = std::function<Error(const std::string& address)>;

class Usbmuxd {
 public:
  // The iOS devices the linked farms report; their monitors fill it, and
  // the endpoint's local ids are its own.
  std::shared_ptr<ioskit::Registry> Registry;
  std::shared_ptr<asio::ip::tcp::acceptor> Listener;
  std::string Address;  // "127.0.0.1:<port>"
  // The linked iOS listeners the endpoint serves (see UsbmuxdRoute).
  std::shared_ptr<UsbmuxdRoute> Route;

  // Closes the listener, which ends the endpoint's accept loop and the
  // linked iOS listener's. Closing again gives the error of closing an
  // already closed listener. Call on Listener's executor.
  Error Close();

 private:
  bool closed_ = false;
};

// A new endpoint listening on 127.0.0.1:port (IPv4 loopback only), its
// acceptor on a new strand of ioc and its accept loop (serveUsbmuxd) started
// there, serving its connections with options within limits, or the listen
// error.
Result<std::shared_ptr<Usbmuxd>> NewUsbmuxd(asio::io_context& ioc, unsigned short port,
                                            const ListenHook& hook = {},
                                            ConnectionOptions options = {},
                                            UsbmuxLimits limits = {});

}  // namespace zel::proxy
