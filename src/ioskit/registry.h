// Registry: the iOS devices known to the local usbmux endpoint, by local
// device id and by serial. Only a usbmux monitor would add entries, and zel
// starts none, so the registry stays empty; the device link calls Remove when
// it clears an iOS listener so that a filled registry would be kept right.
//
// Thread-safe: every operation takes the registry's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zel::ioskit {

// What the registry knows of one device.
struct DeviceEntry {
  std::uint64_t DeviceId = 0;
  std::string Serial;
  std::map<std::string, std::string> Properties;
};

class Registry {
 public:
  // Removes the device with this serial, if any; true when one was removed.
  bool Remove(const std::string& serial);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, DeviceEntry> byId_;
  std::map<std::string, std::uint64_t> idBySerial_;
};

}  // namespace zel::ioskit
