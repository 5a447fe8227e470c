// The farm's platforms: one table with each platform's number, its two names
// and the device tool that a link of it is handed to. Everything that tells
// platforms apart (the router, the connect and disconnect commands, the
// device list) reads this table.
//
// PhoneType is open: any 32-bit number may arrive in a handshake reply and is
// kept as that number. A number outside the table is treated as Android.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

using PhoneType = std::int32_t;

inline constexpr PhoneType kPhoneAndroid = 0;
inline constexpr PhoneType kPhoneIOS = 1;
inline constexpr PhoneType kPhoneHarmonyOSNext = 9;

// The local tool that learns about a linked device's endpoint.
enum class DeviceTool {
  kNone,  // iOS: tools find the usbmux endpoint by themselves
  kAdb,   // the Android Debug Bridge
  kHdc,   // the HarmonyOS device connector
};

struct PlatformInfo {
  PhoneType number;
  std::string_view enumName;     // "ANDROID", "IOS", ...; empty outside the table
  std::string_view displayName;  // "Android", "iOS" or "HarmonyOSNext"
  DeviceTool tool;               // run on connect, and again on disconnect
};

// The row of t; a number outside the table gets Android's display name and
// tool, and no enumeration name.
PlatformInfo PlatformOf(PhoneType t);

// The platform named by an enumeration name as the /connect answer carries
// it ("IOS", "HarmonyOSNext", or decimal digits for a number outside the
// table). Any other text is Android's.
PhoneType PhoneTypeFromName(std::string_view name);

// "ANDROID", "IOS", ..., "HarmonyOSNext"; a number outside the table as its
// decimal digits. Used in the /connect answer and in "%v" of log values.
std::string PhoneTypeName(PhoneType t);

// "iOS" for 1, "HarmonyOSNext" for 9, "Android" for everything else. Used in
// the device list.
std::string PhoneTypeDisplayName(PhoneType t);

// A device tool's command line: the program (found on the search path) and
// its arguments.
struct ToolCommand {
  std::string program;
  std::vector<std::string> args;
  // "adb connect 127.0.0.1:5001": the command as a user would type it.
  std::string Line() const {
    std::string line = program;
    for (const std::string& a : args) line += " " + a;
    return line;
  }
};

// What connect runs for a device of tool at localSerial ("adb connect
// <serial>", "hdc tconn <serial>"); nothing for DeviceTool::kNone.
std::optional<ToolCommand> ConnectCommand(DeviceTool tool, const std::string& localSerial);

// What disconnect runs to undo ConnectCommand ("adb disconnect <serial>",
// "hdc tconn <serial> -remove"); nothing for DeviceTool::kNone.
std::optional<ToolCommand> DisconnectCommand(DeviceTool tool, const std::string& localSerial);

}  // namespace zel
