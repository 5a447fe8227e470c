// What the trace ids in answers and log lines must look like.
#pragma once

#include <cstddef>
#include <string>

namespace zel::testing {

// An RFC 4122 version 4 UUID in lower-case canonical form.
inline bool IsUuidV4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : std::string("0123456789abcdef").find(s[i]) == std::string::npos)
      return false;
  }
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

}  // namespace zel::testing
