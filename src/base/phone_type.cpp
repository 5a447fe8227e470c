#include "base/phone_type.h"

#include <array>

namespace zel {

std::string PhoneTypeName(PhoneType t) {
  static constexpr std::array<const char*, 10> kNames = {
      "ANDROID", "IOS",   "CustomizedAndroid", "HarmonyOS", "EmulatorAndroid", "Windows", "MacOS",
      "Linux",   "Board", "HarmonyOSNext"};
  if (t >= 0 && static_cast<std::size_t>(t) < kNames.size()) return kNames[t];
  return std::to_string(t);
}

std::string PhoneTypeDisplayName(PhoneType t) {
  if (t == kPhoneIOS) return "iOS";
  if (t == kPhoneHarmonyOSNext) return "HarmonyOSNext";
  return "Android";
}

}  // namespace zel
