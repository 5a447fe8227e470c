// DeviceListener: the record of one linked remote device: where it is (its
// remote address), which test it belongs to (its token), what platform it
// runs, and the local acceptor on which local tools reach it. Its behaviour
// lives elsewhere: the handshake in handshake.h, the accept loop and its stop
// in accept_loop.h, the relay in relay.h; the router owns the records.
//
// RemoteAddr, Token and Platform never change after creation. Listener,
// LocalPort, IosRemote and IosRoute are set before the record is stored in
// the router's table and not changed afterwards (what IosRemote has
// learned changes under its own lock).
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/phone_type.h"
#include "net/stop_signal.h"
#include "proxy/link_stats.h"

namespace zel::proxy {

namespace asio = boost::asio;

// What the usbmux monitor of an iOS link has learned of its device, and
// how the link and the unlink reach the monitor (usbmux_monitor.h).
struct UsbmuxMonitorState {
  mutable std::mutex mu;
  // The monitor's first answer: the farm's first device list (the link
  // stands), a UDID that another link holds (the link is refused), or the
  // stop. Failed sessions before it are no answer: the monitor tries again
  // while the link waits, and lastError says why for a link that gives up.
  // Waiters are woken by cancelling their timers.
  // kGaveUp: the link stopped waiting (refusal says why), so that a second
  // link of the token that waited too gets the same answer.
  enum class Answer { kNone, kListed, kDuplicate, kStopped, kGaveUp };
  Answer answer = Answer::kNone;                             // under mu
  std::string duplicateSerial;                               // under mu: refused UDID
  std::string lastError;                                     // under mu
  std::string refusal;                                       // under mu: kGaveUp
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;  // under mu
  asio::any_io_executor strand;                              // the monitor's
};

// The record of a remote iOS device: the owner's token, and what the usbmux
// monitor learns of the device behind it (the first device its farm
// reports): the local id the endpoint gave it, its serial (UDID) and the
// farm's own id for it. The serial stays once learned, also while the farm
// has the device detached, so that the row keeps naming it.
struct IosRemoteDevice {
  struct Learned {
    std::uint64_t UsbmuxdDeviceId = 0;
    std::string DeviceSerial;
    std::int64_t RemoteUsbmuxdDeviceId = 0;
  };
  std::string Token;
  UsbmuxMonitorState Monitor;

  Learned learned() const {
    std::lock_guard lock(mu_);
    return learned_;
  }
  void learn(Learned l) {
    std::lock_guard lock(mu_);
    learned_ = std::move(l);
  }

 private:
  mutable std::mutex mu_;
  Learned learned_;
};

// Which iOS listener the shared usbmux endpoint's connections go to
// (accept_loop.h).
class UsbmuxdRoute;

// The state of a device port's accept loop (accept_loop.h). Touched only on
// the acceptor's executor.
struct AcceptState {
  bool listenerClosed = false;  // closeListener ran once already
  asio::cancellation_signal cancel;
};

// Success when a handshake's platform is the one the link was made for;
// otherwise the error that names both. Such a remote speaks another
// device's protocol than the endpoint that local tools use for this one.
Error checkPlatform(PhoneType reported, PhoneType linked);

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
  // The one stop of the device's tasks (its watch, its port's accept loop,
  // its usbmux monitor): the unlink stops them, waits for them to end, and
  // only then undoes what they made. Every registry change of the monitor's
  // is made under it (unlessStopped), so none comes after the unlink's.
  net::StopSignal Stop;
  // What the link has done so far; the watch and the connection tasks
  // write it.
  LinkStats Stats;

  // "127.0.0.1:<LocalPort>", or for iOS the UDID the monitor learned (empty
  // until then).
  std::string GetLocalSerial() const;
  // The platform's display name: "iOS", "HarmonyOSNext" or "Android".
  std::string GetPhoneType() const;
  // checkPlatform (above) against the link's platform.
  Error checkPlatform(PhoneType reported) const;
};

}  // namespace zel::proxy
