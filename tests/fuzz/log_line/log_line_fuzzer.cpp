// The log line formatter with hostile messages and field values: tokens,
// addresses, serials and error texts that quote them come from outside.
//
// Input: a settings byte, a level byte, a padding byte, four bytes of time
// offset, the message up to a NUL, then fields: a name selector byte and a
// value up to the next NUL.
//
// Property: one call makes exactly one line: a single line feed, at the
// end; no carriage return or other control character (the formatter's own
// colour sequences aside) and no format character (bidirectional overrides,
// zero-width characters); valid UTF-8 whatever the bytes given.
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tracelog/formatter.h"
#include "tracelog/logger.h"

namespace {

using namespace zel::tracelog;

// The names the code gives its fields, and a few that sort around them.
constexpr const char* kNames[] = {"trace_id", "prefix", "func", "file", "msg",
                                  "level",    "time",   "a",    "zz",   "error"};

// Drops the formatter's own colour sequences: ESC '[' digits and ';' then 'm'.
std::string withoutColours(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() &&
             (std::isdigit(static_cast<unsigned char>(line[j])) || line[j] == ';'))
        ++j;
      if (j < line.size() && line[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zel::fuzz::Input in(data, size);
  const std::uint8_t settings = in.Byte();
  const auto level = static_cast<Level>(in.Byte() % 8);
  const int padding = in.Byte() % 64;
  // Within about ±68 years of 2024: entry times come from the clock.
  const auto offset = std::chrono::seconds(static_cast<std::int32_t>(in.U32()));

  Entry entry;
  entry.level = level;
  entry.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'714'990'272)) + offset;
  entry.message = in.Until(0);
  while (!in.empty()) {
    const char* name = kNames[in.Byte() % std::size(kNames)];
    entry.data.emplace_back(name, in.Until(0));
  }

  // The trace log's own formatter, or one with the other settings.
  auto f = NewDefaultFormatter();
  if (settings & 0x80) {
    f->ForceFormatting = settings & 0x01;
    f->DisableTimestamp = settings & 0x02;
    f->FullTimestamp = settings & 0x04;
    f->DisableSorting = settings & 0x08;
    f->QuoteEmptyFields = settings & 0x10;
    f->ForceColors = settings & 0x20;
    f->DisableUppercase = settings & 0x40;
    f->TimestampFormat = (settings & 0x03) == 0x03 ? kRFC3339 : "";
    f->SpacePadding = padding;
  }
  const std::string line = f->Format(entry);

  FUZZ_CHECK(!line.empty() && line.back() == '\n', "no line feed at the end");
  const std::string text = withoutColours(std::string_view(line).substr(0, line.size() - 1));
  FUZZ_CHECK(zel::fuzz::FindControl(text) == std::string_view::npos,
             "control character in the line: " + zel::fuzz::Hex(line));
  FUZZ_CHECK(zel::fuzz::WellFormedUtf8(text), "not UTF-8: " + zel::fuzz::Hex(line));
  FUZZ_CHECK(zel::fuzz::FindFormatCharacter(text) == std::string_view::npos,
             "format character in the line: " + zel::fuzz::Hex(line));
  return 0;
}
