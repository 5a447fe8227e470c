// The accept loop of a device listener: every local connection accepted on
// the listener's acceptor gets a connection task of its own, which dials the
// remote address afresh, runs the token handshake and then relays.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "net/peer_gate.h"
#include "proxy/device_listener.h"
#include "proxy/handshake.h"
#include "proxy/relay.h"
#include "proxy/tcp.h"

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
};

// Which iOS listener the shared usbmux endpoint hands its connections to.
// The endpoint runs one accept loop of its own for as long as it listens
// (serveUsbmuxd) and gives each connection to the iOS listener linked at
// the moment it is accepted; with none linked it closes the connection at
// once. So no connection waits for a device that may never come, and none
// reaches a device linked after it arrived. Touched only on the endpoint's
// executor.
struct UsbmuxdRoute {
  // The linked iOS listener and how its connections are served; listener
  // is empty while no iOS device is linked.
  std::weak_ptr<DeviceListener> listener;
  Context ctx;
  ConnectionOptions options;
};

// The accept loop. Must run on listener->Listener's executor (a strand);
// every accepted connection gets a strand and a connection task of its own.
// A connection whose handshake fails, or names another platform than the
// link's, is closed unrelayed and the loop goes on. Returns when accepting
// fails for good: the acceptor was closed, the listener's stop mark was set
// (stopAccept), or a non-transient error; transient errors (out of
// descriptors, buffers or memory, an aborted connection, an interrupted
// call) are logged and retried after a back-off. An iOS listener accepts
// nothing itself: from its start to its stop it is the endpoint's route, and
// it ends as a port listener's loop would, with the endpoint's failure or
// close. Relays already running are not touched.
asio::awaitable<void> waitForClientConn(Context ctx, std::shared_ptr<DeviceListener> listener,
                                        ConnectionOptions options = {});

// The usbmux endpoint's own accept loop (see UsbmuxdRoute). Must run on the
// acceptor's executor; returns once the acceptor is closed. Every accept
// error is logged (with the linked listener's trace id, plain when none is
// linked) and retried after a back-off; one that is not transient also ends
// the linked listener's loop, as it would end a port listener's.
asio::awaitable<void> serveUsbmuxd(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                   std::shared_ptr<UsbmuxdRoute> route);

// Sets the listener's stop mark and cancels its own pending accept (or
// back-off wait), leaving the acceptor open (the shared usbmux endpoint:
// from here on its connections are not this listener's). Call on the
// acceptor's executor.
void stopAccept(DeviceListener& listener);

// Closes the listener's own acceptor, which ends its loop. Closing again
// gives the error of closing an already closed listener, which Asio does not
// report by itself. Call on the acceptor's executor.
Error closeListener(DeviceListener& listener);

}  // namespace zel::proxy
