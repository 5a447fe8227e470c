/*
 * Answers platform questions from one constant table. PlatformOf is the lookup by number on which
 * both name functions rest, PhoneTypeFromName searches the same rows by name, and the two command
 * functions depend only on the tool a row gives.
 */
#include "base/phone_type.h"

#include <array>
#include <charconv>

namespace zel {

namespace {

// Indexed by number. Every platform but iOS and HarmonyOS NEXT is treated as
// Android: shown as "Android", linked and unlinked with adb.
constexpr std::array<PlatformInfo, 10> kPlatforms = {{
    {0, "ANDROID", "Android", DeviceTool::kAdb},
    {1, "IOS", "iOS", DeviceTool::kNone},
    {2, "CustomizedAndroid", "Android", DeviceTool::kAdb},
    {3, "HarmonyOS", "Android", DeviceTool::kAdb},
    {4, "EmulatorAndroid", "Android", DeviceTool::kAdb},
    {5, "Windows", "Android", DeviceTool::kAdb},
    {6, "MacOS", "Android", DeviceTool::kAdb},
    {7, "Linux", "Android", DeviceTool::kAdb},
    {8, "Board", "Android", DeviceTool::kAdb},
    {9, "HarmonyOSNext", "HarmonyOSNext", DeviceTool::kHdc},
}};

}  // namespace

PlatformInfo PlatformOf(PhoneType t) {
  // The number is also the index, so rows must stay in number order without gaps.
  if (t >= 0 && static_cast<std::size_t>(t) < kPlatforms.size()) return kPlatforms[t];
  // Keeps t and leaves enumName empty, which tells PhoneTypeName to print digits: 42 becomes "42"
  // but displays as "Android".
  return PlatformInfo{t, "", "Android", DeviceTool::kAdb};
}

PhoneType PhoneTypeFromName(std::string_view name) {
  for (const auto& p : kPlatforms) {
    if (p.enumName == name) return p.number;
  }
  PhoneType n = 0;
  const char* end = name.data() + name.size();
  // The digits must fill the whole text: "42" gives 42, while "42x" stops before the end and a
  // number beyond 32 bits sets ec, so both end as Android.
  if (auto [at, ec] = std::from_chars(name.data(), end, n);
      !name.empty() && ec == std::errc() && at == end) {
    return n;
  }
  return kPhoneAndroid;
}

std::string PhoneTypeName(PhoneType t) {
  const PlatformInfo p = PlatformOf(t);
  return p.enumName.empty() ? std::to_string(t) : std::string(p.enumName);
}

std::string PhoneTypeDisplayName(PhoneType t) {
  return std::string(PlatformOf(t).displayName);
}

std::optional<ToolCommand> ConnectCommand(DeviceTool tool, const std::string& localSerial) {
  switch (tool) {
    case DeviceTool::kAdb:
      return ToolCommand{"adb", {"connect", localSerial}};
    case DeviceTool::kHdc:
      return ToolCommand{"hdc", {"tconn", localSerial}};
    case DeviceTool::kNone:
      break;
  }
  return std::nullopt;
}

std::optional<ToolCommand> DisconnectCommand(DeviceTool tool, const std::string& localSerial) {
  switch (tool) {
    case DeviceTool::kAdb:
      return ToolCommand{"adb", {"disconnect", localSerial}};
    case DeviceTool::kHdc:
      // hdc undoes a link with the same tconn subcommand, plus -remove after the serial.
      return ToolCommand{"hdc", {"tconn", localSerial, "-remove"}};
    case DeviceTool::kNone:
      break;
  }
  return std::nullopt;
}

}  // namespace zel
