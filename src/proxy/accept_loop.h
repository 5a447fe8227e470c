// The accept loop of a device listener: every local connection accepted on
// the listener's acceptor gets a connection task of its own, which dials the
// remote address afresh, runs the token handshake and then relays.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ioskit/registry.h"
#include "net/loop_pool.h"
#include "net/peer_gate.h"
#include "proxy/device_listener.h"
#include "proxy/handshake.h"
#include "proxy/relay.h"
#include "proxy/tcp.h"
#include "proxy/usbmux_limits.h"

namespace zel::proxy {

namespace asio = boost::asio;

// How each accepted connection is served.
struct ConnectionOptions {
  std::chrono::milliseconds dialTimeout = kDefaultDialTimeout;  // the remote connection's dial
  std::chrono::milliseconds authTimeout = kDefaultAuthTimeout;  // handshake reply wait
  RelayOptions relay;
  // Who may be served; null serves everyone. A refused connection is closed
  // before anything else (no dial, no handshake, no byte read) and logged,
  // at most once a second per loop.
  std::shared_ptr<const net::PeerGate> peerGate;
  // Where each accepted connection lives (net/loop_pool.h): one loop of
  // the pool, in turn; must outlive every connection. Null: a new strand of
  // the acceptor's io_context.
  net::LoopPool* loops = nullptr;
  // See RouterOptions::relayHook.
  std::function<void(const std::string& token)> relayHook;
};

// The iOS listeners that the shared usbmux endpoint serves. The endpoint
// runs one accept loop of its own for as long as it listens (serveUsbmuxd)
// and gives each connection a usbmux session (usbmux_mux.h) over the
// devices linked at that moment; with none linked it closes the connection
// at once, so that no connection waits for a device that may never come.
// Thread-safe: sessions on the endpoint's loop read it while links and
// unlinks on the home loop change it.
class UsbmuxdRoute {
 public:
  struct Linked {
    std::shared_ptr<DeviceListener> listener;
    Context ctx;  // the link request's, for the lines its connections log
  };
  UsbmuxdRoute(std::shared_ptr<ioskit::Registry> registry, ConnectionOptions options,
               UsbmuxLimits limits = {})
      : registry(std::move(registry)), options(std::move(options)), limits(limits) {}

  // The devices the linked farms report, by local id.
  const std::shared_ptr<ioskit::Registry> registry;
  // How every connection of the endpoint is served.
  const ConnectionOptions options;
  // What one local client may hold of the endpoint.
  const UsbmuxLimits limits;
  UsbmuxFeedStats feeds;

  void add(Linked linked);
  // False when the listener was not in the route.
  bool remove(const DeviceListener& listener);
  // Empties the route and gives what it held.
  std::vector<Linked> takeAll();
  // What becomes of the linked devices when the endpoint stops accepting
  // for good (closed, or a lasting error): set once by the owner before the
  // first add.
  void setLost(std::function<void(Linked, Error)> lost);
  // Empties the route and hands each device it held to the lost callback.
  void loseAll(const Error& why);
  // In link order.
  std::vector<Linked> linked() const;
  std::optional<Linked> find(const std::string& token) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<Linked> linked_;
  std::function<void(Linked, Error)> lost_;
};

// One accepted local connection of listener: a fresh remote connection,
// its handshake, prefix (bytes already read from clientConn) sent on, then
// the relay. Runs on clientConn's executor (a strand, or a loop run by one
// thread), which the remote connection shares for its life. A
// failed dial or handshake closes clientConn unrelayed. clientEnds: as
// copyConnection takes them. dialSock: the remote connection's socket,
// opened already (openDialSocket) on clientConn's executor.
asio::awaitable<void> connectionTask(Context ctx, std::shared_ptr<DeviceListener> listener,
                                     asio::ip::tcp::socket clientConn, ConnectionOptions options,
                                     std::string prefix = {},
                                     std::optional<net::SocketEnds> clientEnds = std::nullopt,
                                     std::optional<asio::ip::tcp::socket> dialSock = std::nullopt);

// A device port's accept loop. Must run on listener->Listener's executor (a
// strand); every accepted connection gets the executor options.loops gives
// it and a connection task of its own there.
// A connection whose handshake fails, or names another platform than the
// link's, is closed unrelayed and the loop goes on. Returns when accepting
// fails for good: the acceptor was closed (closeListener), or a
// non-transient error; transient errors (out of descriptors, buffers or
// memory, an aborted connection, an interrupted call) are logged and
// retried after a back-off. Relays already running are not touched. An
// iOS device has no loop of its own: it is a member of the shared usbmux
// endpoint's route (UsbmuxdRoute).
asio::awaitable<void> waitForClientConn(Context ctx, std::shared_ptr<DeviceListener> listener,
                                        ConnectionOptions options = {});

// The usbmux endpoint's own accept loop (see UsbmuxdRoute). Must run on the
// acceptor's executor; returns once the acceptor is closed. Every accept
// error is logged (with the first linked listener's trace id, plain when
// none is linked) and retried after a back-off; one that is not transient,
// or the close, loses every linked device (UsbmuxdRoute::loseAll).
asio::awaitable<void> serveUsbmuxd(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                   std::shared_ptr<UsbmuxdRoute> route);

// Closes the listener's own acceptor, which ends its loop. Closing again
// gives the error of closing an already closed listener, which Asio does not
// report by itself. Call on the acceptor's executor.
Error closeListener(DeviceListener& listener);

}  // namespace zel::proxy
