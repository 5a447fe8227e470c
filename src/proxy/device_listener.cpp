/*
 * Creates device records and answers from a record's fixed platform: the local name tools see, the
 * display name, and whether a reported platform still matches.
 */
#include "proxy/device_listener.h"

#include <fmt/format.h>

namespace zel::proxy {

std::shared_ptr<DeviceListener> DeviceListener::NewDeviceListener(std::string remoteAddr,
                                                                  std::string token,
                                                                  PhoneType platform) {
  return std::make_shared<DeviceListener>(std::move(remoteAddr), std::move(token), platform);
}

std::string DeviceListener::GetLocalSerial() const {
  // learned() returns a copy made under its lock, so the monitor may update the serial meanwhile;
  // a null IosRemote gives an empty string.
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
  // Without the qualifier, this one-argument member would hide the two-argument function and the
  // call would not compile.
  return proxy::checkPlatform(reported, Platform);
}

}  // namespace zel::proxy
