#include "client/token_source.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace zel::client {

namespace {

std::string trimBlanks(std::string s) {
  constexpr const char* kBlanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// How the bytes of a text stand for its characters, as its byte-order mark
// tells: Notepad may start UTF-8 with one, and PowerShell 5.1's `>` writes
// UTF-16 (little-endian) with one. Without a mark the bytes are the token's.
enum class TextForm { kBytes, kUtf16Le, kUtf16Be };

struct Mark {
  TextForm form;
  std::string taken;  // bytes read that turned out to be no mark: the line's start
};

// Reads the byte-order mark at the start of `in`, if any. Reads no byte
// beyond one that rules every mark out, so that a line typed on a terminal
// is not waited past.
Mark readMark(std::istream& in) {
  static constexpr struct {
    std::string_view bytes;
    TextForm form;
  } kMarks[] = {{"\xEF\xBB\xBF", TextForm::kBytes},
                {"\xFF\xFE", TextForm::kUtf16Le},
                {"\xFE\xFF", TextForm::kUtf16Be}};
  std::string taken;
  for (;;) {
    bool couldBe = false;
    for (const auto& m : kMarks) {
      if (taken == m.bytes) return {m.form, {}};
      couldBe = couldBe || m.bytes.substr(0, taken.size()) == taken;
    }
    if (!couldBe) break;
    const int c = in.get();
    if (c == std::istream::traits_type::eof()) break;
    taken += static_cast<char>(c);
  }
  return {TextForm::kBytes, std::move(taken)};
}

void appendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

Error tooLong(const std::string& where) {
  return Error(fmt::format("{}: the first line is longer than {} KiB: not a token", where,
                           kMaxTokenBytes / 1024));
}

// The first line of a text without a mark, without its line end; nothing
// when the text holds no byte at all. `taken`: the bytes that readMark took.
// Reads no further than one byte past the bound: /dev/zero has no line end.
Result<std::optional<std::string>> byteLine(std::istream& in, std::string taken,
                                            const std::string& where) {
  // std::find rather than find(): GCC 12 at -O2 takes the inlined memchr's
  // length for unbounded and fails the release build (-Wstringop-overread).
  if (const auto end = std::find(taken.begin(), taken.end(), '\n'); end != taken.end()) {
    return std::optional<std::string>(std::string(taken.begin(), end));
  }
  std::string line = std::move(taken);
  bool any = !line.empty();
  for (;;) {
    if (line.size() > kMaxTokenBytes) return tooLong(where);
    const int c = in.get();
    if (c == std::istream::traits_type::eof()) break;
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!any) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

// The first line of UTF-16 text in `in` (after its mark), as UTF-8 without
// its line end; nothing when the text holds no character at all. Text that
// is no UTF-16 is an error rather than bytes the farm would refuse as a
// wrong token.
Result<std::optional<std::string>> utf16Line(std::istream& in, bool bigEndian,
                                             const std::string& where) {
  const auto invalid = [&](const std::string& why) {
    return Error(fmt::format("{} is not valid UTF-16", where), Error(why));
  };
  std::string out;
  bool any = false;
  char16_t high = 0;  // a high surrogate waiting for its low half
  for (;;) {
    if (out.size() > kMaxTokenBytes) return tooLong(where);
    const int a = in.get();
    if (a == std::istream::traits_type::eof()) break;
    const int b = in.get();
    if (b == std::istream::traits_type::eof()) return invalid("its length is odd");
    const auto unit = static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    any = true;
    if (high != 0) {
      if (unit < 0xDC00 || unit > 0xDFFF) {
        return invalid(fmt::format("an unpaired surrogate 0x{:04X}", unsigned{high}));
      }
      appendUtf8(0x10000 + ((char32_t{high} - 0xD800) << 10) + (char32_t{unit} - 0xDC00), out);
      high = 0;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high = unit;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return invalid(fmt::format("an unpaired surrogate 0x{:04X}", unsigned{unit}));
    }
    if (unit == u'\n') break;
    appendUtf8(unit, out);
  }
  if (high != 0) return invalid(fmt::format("an unpaired surrogate 0x{:04X}", unsigned{high}));
  if (in.bad()) return Error(fmt::format("cannot read {}", where));
  if (!any) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

// The first line of `in`, trimmed; an error for no line or an empty one.
// size: the length of the whole text when known (a file's), so that UTF-16
// of odd length is refused even when its first line is whole.
Result<std::string> firstLine(std::istream& in, const std::string& where,
                              std::optional<std::uintmax_t> size = std::nullopt) {
  Mark mark = readMark(in);
  std::optional<std::string> line;
  if (mark.form == TextForm::kBytes) {
    Result<std::optional<std::string>> bytes = byteLine(in, std::move(mark.taken), where);
    if (!bytes.ok()) return bytes.error();
    line = std::move(*bytes);
  } else {
    if (size && *size % 2 != 0) {
      return Error(fmt::format("{} is not valid UTF-16", where), Error("its length is odd"));
    }
    Result<std::optional<std::string>> utf16 =
        utf16Line(in, mark.form == TextForm::kUtf16Be, where);
    if (!utf16.ok()) return utf16.error();
    line = std::move(*utf16);
  }
  if (!line) {
    if (in.bad()) return Error(fmt::format("cannot read {}", where));
    return Error(fmt::format("{} is empty: no token", where));
  }
  std::string token = trimBlanks(std::move(*line));
  if (token.empty()) return Error(fmt::format("{}: the first line is empty: no token", where));
  return token;
}

Result<std::string> fromFile(const std::string& path, std::ostream& warn) {
  const std::string where = fmt::format("token file {}", path);
  const std::filesystem::path p = std::filesystem::u8path(path);
  std::error_code ec;
  const auto status = std::filesystem::status(p, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return Error(fmt::format("{} does not exist", where));
  }
  if (ec) return Error(fmt::format("cannot read {}", where), Error(ec.message()));
  if (status.type() == std::filesystem::file_type::directory) {
    return Error(fmt::format("cannot read {}", where), Error("it is a directory"));
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    return Error(fmt::format("cannot read {}", where),
                 Error(std::make_error_code(std::errc::permission_denied).message()));
  }
  std::error_code sizeEc;
  const std::uintmax_t size = std::filesystem::file_size(p, sizeEc);
  Result<std::string> token =
      firstLine(in, where, sizeEc ? std::nullopt : std::optional<std::uintmax_t>(size));
  if (!token.ok()) return token;
  if (const std::string why = detail::OthersMayRead(path); !why.empty()) {
    warn << fmt::format(
                "warning: {} is readable by other users ({}); make it private (chmod 600)\n", where,
                why)
         << std::flush;
  }
  return token;
}

}  // namespace

Result<std::string> ResolveToken(const TokenSources& sources, std::istream& in,
                                 std::ostream& warn) {
  const auto bounded = [](const std::string& token, const char* where) -> Result<std::string> {
    if (token.size() <= kMaxTokenBytes) return token;
    return Error(
        fmt::format("{} is longer than {} KiB: not a token", where, kMaxTokenBytes / 1024));
  };
  if (!sources.flag.empty()) return bounded(sources.flag, "the --token value");
  if (!sources.env.empty()) return bounded(sources.env, kTokenEnv);
  // An empty token would reach the farm, and a farm that takes it links a
  // device nobody asked for.
  if (sources.file.empty()) return Error(kNoTokenMessage);
  if (sources.file == kTokenFileStdin) return firstLine(in, "standard input");
  return fromFile(sources.file, warn);
}

}  // namespace zel::client
