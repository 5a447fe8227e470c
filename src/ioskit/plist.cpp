/*
 * Reads XML property lists into Plist trees, writes them back, and holds the base64 codec that
 * data elements need. On the way in, ParsePlist lets pugixml build a document and picks the one
 * value under the root; fromNode and fromContainer then call each other down the tree, and the
 * first error ends the whole read. On the way out, WritePlist and the recursive writeValue append
 * to a single string. A dict is two parallel vectors, keys and items, matched by index, so code
 * that changes one must change the other in the same way.
 */
#include "ioskit/plist.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <pugixml.hpp>
#include <utility>

namespace zel::ioskit {

// The factories set the kind and the field that goes with it; the fields of other kinds keep their
// defaults, and operator== never looks at them.
Plist Plist::String(std::string s) {
  Plist p;
  p.kind = Kind::kString;
  p.text = std::move(s);
  return p;
}
Plist Plist::Integer(std::int64_t v) {
  Plist p;
  p.kind = Kind::kInteger;
  p.integer = v;
  return p;
}
Plist Plist::Real(double v) {
  Plist p;
  p.kind = Kind::kReal;
  p.real = v;
  return p;
}
Plist Plist::Bool(bool v) {
  Plist p;
  p.kind = Kind::kBool;
  p.boolean = v;
  return p;
}
Plist Plist::Data(std::string bytes) {
  Plist p;
  p.kind = Kind::kData;
  p.text = std::move(bytes);
  return p;
}
// The text is not parsed or checked as a date, here or in fromNode.
Plist Plist::Date(std::string text) {
  Plist p;
  p.kind = Kind::kDate;
  p.text = std::move(text);
  return p;
}
Plist Plist::Array(std::vector<Plist> items) {
  Plist p;
  p.kind = Kind::kArray;
  p.items = std::move(items);
  return p;
}
Plist Plist::Dict() {
  Plist p;
  p.kind = Kind::kDict;
  return p;
}

const Plist* Plist::find(std::string_view key) const {
  if (kind != Kind::kDict) return nullptr;
  // A linear search; the index of the key is also the index of its value.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

Plist* Plist::find(std::string_view key) {
  // Casting const away is legal because this overload is chosen only for a non-const Plist. The
  // pointer leads into items, so a later set of a new key or an erase can leave it dangling.
  return const_cast<Plist*>(std::as_const(*this).find(key));
}

Plist& Plist::set(std::string key, Plist value) {
  // The dict must be one already: set does not check the kind, and find answers null for any
  // other.
  if (Plist* at = find(key)) {
    *at = std::move(value);
    return *this;
  }
  keys.push_back(std::move(key));
  items.push_back(std::move(value));
  return *this;
}

bool Plist::erase(std::string_view key) {
  if (kind != Kind::kDict) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      // Both vectors lose the same index, or every later key would be paired with its neighbour's
      // value. The order of the rest is kept.
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

bool Plist::operator==(const Plist& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::kString:
    case Kind::kData:
    case Kind::kDate:
      return text == o.text;
    case Kind::kInteger:
      return integer == o.integer;
    case Kind::kReal:
      // By bit pattern 0.0 and -0.0 differ, though == would call them equal.
      return std::memcmp(&real, &o.real, sizeof real) == 0;
    case Kind::kBool:
      return boolean == o.boolean;
    case Kind::kArray:
      return items == o.items;
    case Kind::kDict:
      return keys == o.keys && items == o.items;
  }
  return false;
}

// --- base64 ---

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a base64 symbol, or -1. '=' also gives -1, so the decoder has to deal with
// padding before it calls this.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four symbols for every three bytes begun: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E, which
    // gives 19, 22, 5, 46 and so "TWFu". The step through unsigned char keeps bytes from 0x80 up
    // from turning negative where char is signed.
    const auto v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                   (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                   std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes left are placed at the top of the 24 bits with zeros below, and '=' fills the
  // group: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  // acc is never cleared: old bits move up and fall off the top, and bits counts the low ones not
  // yet written out. For "TWE=", T and W give 12 bits, of which 8 go out as 'M' and 4 stay; E
  // makes 10, 8 go out as 'a', and the last 2 are dropped.
  std::uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  std::size_t symbols = 0;
  for (char c : text) {
    if (isSpace(c)) continue;
    if (c == '=') {
      ++pad;
      ++symbols;
      continue;
    }
    const int v = b64Value(c);
    // Once a '=' was seen only more '=' or whitespace may follow, so two encoded texts run
    // together are refused if the first was padded.
    if (v < 0 || pad > 0) return Error("bad base64 data");
    ++symbols;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Padding counts as symbols, so "TQ" without its "==" is refused, and so is "T===" for its third
  // '='. Empty or blank text has no symbols and decodes to no bytes.
  if (symbols % 4 != 0 || pad > 2) return Error("bad base64 data");
  return out;
}

// --- XML ---

namespace {

// The text of an element that holds text only (pcdata and cdata children).
Result<std::string> elementText(const pugi::xml_node& node) {
  // Text may come in several nodes, as when a CDATA section or a comment splits it; the pieces are
  // joined with nothing between, so a<!--x-->b reads as "ab".
  std::string out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() != pugi::node_comment && child.type() != pugi::node_pi) {
      return Error(fmt::format("<{}> holds an element", node.name()));
    }
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

Result<Plist> fromNode(const pugi::xml_node& node, int depth);

Result<Plist> fromContainer(const pugi::xml_node& node, bool dict, int depth) {
  // depth is this container's own level, the outermost being 1, so level 16 passes and 17 is
  // refused before its children are visited. This bounds the recursion.
  if (depth > kMaxPlistDepth) {
    return Error(fmt::format("property list nested deeper than {}", kMaxPlistDepth));
  }
  Plist out = dict ? Plist::Dict() : Plist::Array();
  // Empty while a dict waits for a <key>, set while it waits for that key's value. An array never
  // sets it.
  std::optional<std::string> key;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata) {
      // Blank text must pass: the parse flags keep it as a node when it is a container's only
      // content, as in a dict written over two lines with nothing inside.
      if (!trimmed(child.value()).empty()) return Error("text between property list values");
      continue;
    }
    if (child.type() != pugi::node_element) continue;
    if (dict && !key) {
      if (std::strcmp(child.name(), "key") != 0) {
        return Error(fmt::format("<{}> in a dict where a <key> belongs", child.name()));
      }
      auto text = elementText(child);
      if (!text.ok()) return text.error();
      key = std::move(text).value();
      continue;
    }
    auto value = fromNode(child, depth);
    if (!value.ok()) return value.error();
    if (dict) {
      // A repeated key takes the last value but keeps its first place: a=1, b=2, a=3 reads as a=3,
      // b=2.
      out.set(std::move(*key), std::move(value).value());
      // Moving the string out leaves the optional set; without the reset the next <key> would be
      // read as a value.
      key.reset();
    } else {
      out.items.push_back(std::move(value).value());
    }
  }
  if (key) return Error(fmt::format("dict key '{}' has no value", *key));
  return out;
}

// depth counts the containers already open around node. Only dict and array pass on depth + 1, so
// a plain value at the deepest allowed level is still read.
Result<Plist> fromNode(const pugi::xml_node& node, int depth) {
  const std::string_view name = node.name();
  if (name == "dict") return fromContainer(node, true, depth + 1);
  if (name == "array") return fromContainer(node, false, depth + 1);
  if (name == "true" || name == "false") {
    if (node.first_child().type() == pugi::node_element) return Error("<true/> holds an element");
    return Plist::Bool(name == "true");
  }
  auto text = elementText(node);
  if (!text.ok()) return text.error();
  if (name == "string") return Plist::String(std::move(text).value());
  if (name == "date") return Plist::Date(std::move(text).value());
  if (name == "data") {
    auto bytes = Base64Decode(*text);
    if (!bytes.ok()) return bytes.error();
    return Plist::Data(std::move(bytes).value());
  }
  if (name == "integer") {
    std::string_view t = trimmed(*text);
    // from_chars takes a leading minus but no plus, so "+5" has its sign removed first.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::int64_t v = 0;
    auto [at, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character it cannot use, so the end must be checked too: "12a"
    // would otherwise read as 12. A number past 64 bits signed, such as 9223372036854775808, fails
    // through ec.
    if (t.empty() || ec != std::errc() || at != t.data() + t.size()) {
      return Error(fmt::format("bad integer '{}'", t));
    }
    return Plist::Integer(v);
  }
  if (name == "real") {
    const std::string_view t = trimmed(*text);
    double v = 0;
    // Unlike strtod, from_chars ignores the locale, so the decimal sign is a point everywhere. It
    // also takes inf and nan, which to_chars writes for such values.
    auto [at, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || at != t.data() + t.size()) {
      return Error(fmt::format("bad real '{}'", t));
    }
    return Plist::Real(v);
  }
  return Error(fmt::format("unknown property list element <{}>", name));
}

// One pass over the bytes, so an '&' that is added is not escaped again: the text "&lt;" becomes
// "&amp;lt;" and reads back unchanged. Quotes are left alone, as the result goes between tags and
// not into an attribute.
void escapeInto(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':  // a reader folds a bare CR into a line feed
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
}

// name goes out unescaped and must be a plain tag name. No whitespace is put between the tags and
// the text, since a reader would take it as part of a string.
void element(std::string& out, int indent, std::string_view name, std::string_view text) {
  out.append(static_cast<std::size_t>(indent), '\t');
  fmt::format_to(std::back_inserter(out), "<{}>", name);
  escapeInto(out, text);
  fmt::format_to(std::back_inserter(out), "</{}>\n", name);
}

// Written by hand rather than through a document: the layout is the one
// every property list reader expects (<true/>, <string></string>, tabs).
void writeValue(std::string& out, const Plist& v, int indent) {
  switch (v.kind) {
    case Plist::Kind::kString:
      return element(out, indent, "string", v.text);
    case Plist::Kind::kDate:
      return element(out, indent, "date", v.text);
    case Plist::Kind::kData:
      return element(out, indent, "data", Base64Encode(v.text));
    case Plist::Kind::kInteger:
      return element(out, indent, "integer", std::to_string(v.integer));
    case Plist::Kind::kReal: {
      std::array<char, 64> buf{};
      // Gives the shortest digits that read back to the same double, 0.1 as "0.1", so a real
      // survives writing and reading; 64 characters are ample for that form.
      auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v.real);
      return element(out, indent, "real",
                     ec == std::errc() ? std::string_view(buf.data(), end - buf.data()) : "0");
    }
    case Plist::Kind::kBool:
      out.append(static_cast<std::size_t>(indent), '\t');
      out += v.boolean ? "<true/>\n" : "<false/>\n";
      return;
    case Plist::Kind::kArray:
    case Plist::Kind::kDict: {
      const bool dict = v.kind == Plist::Kind::kDict;
      out.append(static_cast<std::size_t>(indent), '\t');
      if (v.items.empty()) {
        out += dict ? "<dict/>\n" : "<array/>\n";
        return;
      }
      out += dict ? "<dict>\n" : "<array>\n";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        // Relies on keys being as long as items.
        if (dict) element(out, indent + 1, "key", v.keys[i]);
        writeValue(out, v.items[i], indent + 1);
      }
      out.append(static_cast<std::size_t>(indent), '\t');
      out += dict ? "</dict>\n" : "</array>\n";
      return;
    }
  }
}

}  // namespace

Result<Plist> ParsePlist(std::string_view xml) {
  pugi::xml_document doc;
  // Whitespace-only text is kept where it is an element's only content, so
  // that a string of blanks stays one.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                      pugi::encoding_utf8);
  if (!parsed) {
    return Error(fmt::format("property list is not XML: {} at offset {}", parsed.description(),
                             parsed.offset));
  }
  // With no root element this is a null node whose name is "", so the comparison below refuses it
  // without a check of its own.
  const pugi::xml_node root = doc.document_element();
  if (std::strcmp(root.name(), "plist") != 0) return Error("no <plist> element");
  pugi::xml_node value;
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    if (value) return Error("<plist> holds more than one value");
    value = child;
  }
  if (!value) return Error("<plist> holds no value");
  // Depth 0, as no container is open yet. The tree holds copies of the text, so it outlives doc.
  return fromNode(value, 0);
}

// Strings go out byte for byte apart from the escapes, so they must already be UTF-8, as the
// declaration says.
std::string WritePlist(const Plist& v) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  writeValue(out, v, 0);
  out += "</plist>\n";
  return out;
}

}  // namespace zel::ioskit
