#include "base/escape.h"

#include "base/utf8.h"

namespace zel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      appendHexByte(out, b);
      ++i;
      continue;
    }
    if (n == 1) {
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b < 0x20 || b == 0x7F) {
        appendHexByte(out, b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F.
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (n == 2 && b == 0xC2 && b1 <= 0x9F) {
      out += "\\u00";
      out += kHex[b1 >> 4];
      out += kHex[b1 & 0x0F];
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace zel
