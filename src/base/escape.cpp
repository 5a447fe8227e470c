/*
 * Walks the input one UTF-8 sequence at a time and copies it or writes an escape, depending on the
 * sequence length and the decoded code point.
 */
#include "base/escape.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace zel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

// \u and four hex digits in the BMP, \U and eight above it.
void appendCodePoint(std::string& out, char32_t c) {
  const int digits = c > 0xFFFF ? 8 : 4;
  out += digits == 8 ? "\\U" : "\\u";
  // Highest digit first: U+202E has four digits, so shifts 12, 8, 4 and 0 yield 2, 0, 2, e.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0x0F];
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
      // Skips just one byte, since the next may start a valid character.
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
    const char32_t c = Utf8Decode(s, i, n);
    // Single bytes were handled above, so the first test matches only U+0080 to U+009F.
    if (c <= 0x9F || NeedsEscape(c)) {
      appendCodePoint(out, c);  // a C1 control, a format or ignorable character, a separator
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace zel
