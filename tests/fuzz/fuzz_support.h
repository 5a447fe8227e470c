// Shared pieces of the libFuzzer targets: a check that stops the run with a
// readable reason (libFuzzer keeps the input that made it fail), and a
// reader that carves typed values out of the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zel::fuzz {

// A property of the code under test does not hold for this input. abort()
// rather than an exception: libFuzzer reports it as a crash and saves the
// input as crash-<sha1>.
[[noreturn]] inline void Fail(const char* file, int line, const char* what, std::string_view why) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %.*s\n", file, line, what,
               static_cast<int>(why.size()), why.data());
  std::abort();
}

#define FUZZ_CHECK(cond, why)                                       \
  do {                                                              \
    if (!(cond)) ::zel::fuzz::Fail(__FILE__, __LINE__, #cond, why); \
  } while (0)

// Reads the input front to back; past the end every read gives zero or "".
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

  bool empty() const { return left_ == 0; }
  std::size_t left() const { return left_; }

  std::uint8_t Byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }

  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return v;
  }

  // The bytes up to the next `sep` (dropped) or to the end.
  std::string Until(std::uint8_t sep) {
    std::size_t n = 0;
    while (n < left_ && p_[n] != sep) ++n;
    std::string out(reinterpret_cast<const char*>(p_), n);
    const std::size_t used = n < left_ ? n + 1 : n;
    p_ += used;
    left_ -= used;
    return out;
  }

  // Everything that is left.
  std::string Rest() {
    std::string out(reinterpret_cast<const char*>(p_), left_);
    p_ += left_;
    left_ = 0;
    return out;
  }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

// Well-formed UTF-8 after the Unicode standard's table of byte sequences
// (no overlong forms, no surrogates, nothing above U+10FFFF). Written apart
// from the code under test so that the two do not share a mistake.
inline bool WellFormedUtf8(std::string_view s) {
  std::size_t i = 0;
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (b <= 0x7F) {
      n = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = in(1, 0x80, 0xBF) ? 2 : 0;
    } else if (b == 0xE0) {
      n = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      n = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if (b == 0xED) {
      n = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if (b == 0xF0) {
      n = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    } else if (b >= 0xF1 && b <= 0xF3) {
      n = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    } else if (b == 0xF4) {
      n = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The first control character of s (C0, DEL, or a C1 control written as
// UTF-8), or npos. Any of them can break a line or drive a terminal.
inline std::size_t FindControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return i;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80)
      return i;
  }
  return std::string_view::npos;
}

// The first format character (general category Cf of Unicode 15.0) of s,
// valid UTF-8, or npos: bidirectional overrides and isolates reorder what a
// terminal shows, zero-width characters hide in it. Listed here apart from
// the generated table of the code under test.
inline std::size_t FindFormatCharacter(std::string_view s) {
  static constexpr char32_t kCf[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) return std::string_view::npos;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    for (const auto& r : kCf)
      if (c >= r[0] && c <= r[1]) return i;
    i += n;
  }
  return std::string_view::npos;
}

// Hex of a text for a failure message: the text itself may hold anything.
inline std::string Hex(std::string_view s, std::size_t max = 256) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < max; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  if (s.size() > max) out += "...";
  return out;
}

}  // namespace zel::fuzz
