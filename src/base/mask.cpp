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

}  // namespace zel
