// The usbmux wire format: a 16-byte little-endian header (length of the
// whole message, version, message type, tag), then for version 1 and type
// kPlist an XML property list, for version 0 a fixed binary body.
//
// Only the header is spelled out here by hand; bodies go through plist.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ioskit/plist.h"

namespace zel::ioskit {

inline constexpr std::size_t kUsbmuxHeaderLen = 16;
// A longer message is refused unread: nothing in the protocol comes near
// it, and the length comes from whoever connects.
inline constexpr std::uint32_t kUsbmuxMaxMessageLen = 1u << 20;

inline constexpr std::uint32_t kVersionBinary = 0;
inline constexpr std::uint32_t kVersionPlist = 1;

enum UsbmuxMessageType : std::uint32_t {
  kMsgResult = 1,
  kMsgConnect = 2,
  kMsgListen = 3,
  kMsgDeviceAdd = 4,
  kMsgDeviceRemove = 5,
  kMsgPlist = 8,
};

// The Number of a Result answer.
enum UsbmuxResult : std::int64_t {
  kResultOk = 0,
  kResultBadCommand = 1,
  kResultBadDevice = 2,
  kResultConnRefused = 3,
  kResultBadVersion = 6,
};

struct UsbmuxHeader {
  std::uint32_t length = 0;  // the whole message, header included
  std::uint32_t version = 0;
  std::uint32_t message = 0;
  std::uint32_t tag = 0;
};

// Reads the four fields of the first 16 bytes (little-endian).
UsbmuxHeader DecodeUsbmuxHeader(const std::array<std::uint8_t, kUsbmuxHeaderLen>& bytes);
std::array<std::uint8_t, kUsbmuxHeaderLen> EncodeUsbmuxHeader(const UsbmuxHeader& h);
// The header's bytes followed by body, as they go on the wire. The header is
// written as given: its length is the caller's to have set.
std::string EncodeUsbmuxMessage(const UsbmuxHeader& head, std::string_view body);

// Success when the length can frame a message we read: at least the header,
// at most kUsbmuxMaxMessageLen; else the error that says which.
Error CheckUsbmuxLength(std::uint32_t length);

// A whole version-1 property-list message carrying dict, with tag.
std::string UsbmuxPlistMessage(std::uint32_t tag, const Plist& dict);
// A whole version-0 result message (body: uint32 number, little-endian).
std::string UsbmuxBinaryResult(std::uint32_t tag, std::uint32_t number);

// {MessageType: "Result", Number: number}
Plist UsbmuxResultDict(std::int64_t number);

// The body of a property-list message: a dict, or why not (not a property
// list, or another kind of value).
Result<Plist> DecodeUsbmuxPlist(std::string_view body);

// A dict field of the kind the protocol gives it: the value, or an error
// naming the key and what was wanted ("missing" when absent).
Result<std::string> StringField(const Plist& dict, std::string_view key);
Result<std::int64_t> IntegerField(const Plist& dict, std::string_view key);

}  // namespace zel::ioskit
