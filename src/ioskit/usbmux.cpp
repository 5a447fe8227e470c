/*
 * Translates between usbmux wire messages and C++ values. Outgoing messages are built body first,
 * because the header's length counts the body, and then joined by EncodeUsbmuxMessage. Incoming
 * headers are decoded without any check, so the length has to pass CheckUsbmuxLength before it is
 * used to size a body; DecodeUsbmuxPlist and the field readers then yield typed values or an
 * error.
 */
#include "ioskit/usbmux.h"

#include <fmt/format.h>

namespace zel::ioskit {

namespace {

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters: 10 00
// 00 00 in hex gives 16. Widening before the shift keeps the top byte out of a signed int's sign
// bit.
std::uint32_t get32le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void put32le(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

UsbmuxHeader DecodeUsbmuxHeader(const std::array<std::uint8_t, kUsbmuxHeaderLen>& b) {
  // The values fill the struct in the order its fields are declared, so reordering UsbmuxHeader
  // would change what is read.
  return UsbmuxHeader{get32le(b.data()), get32le(b.data() + 4), get32le(b.data() + 8),
                      get32le(b.data() + 12)};
}

std::array<std::uint8_t, kUsbmuxHeaderLen> EncodeUsbmuxHeader(const UsbmuxHeader& h) {
  std::array<std::uint8_t, kUsbmuxHeaderLen> b{};
  put32le(b.data(), h.length);
  put32le(b.data() + 4, h.version);
  put32le(b.data() + 8, h.message);
  put32le(b.data() + 12, h.tag);
  return b;
}

std::string EncodeUsbmuxMessage(const UsbmuxHeader& head, std::string_view body) {
  const auto h = EncodeUsbmuxHeader(head);
  std::string out;
  out.reserve(h.size() + body.size());
  // The size is passed because the header holds zero bytes, at which a C string would end.
  out.append(reinterpret_cast<const char*>(h.data()), h.size());
  out += body;
  return out;
}

// Both bounds are inclusive: 16 means an empty body, and from there on length minus the header
// cannot wrap below zero.
Error CheckUsbmuxLength(std::uint32_t length) {
  if (length < kUsbmuxHeaderLen) {
    return Error(fmt::format("usbmux message length {} is shorter than its header", length));
  }
  if (length > kUsbmuxMaxMessageLen) {
    return Error(fmt::format("usbmux message length {} is over the limit of {} bytes", length,
                             kUsbmuxMaxMessageLen));
  }
  return {};
}

std::string UsbmuxPlistMessage(std::uint32_t tag, const Plist& dict) {
  const std::string body = WritePlist(dict);
  return EncodeUsbmuxMessage(
      UsbmuxHeader{static_cast<std::uint32_t>(kUsbmuxHeaderLen + body.size()), kVersionPlist,
                   kMsgPlist, tag},
      body);
}

std::string UsbmuxBinaryResult(std::uint32_t tag, std::uint32_t number) {
  std::array<std::uint8_t, 4> body{};
  put32le(body.data(), number);
  return EncodeUsbmuxMessage(
      UsbmuxHeader{kUsbmuxHeaderLen + 4, kVersionBinary, kMsgResult, tag},
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

Plist UsbmuxResultDict(std::int64_t number) {
  return Plist::Dict()
      .set("MessageType", Plist::String("Result"))
      .set("Number", Plist::Integer(number));
}

Result<Plist> DecodeUsbmuxPlist(std::string_view body) {
  auto parsed = ParsePlist(body);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->isDict()) return Error("usbmux property list is not a dict");
  return parsed;
}

Result<std::string> StringField(const Plist& dict, std::string_view key) {
  // find also gives null when dict is no dict, so that case is reported as missing too.
  const Plist* v = dict.find(key);
  if (!v) return Error(fmt::format("field {}: missing", key));
  if (v->kind != Plist::Kind::kString) return Error(fmt::format("field {}: want a string", key));
  return v->text;
}

Result<std::int64_t> IntegerField(const Plist& dict, std::string_view key) {
  const Plist* v = dict.find(key);
  if (!v) return Error(fmt::format("field {}: missing", key));
  // Kinds are not converted: a number sent as a string is refused.
  if (v->kind != Plist::Kind::kInteger) return Error(fmt::format("field {}: want an integer", key));
  return v->integer;
}

}  // namespace zel::ioskit
