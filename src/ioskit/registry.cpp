#include "ioskit/registry.h"

namespace zel::ioskit {

bool Registry::Remove(const std::string& serial) {
  std::lock_guard lock(mu_);
  auto it = idBySerial_.find(serial);
  if (it == idBySerial_.end()) return false;
  byId_.erase(it->second);
  idBySerial_.erase(it);
  return true;
}

std::size_t Registry::Size() const {
  std::lock_guard lock(mu_);
  return byId_.size();
}

}  // namespace zel::ioskit
