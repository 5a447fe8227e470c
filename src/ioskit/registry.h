// Registry: the iOS devices that the local usbmux endpoint offers, learned
// from each linked farm's usbmux daemon: one device per link (a farm token
// rents one device). Every entry has a local device id of the registry's
// own (from 1, never reused for the registry's life): the farms number
// their devices from 1 each, so their ids collide and are used only on the
// farm's own connection.
//
// Thread-safe: every operation takes the registry's lock. Subscribers are
// called under that lock, in the order of the changes; they must only hand
// the event on (post it, queue it), never call back into the registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ioskit/device_entry.h"
#include "ioskit/plist.h"

namespace zel::ioskit {

// What the registry knows of one device.
struct DeviceEntry {
  std::uint64_t DeviceId = 0;  // the local id
  std::string Serial;          // the UDID (Props.Serial)
  // Checked values of the farm's announcement; served under DeviceId.
  DeviceProperties Props;
  std::string Token;       // the link it came through
  std::string RemoteAddr;  // that link's farm
  std::int64_t RemoteDeviceId = 0;
};

struct RegistryEvent {
  bool attached = false;  // false: detached (only entry.DeviceId is meaningful then)
  DeviceEntry entry;
};

// {DeviceID, MessageType: "Attached", Properties} of an entry, and
// {DeviceID, MessageType: "Detached"}: what the endpoint lists and sends.
Plist AttachedDict(const DeviceEntry& entry);
Plist DetachedDict(std::uint64_t deviceId);

class Registry {
 public:
  using Subscriber = std::function<void(const RegistryEvent&)>;

  struct Attached {
    enum class Kind { kAdded, kKnown, kDuplicateSerial } kind = Kind::kAdded;
    std::uint64_t deviceId = 0;  // kAdded, kKnown
    std::string otherToken;      // kDuplicateSerial: who holds the serial
  };
  // The farm behind token announced its device remoteId with these
  // properties. A device the registry holds already under that token and
  // remote id with the same serial is kKnown (nothing changes); a serial
  // that another token holds is kDuplicateSerial (nothing changes);
  // otherwise the token's device is now this one, kAdded under a new local
  // id: whatever the token held before is detached first, so that no local
  // id ever leads to another device.
  Attached Attach(const std::string& token, const std::string& remoteAddr, std::int64_t remoteId,
                  const DeviceProperties& properties);
  // Removes token's device remoteId; false when there is none.
  bool Detach(const std::string& token, std::int64_t remoteId);
  // Removes every device of token not in remoteIds (all of them with an
  // empty set); how many went.
  std::size_t Retain(const std::string& token, const std::set<std::int64_t>& remoteIds);

  std::optional<DeviceEntry> ById(std::uint64_t deviceId) const;
  std::optional<DeviceEntry> BySerial(const std::string& serial) const;
  // Every entry, by local id.
  std::vector<DeviceEntry> List() const;
  std::size_t Size() const;

  // Registers s and gives the entries of this moment in one step, so that
  // the subscriber misses no change and sees none twice. The id is for
  // Unsubscribe.
  std::uint64_t Subscribe(Subscriber s, std::vector<DeviceEntry>& current);
  void Unsubscribe(std::uint64_t id);
  std::size_t Subscribers() const;

 private:
  void emit(const RegistryEvent& e);  // under mu_

  mutable std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, DeviceEntry> byId_;
  std::uint64_t nextSubscriber_ = 1;
  std::map<std::uint64_t, Subscriber> subscribers_;
};

}  // namespace zel::ioskit
