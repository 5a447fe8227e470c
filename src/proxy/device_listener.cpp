#include "proxy/device_listener.h"

#include <fmt/format.h>

namespace zel::proxy {

std::shared_ptr<DeviceListener> DeviceListener::NewDeviceListener(std::string remoteAddr,
                                                                  std::string token,
                                                                  PhoneType platform) {
  return std::make_shared<DeviceListener>(std::move(remoteAddr), std::move(token), platform);
}

std::string DeviceListener::GetLocalSerial() const {
  if (Platform == kPhoneIOS) return IosRemote ? IosRemote->learned().DeviceSerial : std::string();
  return fmt::format("{}:{}", "127.0.0.1", LocalPort);
}

std::string DeviceListener::GetPhoneType() const {
  return PhoneTypeDisplayName(Platform);
}

Error checkPlatform(PhoneType reported, PhoneType linked) {
  if (reported == linked) return {};
  return Error(fmt::format("remote reports platform {}, linked as {}", PhoneTypeName(reported),
                           PhoneTypeName(linked)));
}

Error DeviceListener::checkPlatform(PhoneType reported) const {
  return proxy::checkPlatform(reported, Platform);
}

void DeviceListener::endWatch() {
  // The mark first, then the timer: a watch that has not published its
  // timer yet reads the mark after publishing (both are sequentially
  // consistent), so one of the two always stops it.
  Watch.unlinked.store(true);
  if (auto timer = Watch.timer.load()) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

}  // namespace zel::proxy
