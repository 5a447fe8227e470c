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

// The accept loop. Must run on listener->Listener's executor (a strand);
// every accepted connection gets a strand and a connection task of its own.
// A successful handshake of a connection stores the reply's platform in the
// listener. Returns when accepting fails for good: the acceptor was closed,
// the listener's stop mark was set (stopAccept), or a non-transient error;
// transient errors (out of descriptors, buffers or memory, an aborted
// connection, an interrupted call) are logged and retried after a back-off.
// Relays already running are not touched.
asio::awaitable<void> waitForClientConn(Context ctx, std::shared_ptr<DeviceListener> listener,
                                        ConnectionOptions options = {});

// Sets the listener's stop mark and cancels its own pending accept (or
// back-off wait), leaving the acceptor open for the next listener on it (the
// shared usbmux endpoint). Call on the acceptor's executor.
void stopAccept(DeviceListener& listener);

// Closes the listener's own acceptor, which ends its loop. Closing again
// gives the error of closing an already closed listener, which Asio does not
// report by itself. Call on the acceptor's executor.
Error closeListener(DeviceListener& listener);

}  // namespace zel::proxy
