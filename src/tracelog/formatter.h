// TextFormatter: turns one log entry into one line of text ending in a line
// feed, in the one layout the trace log writes:
//   [<time>] <LEVEL><prefix> <message> name=value ...
// with the entry's local time in RFC 3339 with nanoseconds, the level name in
// upper case right-aligned in five columns, and the fields sorted by name.
// No colours, no other layout: the log's lines go to a file only.
//
// The message, the prefix and every field value are written with their
// control characters escaped (base/escape.h): tokens, addresses and error
// texts come from outside, and one call must always make exactly one line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracelog/log.h"

namespace zel::tracelog {

class Logger;

// Field name and value text, in the order they were added.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Entry {
  const Logger* logger = nullptr;  // the logger that wrote it; null outside a logger
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  Fields data;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // One line, ending in a line feed. Never fails; safe to call from several
  // threads at once.
  virtual std::string Format(const Entry& entry) = 0;
};

// Time layouts: strftime-like, with the tokens %Y %m %d %H %M %S, %f
// (a "." and the fraction of the second with trailing zeros dropped, nothing
// when the fraction is zero), %z ("Z" for a zero offset from UTC, else
// +hh:mm / -hh:mm) and %%. Any other character is copied.
inline constexpr const char* kRFC3339Nano = "%Y-%m-%dT%H:%M:%S%f%z";

// t in the local time zone, in layout.
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout);

// Lower-case level name ("warn" for 3, "unknown" above 6).
std::string_view LevelName(Level level);

class TextFormatter : public Formatter {
 public:
  std::string Format(const Entry& entry) override;
};

}  // namespace zel::tracelog
