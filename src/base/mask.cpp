#include "base/mask.h"

namespace zel {

std::string MaskToken(std::string_view token) {
  if (token.empty()) return {};
  // The mask has a fixed length so that it does not tell the token's length.
  static constexpr std::string_view kMask = "****";
  std::size_t shown = 0;
  if (token.size() > 15) {
    shown = 4;
  } else if (token.size() > 8) {
    shown = 2;
  }
  std::string out(kMask);
  out.append(token.substr(token.size() - shown));
  return out;
}

std::string MaskTokenIn(std::string text, const std::string& token) {
  if (token.empty()) return text;
  const std::string masked = MaskToken(token);
  for (std::size_t pos = text.find(token); pos != std::string::npos;
       pos = text.find(token, pos + masked.size())) {
    text.replace(pos, token.size(), masked);
  }
  return text;
}

}  // namespace zel
