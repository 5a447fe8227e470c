// The log line formatter with hostile messages and field values: tokens,
// addresses, serials and error texts that quote them come from outside.
//
// Input: a level byte, four bytes of time offset, the message up to a NUL,
// then fields: a name selector byte and a value up to the next NUL.
//
// Property: one call makes exactly one line: a single line feed, at the
// end; no carriage return or other control character and no format
// character (bidirectional overrides, zero-width characters); valid UTF-8
// whatever the bytes given.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zel::fuzz::Input in(data, size);
  const auto level = static_cast<Level>(in.Byte() % 8);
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

  const std::string line = NewDefaultFormatter()->Format(entry);

  FUZZ_CHECK(!line.empty() && line.back() == '\n', "no line feed at the end");
  const std::string_view text = std::string_view(line).substr(0, line.size() - 1);
  FUZZ_CHECK(zel::fuzz::FindControl(text) == std::string_view::npos,
             "control character in the line: " + zel::fuzz::Hex(line));
  FUZZ_CHECK(zel::fuzz::WellFormedUtf8(text), "not UTF-8: " + zel::fuzz::Hex(line));
  FUZZ_CHECK(zel::fuzz::FindFormatCharacter(text) == std::string_view::npos,
             "format character in the line: " + zel::fuzz::Hex(line));
  return 0;
}
