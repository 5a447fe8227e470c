// The farm's platform numbers and their three text forms.
//
// PhoneType is open: any 32-bit number may arrive in a handshake reply and is
// kept as that number. 1 is iOS, 9 is HarmonyOS NEXT, every other value is
// treated as Android.
#pragma once

#include <cstdint>
#include <string>

namespace zel {

using PhoneType = std::int32_t;

inline constexpr PhoneType kPhoneAndroid = 0;
inline constexpr PhoneType kPhoneIOS = 1;
inline constexpr PhoneType kPhoneHarmonyOSNext = 9;

// "ANDROID", "IOS", ..., "HarmonyOSNext"; a number outside the table as its
// decimal digits. Used in the /connect answer and in "%v" of log values.
std::string PhoneTypeName(PhoneType t);

// "iOS" for 1, "HarmonyOSNext" for 9, "Android" for everything else. Used in
// the device list.
std::string PhoneTypeDisplayName(PhoneType t);

}  // namespace zel
