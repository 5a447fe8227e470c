// DebugRouter: the server's table of linked devices (token -> DeviceListener),
// the loopback ports, the shared usbmux endpoint, and each device's liveness
// watch and accept loop.
//
// All public operations are thread-safe and blocking: HTTP worker threads call
// them; the device I/O runs on the router's own asio::io_context and thread
// pool, started by NewDebugRoute.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/phone_type.h"
#include "bean/bean.h"

namespace zel::proxy {

struct RouterOptions {
  int maxTryTime = 10;                              // listen attempts per port allocation
  std::chrono::milliseconds checkInterval{10'000};  // between liveness checks
  std::chrono::milliseconds authTimeout{10'000};    // handshake reply wait
  int ioThreads = 2;                                // threads running the device I/O
  // Called before every listen of the router with the address about to be
  // listened on ("127.0.0.1:0" for a device port, "127.0.0.1:27015" for the
  // usbmux endpoint); an error it returns fails that attempt as if the
  // listen had failed. Lets tests exhaust port allocation.
  std::function<Error(const std::string& address)> listenHook;
  std::size_t relayBufferSize = 256 * 1024;  // bytes per relay direction
};

class DebugRouter {
 public:
  virtual ~DebugRouter() = default;

  // Links a device: a stored token answers at once from the table; otherwise
  // dial, handshake, local endpoint, store, start watch and accept loop.
  // The row names the platform by its enumeration name and has an empty token.
  virtual Result<bean::ListDevice> StartDebug(const Context& ctx, const std::string& remoteAddr,
                                              const std::string& token) = 0;
  // One row per stored listener (display names, full tokens), never null.
  virtual std::vector<bean::ListDevice> RangeDeviceListener() = 0;
  // Empty token: unlink all, answer ("", 0). Else unlink that token and
  // answer its local serial and PhoneType, or "no such remote device '%v'".
  virtual Result<std::pair<std::string, PhoneType>> ClearAllDeviceListener(
      const Context& ctx, const std::string& token) = 0;
  // The server's clean-up: closes the usbmux endpoint's listener when there
  // is one and gives the close result; nullopt when no endpoint exists.
  virtual std::optional<Error> CloseUsbmuxdListener() = 0;
};

std::shared_ptr<DebugRouter> NewDebugRoute(RouterOptions options = {});

// The process-wide router, set once before the server starts.
void SetDebugRouter(std::shared_ptr<DebugRouter> router);
std::shared_ptr<DebugRouter> GetDebugRouter();

}  // namespace zel::proxy
