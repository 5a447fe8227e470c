// DeviceListener: the record of one linked remote device: where it is (its
// remote address), which test it belongs to (its token), what platform it
// runs, and the local acceptor on which local tools reach it. Its behaviour
// lives elsewhere: the handshake in handshake.h, the accept loop and its stop
// in accept_loop.h, the relay in relay.h; the router owns the records.
//
// RemoteAddr, Token and Platform never change after creation. Listener,
// LocalPort, IosRemote and IosRoute are set before the record is stored in
// the router's table and not changed afterwards.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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

// Which iOS listener the shared usbmux endpoint's connections go to
// (accept_loop.h).
struct UsbmuxdRoute;

// How an unlink reaches the device's liveness watch, which runs on a strand
// of its own. The watch publishes its interval timer before its first
// check; endWatch marks the device unlinked, then wakes that timer on the
// watch's strand. The watch reads the mark before every dial and every
// handshake, so it never checks a token that is no longer linked.
struct WatchState {
  std::atomic<bool> unlinked{false};
  std::atomic<std::shared_ptr<asio::steady_timer>> timer;
};

// The state of the accept loop that runs on a listener's acceptor
// (accept_loop.h). Touched only on the acceptor's executor.
struct AcceptState {
  bool stopped = false;         // the stop mark of an iOS listener's loop
  bool listenerClosed = false;  // closeListener ran once already
  // Why the shared usbmux endpoint ended an iOS listener's loop (its accept
  // failed for good); empty otherwise.
  std::string failure;
  asio::cancellation_signal cancel;
};

class DeviceListener {
 public:
  static std::shared_ptr<DeviceListener> NewDeviceListener(std::string remoteAddr,
                                                           std::string token,
                                                           PhoneType platform = kPhoneAndroid);
  DeviceListener(std::string remoteAddr, std::string token, PhoneType platform = kPhoneAndroid)
      : RemoteAddr(std::move(remoteAddr)), Token(std::move(token)), Platform(platform) {}

  const std::string RemoteAddr;
  const std::string Token;
  // The platform the link's handshake reported. The local endpoint (a port
  // of its own, or the shared usbmux endpoint) was chosen by it, so it holds
  // for the life of the link whatever later handshakes say.
  const PhoneType Platform;
  int LocalPort = 0;
  // The local acceptor: the device's own port, or the shared usbmux
  // endpoint's acceptor for iOS.
  std::shared_ptr<asio::ip::tcp::acceptor> Listener;
  std::shared_ptr<IosRemoteDevice> IosRemote;
  // iOS listeners: the shared endpoint's route to the linked iOS device.
  // Null for port listeners.
  std::shared_ptr<UsbmuxdRoute> IosRoute;
  AcceptState Accept;
  WatchState Watch;

  // "127.0.0.1:<LocalPort>", or for iOS the iOS record's DeviceSerial.
  std::string GetLocalSerial() const;
  // The platform's display name: "iOS", "HarmonyOSNext" or "Android".
  std::string GetPhoneType() const;
  // Success when a later handshake's platform is the link's; otherwise the
  // error that names both. Such a remote speaks another device's protocol
  // than the endpoint that local tools use for this one.
  Error checkPlatform(PhoneType reported) const;

  // Ends the liveness watch (see WatchState). Safe from any thread; a
  // second call changes nothing.
  void endWatch();
  bool watchEnded() const { return Watch.unlinked.load(); }
};

}  // namespace zel::proxy
