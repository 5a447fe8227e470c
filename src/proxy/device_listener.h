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

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/phone_type.h"

namespace zel::proxy {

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

class DeviceListener : public std::enable_shared_from_this<DeviceListener> {
 public:
  static std::shared_ptr<DeviceListener> NewDeviceListener(std::string remoteAddr, std::string token);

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

 private:
  std::atomic<PhoneType> phoneType_{0};
};

}  // namespace zel::proxy
