// Plist: an XML property list value, as the usbmux protocol carries them
// (dict, array, string, integer, real, true/false, data, date).
//
// A dict keeps its keys in the order they were read or set, so that what we
// pass on reads as it came. Data holds the raw bytes (base64 only on the
// wire); a date holds its text unchanged. Integers are signed 64-bit.
//
// ParsePlist refuses nesting deeper than kMaxPlistDepth: the converter is
// recursive and the bytes come from any local client or farm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zel::ioskit {

// Arrays and dicts inside each other, the outermost counting 1. usbmux
// messages nest three deep (DeviceList > entry > Properties).
inline constexpr int kMaxPlistDepth = 16;

struct Plist {
  enum class Kind { kString, kInteger, kReal, kBool, kData, kDate, kArray, kDict };

  // Declared so that Plist is no aggregate: g++ 12 destroys an aggregate
  // temporary twice in a full expression that holds a co_await, and plists
  // are built in such expressions.
  Plist() = default;

  Kind kind = Kind::kString;
  std::string text;  // string; data (raw bytes); date (as written)
  std::int64_t integer = 0;
  double real = 0;
  bool boolean = false;
  std::vector<Plist> items;       // array items; dict values
  std::vector<std::string> keys;  // dict keys, one per item

  static Plist String(std::string s);
  static Plist Integer(std::int64_t v);
  static Plist Real(double v);
  static Plist Bool(bool v);
  static Plist Data(std::string bytes);
  static Plist Date(std::string text);
  static Plist Array(std::vector<Plist> items = {});
  static Plist Dict();

  bool isDict() const { return kind == Kind::kDict; }
  // A dict's value under key, or null (also when this is not a dict).
  const Plist* find(std::string_view key) const;
  Plist* find(std::string_view key);
  // Sets a dict's key, in place when present, else at the end. Returns
  // *this so that literals chain.
  Plist& set(std::string key, Plist value);
  bool erase(std::string_view key);

  // Same kind and same content; a dict's key order counts, reals compare
  // by bit pattern (so that NaN equals itself).
  bool operator==(const Plist& other) const;
};

// The property list in xml (one <plist> element holding one value), or
// why it is not one: not XML, an unknown element, a dict key without a
// value, an integer out of range, bad base64, nesting beyond the bound.
Result<Plist> ParsePlist(std::string_view xml);

// The XML document of v, with the usual declaration and doctype.
std::string WritePlist(const Plist& v);

// Base64 (RFC 4648, with padding) of bytes, and back; Decode skips
// whitespace, as property lists wrap their data lines.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace zel::ioskit
