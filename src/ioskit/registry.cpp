/*
 * Keeps the table of devices by local id and turns what farms announce into attached and detached
 * events. Attach scans the whole table before it changes anything; Detach and Retain only take
 * entries out. In all three the table is changed before emit runs, and emit runs before the lock
 * is released, so subscribers hear of changes in the order they were made. Lookups hand out
 * copies, which stay valid after the lock is gone.
 */
#include "ioskit/registry.h"

#include <utility>

namespace zel::ioskit {

// Both DeviceID and Properties are built from the local id; the farm's RemoteDeviceId is not used
// here.
Plist AttachedDict(const DeviceEntry& entry) {
  return Plist::Dict()
      .set("DeviceID", Plist::Integer(static_cast<std::int64_t>(entry.DeviceId)))
      .set("MessageType", Plist::String("Attached"))
      .set("Properties", DevicePropertiesDict(entry.Props, entry.DeviceId));
}

Plist DetachedDict(std::uint64_t deviceId) {
  return Plist::Dict()
      .set("DeviceID", Plist::Integer(static_cast<std::int64_t>(deviceId)))
      .set("MessageType", Plist::String("Detached"));
}

// Takes no lock itself. mu_ is not recursive and the loop is walking subscribers_, so a subscriber
// that called back would deadlock or upset the loop.
void Registry::emit(const RegistryEvent& e) {
  for (const auto& [id, s] : subscribers_) s(e);
}

Registry::Attached Registry::Attach(const std::string& token, const std::string& remoteAddr,
                                    std::int64_t remoteId, const DeviceProperties& properties) {
  const std::string& serial = properties.Serial;
  std::lock_guard lock(mu_);
  std::optional<std::uint64_t> same;
  // Nothing changes until the scan is over, so a refused serial leaves the token's earlier device
  // attached.
  for (const auto& [id, e] : byId_) {
    if (e.Token == token) {
      if (e.RemoteDeviceId == remoteId && e.Serial == serial) same = id;
    } else if (e.Serial == serial) {
      return Attached{Attached::Kind::kDuplicateSerial, 0, e.Token};
    }
  }
  if (same) return Attached{Attached::Kind::kKnown, *same, {}};
  for (auto it = byId_.begin(); it != byId_.end();) {
    if (it->second.Token == token) {
      // The entry is moved into the event before erase destroys it. If the token held id 4,
      // subscribers get detached 4, then attached under a newer id.
      RegistryEvent e{false, std::move(it->second)};
      it = byId_.erase(it);
      emit(e);
    } else {
      ++it;
    }
  }
  DeviceEntry entry;
  entry.DeviceId = nextId_++;
  entry.Serial = serial;
  entry.Props = properties;
  entry.Token = token;
  entry.RemoteAddr = remoteAddr;
  entry.RemoteDeviceId = remoteId;
  const std::uint64_t id = entry.DeviceId;
  auto [at, inserted] = byId_.emplace(id, std::move(entry));
  // entry was moved from, so the event copies the one in the map.
  emit(RegistryEvent{true, at->second});
  return Attached{Attached::Kind::kAdded, id, {}};
}

bool Registry::Detach(const std::string& token, std::int64_t remoteId) {
  std::lock_guard lock(mu_);
  for (auto it = byId_.begin(); it != byId_.end(); ++it) {
    if (it->second.Token == token && it->second.RemoteDeviceId == remoteId) {
      RegistryEvent e{false, std::move(it->second)};
      byId_.erase(it);
      emit(e);
      return true;
    }
  }
  return false;
}

std::size_t Registry::Retain(const std::string& token, const std::set<std::int64_t>& remoteIds) {
  std::lock_guard lock(mu_);
  std::size_t removed = 0;
  for (auto it = byId_.begin(); it != byId_.end();) {
    if (it->second.Token == token && !remoteIds.contains(it->second.RemoteDeviceId)) {
      RegistryEvent e{false, std::move(it->second)};
      // erase returns the next position; only a kept entry needs the ++it below.
      it = byId_.erase(it);
      emit(e);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::optional<DeviceEntry> Registry::ById(std::uint64_t deviceId) const {
  std::lock_guard lock(mu_);
  auto it = byId_.find(deviceId);
  if (it == byId_.end()) return std::nullopt;
  return it->second;
}

std::optional<DeviceEntry> Registry::BySerial(const std::string& serial) const {
  std::lock_guard lock(mu_);
  // At most one entry can match, since Attach refuses a serial held by another token and drops the
  // same token's older entries.
  for (const auto& [id, e] : byId_) {
    if (e.Serial == serial) return e;
  }
  return std::nullopt;
}

std::vector<DeviceEntry> Registry::List() const {
  std::lock_guard lock(mu_);
  std::vector<DeviceEntry> out;
  out.reserve(byId_.size());
  for (const auto& [id, e] : byId_) out.push_back(e);
  return out;
}

std::size_t Registry::Size() const {
  std::lock_guard lock(mu_);
  return byId_.size();
}

std::uint64_t Registry::Subscribe(Subscriber s, std::vector<DeviceEntry>& current) {
  std::lock_guard lock(mu_);
  // Whatever the caller had in current is discarded. These entries are not sent to s as events.
  current.clear();
  for (const auto& [id, e] : byId_) current.push_back(e);
  const std::uint64_t id = nextSubscriber_++;
  subscribers_.emplace(id, std::move(s));
  return id;
}

void Registry::Unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // An unknown id is ignored. As emit runs under the same lock, no call to this subscriber is
  // running or can start once this returns.
  subscribers_.erase(id);
}

std::size_t Registry::Subscribers() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

}  // namespace zel::ioskit
