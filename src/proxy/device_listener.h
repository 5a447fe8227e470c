// DeviceListener: the record of one linked remote device, and the operations
// that run on its connections: the token handshake (authConnection, in
// auth.cpp) and the accept loop and relay (waitForClientConn /
// copyConnection, in relay.cpp).
//
// RemoteAddr and Token never change after creation. Listener, LocalPort and
// IosRemoteDevice are set before the record is stored in the router's table
// and not changed afterwards. PhoneType is written by every successful
// handshake of any task and read at any time: atomic.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/phone_type.h"

namespace zel::proxy {

namespace asio = boost::asio;

// The record of a remote iOS device. Only the (unbuilt) usbmux monitor would
// fill it; here it holds the owner's token and otherwise stays empty.
struct IosRemoteDevice {
  std::uint64_t UsbmuxdDeviceId = 0;
  std::string DeviceSerial;
  // DeviceEntry: the remote usbmux endpoint's device entry; nothing of ours.
  std::int64_t RemoteUsbmuxdDeviceId = 0;
  std::string Token;
};

// How long a handshake waits for the reply frame (header and body) before it
// fails. A remote that accepts and never answers must not hold a task.
inline constexpr std::chrono::milliseconds kDefaultAuthTimeout{10'000};

// How the accept loop's connection tasks work (relay.cpp).
struct RelayOptions {
  // Handshake reply wait of every relayed connection.
  std::chrono::milliseconds authTimeout = kDefaultAuthTimeout;
  // Bytes buffered per direction of a relay. Measured (bench/relay): 256 KiB
  // moves bulk data about twice as fast as 64 KiB and costs no more while a
  // connection idles (untouched pages are not resident).
  std::size_t bufferSize = 256 * 1024;
};

// The accept loops of successive iOS listeners take turns on the one usbmux
// acceptor. A loop that is stopped while its accept has already completed
// parks that connection here and wakes the loop now running, so that the
// current iOS listener gets every new connection. Touched only on the
// acceptor's executor.
struct AcceptHandoff {
  std::deque<asio::ip::tcp::socket> parked;
  // The pending accept of the loop now running, if one waits.
  asio::cancellation_signal* waiting = nullptr;
};

class DeviceListener : public std::enable_shared_from_this<DeviceListener> {
 public:
  static std::shared_ptr<DeviceListener> NewDeviceListener(std::string remoteAddr,
                                                           std::string token);

  const std::string RemoteAddr;
  const std::string Token;
  int LocalPort = 0;
  // The local acceptor: the device's own port, or the shared usbmux
  // endpoint's acceptor for iOS. Set before the record is published.
  std::shared_ptr<asio::ip::tcp::acceptor> Listener;
  std::shared_ptr<IosRemoteDevice> IosRemote;

  PhoneType GetPhoneTypeValue() const { return phoneType_.load(std::memory_order_acquire); }
  void SetPhoneTypeValue(PhoneType t) { phoneType_.store(t, std::memory_order_release); }

  // "127.0.0.1:<LocalPort>", or for iOS the iOS record's DeviceSerial.
  std::string GetLocalSerial() const;
  // "iOS", "HarmonyOSNext" or "Android".
  std::string GetPhoneType() const;

  // The token handshake on conn, an open connection to RemoteAddr owned by
  // the caller. Never closes conn and never reads past the reply frame. On
  // success PhoneType holds the reply's platform; on failure it is unchanged.
  // The reply wait is bounded by `timeout`. Runs on conn's executor.
  asio::awaitable<Error> authConnection(Context ctx, asio::ip::tcp::socket& conn,
                                        std::chrono::milliseconds timeout = kDefaultAuthTimeout);

  DeviceListener(std::string remoteAddr, std::string token)
      : RemoteAddr(std::move(remoteAddr)), Token(std::move(token)) {}

  // --- Accept loop and relay (relay.cpp) ---

  // iOS listeners: the shared usbmux endpoint's hand-over between the loops
  // that take turns on it. Null for port listeners.
  std::shared_ptr<AcceptHandoff> IosHandoff;

  // The accept loop. Must run on Listener's executor (a strand); every
  // accepted connection gets a strand and a connection task of its own (fresh
  // dial, handshake, relay). Returns when accepting fails for good: the
  // listener was closed, this listener's stop mark was set (stopAccept), or a
  // non-transient error; transient errors (out of descriptors, buffers or
  // memory, an aborted connection, an interrupted call) are logged and
  // retried after a back-off. Relays already running are not touched.
  asio::awaitable<void> waitForClientConn(Context ctx, RelayOptions options = {});

  // Relays clientConn <-> targetConn until both directions have ended. Each
  // direction ends at end of stream, a read error or a write error, logs one
  // plain line and closes the socket it writes to, which ends the other
  // direction too. Must run on a strand that serialises all use of both
  // sockets.
  static asio::awaitable<void> copyConnection(asio::ip::tcp::socket& clientConn,
                                              asio::ip::tcp::socket& targetConn,
                                              RelayOptions options = {});

  // Sets the stop mark and cancels this listener's own pending accept (or
  // back-off wait), leaving the acceptor open for the next listener on it.
  // Call on Listener's executor.
  void stopAccept();

  // Closes Listener. Closing it again gives the error of closing an already
  // closed listener, which Asio does not report by itself. Call on
  // Listener's executor.
  Error closeListener();

 private:
  std::atomic<PhoneType> phoneType_{0};
  // Owned by Listener's executor.
  bool acceptStopped_ = false;
  bool listenerClosed_ = false;
  asio::cancellation_signal acceptCancel_;
};

}  // namespace zel::proxy
