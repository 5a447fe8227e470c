// TextFormatter: turns one log entry into one line of text ending in a line
// feed. The trace log uses the bracketed layout
//   [<time>] <LEVEL><prefix> <message> name=value ...
// The other forms (colours, the plain key=value layout, a relative
// timestamp) are selected by settings the trace log leaves off; they are
// kept small.
//
// The message, the prefix and every field value are written with their
// control characters escaped (base/escape.h): tokens, addresses and error
// texts come from outside, and one call must always make exactly one line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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
  const Logger* logger = nullptr;  // may be null outside a logger
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  Fields data;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // One line, ending in a line feed. Never fails; safe to call from several
  // threads at once once the settings are no longer changed.
  virtual std::string Format(const Entry& entry) = 0;
};

// Timestamp layouts: strftime-like, with the tokens %Y %m %d %H %M %S, %f
// (a "." and the fraction of the second with trailing zeros dropped, nothing
// when the fraction is zero), %z ("Z" for a zero offset from UTC, else
// +hh:mm / -hh:mm) and %%. Any other character is copied.
inline constexpr const char* kRFC3339 = "%Y-%m-%dT%H:%M:%S%z";
inline constexpr const char* kRFC3339Nano = "%Y-%m-%dT%H:%M:%S%f%z";

// t in the local time zone, in layout.
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout);

// Lower-case level name ("warn" for 3, "unknown" above 6).
std::string_view LevelName(Level level);

using ColorFunc = std::function<std::string(std::string_view)>;

// Style names: "<colour>[+<attributes>]", colour one of black, red, green,
// yellow, blue, magenta, cyan, white; attributes h (bright), b (bold),
// u (underline). An empty style takes the built-in one of its slot.
struct ColorScheme {
  std::string InfoLevelStyle;
  std::string WarnLevelStyle;
  std::string ErrorLevelStyle;
  std::string FatalLevelStyle;
  std::string PanicLevelStyle;
  std::string DebugLevelStyle;
  std::string PrefixStyle;
  std::string TimestampStyle;
};

struct CompiledColorScheme {
  ColorFunc InfoLevelColor;
  ColorFunc WarnLevelColor;
  ColorFunc ErrorLevelColor;
  ColorFunc FatalLevelColor;
  ColorFunc PanicLevelColor;
  ColorFunc DebugLevelColor;
  ColorFunc PrefixColor;
  ColorFunc TimestampColor;
};

const ColorScheme& DefaultColorScheme();
const CompiledColorScheme& DefaultCompiledColorScheme();
const CompiledColorScheme& NoColorsColorScheme();
CompiledColorScheme compileColorScheme(const ColorScheme& scheme);

class TextFormatter : public Formatter {
 public:
  bool ForceColors = false;
  bool DisableColors = false;
  bool ForceFormatting = false;  // always the bracketed layout
  bool DisableTimestamp = false;
  bool DisableUppercase = false;
  bool FullTimestamp = false;   // the entry's own time, else seconds since creation
  std::string TimestampFormat;  // empty: kRFC3339
  bool DisableSorting = false;
  bool QuoteEmptyFields = false;  // plain layout only
  std::string QuoteCharacter;     // plain layout only; '"' when empty at first use
  int SpacePadding = 0;           // above 0: the message is left-aligned to this width

  void SetColorScheme(const ColorScheme& scheme);
  std::string Format(const Entry& entry) override;

 private:
  void firstUse(const Entry& entry);
  std::string timestamp(const Entry& entry) const;
  void bracketed(std::string& out, const Entry& entry,
                 const std::vector<const Fields::value_type*>& fields,
                 const CompiledColorScheme& scheme) const;
  void plain(std::string& out, const Entry& entry,
             const std::vector<const Fields::value_type*>& fields) const;

  std::shared_ptr<const CompiledColorScheme> colorScheme_;
  bool isTerminal_ = false;
  std::once_flag once_;
  std::chrono::system_clock::time_point base_ = std::chrono::system_clock::now();
};

}  // namespace zel::tracelog
