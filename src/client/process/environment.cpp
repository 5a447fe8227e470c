#include "client/process/process.h"

#include "client/token_source.h"

namespace zel::client::process {

std::vector<std::string> WithoutToken(std::vector<std::string> env) {
  const std::string token = std::string(kTokenEnv) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.compare(0, token.size(), token) == 0; });
  return env;
}

std::vector<std::string> DaemonEnvironment(const std::vector<std::string>& inherited) {
  const std::string prefix = std::string(kDaemonEnv) + "=";
  // Only StartDetached hands out a start signal, and only its own.
  const std::string ready = std::string(kReadyEnv) + "=";
  std::vector<std::string> out;
  out.reserve(inherited.size() + 1);
  for (const std::string& entry : WithoutToken(inherited)) {
    // Both entries would reach the child, and which one it reads is up to
    // its C library: drop the inherited one.
    if (entry.compare(0, prefix.size(), prefix) == 0) continue;
    if (entry.compare(0, ready.size(), ready) == 0) continue;
    out.push_back(entry);
  }
  out.push_back(prefix + kDaemonValue);
  return out;
}

}  // namespace zel::client::process
