// DebugRouter: the server's table of linked devices (token -> DeviceListener),
// the loopback ports, the shared usbmux endpoint, and each device's liveness
// watch and accept loop.
//
// The router runs its own work (links, unlinks, watches, monitors) on the
// home loop of the loops it is given, and each local listener's accept loop
// with the connections it accepts on the loop the pool picks for that
// listener (net/loop_pool.h);
// whoever owns the loops runs them (the server's threads, or a test's). The
// public operations are coroutines that any executor may await: a link runs
// on a strand of the home loop while its caller waits without holding a
// thread. They are safe to call concurrently.
//
// Lifetime: destroy the router only when no thread runs its loops any more,
// and before the loops are destroyed (its acceptors belong to them). Device
// tasks still pending then are abandoned with the loops.
#pragma once

#include <boost/asio/awaitable.hpp>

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
#include "proxy/link_stats.h"
#include "proxy/usbmux_limits.h"

namespace boost::asio {
class io_context;
}

namespace zel::net {
class LoopPool;
class PeerGate;
}  // namespace zel::net

namespace zel::proxy {

namespace asio = boost::asio;

struct RouterOptions {
  int maxTryTime = 10;                              // listen attempts per port allocation
  std::chrono::milliseconds checkInterval{10'000};  // between liveness checks
  std::chrono::milliseconds authTimeout{10'000};    // handshake reply wait
  // Called before every listen of the router with the address about to be
  // listened on ("127.0.0.1:0" for a device port, "127.0.0.1:27015" for the
  // usbmux endpoint); an error it returns fails that attempt as if the
  // listen had failed. Lets tests exhaust port allocation.
  std::function<Error(const std::string& address)> listenHook;
  std::size_t relayBufferSize = 256 * 1024;  // bytes per relay direction
  // Bound on every dial: the link's, the watch's, each relayed connection's.
  std::chrono::milliseconds dialTimeout{10'000};
  // A relay left half-closed with no byte moving this long is closed.
  std::chrono::milliseconds halfCloseIdle{60'000};
  // The usbmux endpoint's port on 127.0.0.1; unset: ZEL_USBMUXD_PORT, else
  // 27015.
  std::optional<unsigned short> usbmuxdPort;
  // How long an iOS link waits for its usbmux monitor's first device list,
  // so that its row can name the device's UDID.
  std::chrono::milliseconds iosAnswerWait{5'000};
  // Who the device ports and the usbmux endpoint serve (net/peer_gate.h);
  // null serves everyone.
  std::shared_ptr<const net::PeerGate> peerGate;
  // The usbmux endpoint's bounds on its local clients.
  UsbmuxLimits usbmuxLimits;
  // Called by every relayed connection as its relay starts, on the thread
  // of the loop it lives on, with the device's token. Lets tests see where
  // connections live.
  std::function<void(const std::string& token)> relayHook;
};

// One linked device as the router holds it. How it is shown (which name of
// the platform, whether the token is echoed) is the API's business.
struct LinkedDevice {
  std::string LocalSerial;  // "127.0.0.1:<port>"; for iOS the UDID (empty until learned)
  std::string RemoteAddr;   // the address it was linked with
  std::string Token;
  PhoneType Type = 0;  // the platform its link's handshake reported
  // Filled by RangeDeviceListener only.
  LinkFigures Figures{};
};

// Failed liveness checks in a row after which the watch takes the test for
// ended and unlinks the device.
inline constexpr int kMaxCheckFailures = 3;

class DebugRouter {
 public:
  virtual ~DebugRouter() = default;

  // Links a device: a stored token answers at once from the table; otherwise
  // dial, handshake, local endpoint, store, start watch and accept loop. The
  // device tasks hold ctx. Gives the stored device, or the failure.
  virtual asio::awaitable<Result<LinkedDevice>> StartDebug(Context ctx, std::string remoteAddr,
                                                           std::string token) = 0;
  // One row per stored listener, in no fixed order; empty when none.
  virtual asio::awaitable<std::vector<LinkedDevice>> RangeDeviceListener() = 0;
  // Empty token: unlink all, answer ("", 0). Else unlink that token and
  // answer its local serial and PhoneType, or "no such remote device '%v'".
  // With `unlinked`, every device this call unlinked is appended to it (the
  // caller keeps it alive until the call completes): the answer alone
  // cannot tell which devices an unlink of all took away.
  virtual asio::awaitable<Result<std::pair<std::string, PhoneType>>> ClearAllDeviceListener(
      Context ctx, std::string token, std::vector<LinkedDevice>* unlinked = nullptr) = 0;
  // The server's clean-up: closes the usbmux endpoint's listener when there
  // is one and gives the close result; nullopt when no endpoint exists.
  virtual asio::awaitable<std::optional<Error>> CloseUsbmuxdListener() = 0;
};

// A router whose device tasks run on ioc, which must outlive it.
std::shared_ptr<DebugRouter> NewDebugRoute(asio::io_context& ioc, RouterOptions options = {});
// A router on loops, which must outlive it.
std::shared_ptr<DebugRouter> NewDebugRoute(net::LoopPool& loops, RouterOptions options = {});

}  // namespace zel::proxy
