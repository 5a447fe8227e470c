#include "tracelog/formatter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include "base/escape.h"
#include "tracelog/logger.h"
#include "tracelog/platform.h"

namespace zel::tracelog {

namespace {

void appendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

ColorFunc colorFunc(std::string_view style) {
  static constexpr std::array<std::string_view, 8> kNames = {"black", "red",     "green", "yellow",
                                                             "blue",  "magenta", "cyan",  "white"};
  const auto plus = style.find('+');
  const std::string_view name = style.substr(0, plus);
  const std::string_view attrs = plus == std::string_view::npos ? "" : style.substr(plus + 1);
  int code = 39;  // the terminal's default colour for an unknown name
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) code = 30 + static_cast<int>(i);
  }
  if (attrs.find('h') != std::string_view::npos && code != 39) code += 60;
  std::string start = fmt::format("\x1b[{}", code);
  if (attrs.find('b') != std::string_view::npos) start += ";1";
  if (attrs.find('u') != std::string_view::npos) start += ";4";
  start += 'm';
  return [start](std::string_view s) { return start + std::string(s) + "\x1b[0m"; };
}

std::string identity(std::string_view s) {
  return std::string(s);
}

const ColorFunc& levelColor(const CompiledColorScheme& s, Level level) {
  switch (level) {
    case Level::kInfo:
      return s.InfoLevelColor;
    case Level::kWarn:
      return s.WarnLevelColor;
    case Level::kError:
      return s.ErrorLevelColor;
    case Level::kFatal:
      return s.FatalLevelColor;
    case Level::kPanic:
      return s.PanicLevelColor;
    default:
      return s.DebugLevelColor;
  }
}

bool needsQuoting(std::string_view v) {
  for (unsigned char c : v) {
    if (!std::isalnum(c) &&
        std::string_view("-._/@^+").find(static_cast<char>(c)) == std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  long gmtoff = 0;
  const std::tm tm = platform::LocalTime(tt, &gmtoff);

  std::string out;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        out += fmt::format("{:04}", tm.tm_year + 1900);
        break;
      case 'm':
        appendTwo(out, tm.tm_mon + 1);
        break;
      case 'd':
        appendTwo(out, tm.tm_mday);
        break;
      case 'H':
        appendTwo(out, tm.tm_hour);
        break;
      case 'M':
        appendTwo(out, tm.tm_min);
        break;
      case 'S':
        appendTwo(out, tm.tm_sec);
        break;
      case 'f':
        if (nanos != 0) {
          std::string frac = fmt::format("{:09}", nanos);
          frac.erase(frac.find_last_not_of('0') + 1);
          out += '.';
          out += frac;
        }
        break;
      case 'z': {
        long off = gmtoff / 60;
        if (off == 0) {
          out += 'Z';
          break;
        }
        out += off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        appendTwo(out, static_cast<int>(off / 60));
        out += ':';
        appendTwo(out, static_cast<int>(off % 60));
        break;
      }
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += layout[i];
    }
  }
  return out;
}

std::string_view LevelName(Level level) {
  static constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warn",
                                                             "info",  "debug", "trace"};
  const auto n = static_cast<unsigned>(level);
  return n < kNames.size() ? kNames[n] : "unknown";
}

const ColorScheme& DefaultColorScheme() {
  static const ColorScheme scheme{"green", "yellow", "red",  "red",
                                  "red",   "blue",   "cyan", "black+h"};
  return scheme;
}

CompiledColorScheme compileColorScheme(const ColorScheme& s) {
  const ColorScheme& d = DefaultColorScheme();
  auto pick = [](const std::string& style, const std::string& fallback) {
    return colorFunc(style.empty() ? fallback : style);
  };
  return CompiledColorScheme{
      pick(s.InfoLevelStyle, d.InfoLevelStyle),   pick(s.WarnLevelStyle, d.WarnLevelStyle),
      pick(s.ErrorLevelStyle, d.ErrorLevelStyle), pick(s.FatalLevelStyle, d.FatalLevelStyle),
      pick(s.PanicLevelStyle, d.PanicLevelStyle), pick(s.DebugLevelStyle, d.DebugLevelStyle),
      pick(s.PrefixStyle, d.PrefixStyle),         pick(s.TimestampStyle, d.TimestampStyle),
  };
}

const CompiledColorScheme& DefaultCompiledColorScheme() {
  static const CompiledColorScheme scheme = compileColorScheme(DefaultColorScheme());
  return scheme;
}

const CompiledColorScheme& NoColorsColorScheme() {
  static const CompiledColorScheme scheme{identity, identity, identity, identity,
                                          identity, identity, identity, identity};
  return scheme;
}

namespace {
// Both schemes exist before the first logger is made.
[[maybe_unused]] const bool kSchemesReady =
    (DefaultCompiledColorScheme(), NoColorsColorScheme(), true);
}  // namespace

void TextFormatter::SetColorScheme(const ColorScheme& scheme) {
  colorScheme_ = std::make_shared<const CompiledColorScheme>(compileColorScheme(scheme));
}

void TextFormatter::firstUse(const Entry& entry) {
  if (QuoteCharacter.empty()) QuoteCharacter = "\"";
  const int fd = entry.logger ? entry.logger->OutputFd() : -1;
  isTerminal_ = platform::IsTerminal(fd);
}

std::string TextFormatter::Format(const Entry& entry) {
  std::vector<const Fields::value_type*> fields;
  fields.reserve(entry.data.size());
  for (const auto& f : entry.data) fields.push_back(&f);
  if (!DisableSorting) {
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
  }

  std::call_once(once_, [&] { firstUse(entry); });

  const bool colored = (ForceColors || isTerminal_) && !DisableColors;
  const CompiledColorScheme& scheme =
      !colored ? NoColorsColorScheme()
               : (colorScheme_ ? *colorScheme_ : DefaultCompiledColorScheme());

  std::string out;
  if (ForceFormatting || isTerminal_) {
    bracketed(out, entry, fields, scheme);
  } else {
    plain(out, entry, fields);
  }
  out += '\n';
  return out;
}

std::string TextFormatter::timestamp(const Entry& entry) const {
  if (FullTimestamp) {
    return FormatTime(entry.time, TimestampFormat.empty() ? kRFC3339 : TimestampFormat);
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(entry.time - base_).count();
  return fmt::format("{:04}", secs);
}

void TextFormatter::bracketed(std::string& out, const Entry& entry,
                              const std::vector<const Fields::value_type*>& fields,
                              const CompiledColorScheme& scheme) const {
  const ColorFunc& lc = levelColor(scheme, entry.level);
  std::string level(LevelName(entry.level));
  if (!DisableUppercase) level = upper(level);
  level = lc(fmt::format("{:>5}", level));

  std::string_view message = entry.message;
  std::string prefix;
  const auto field = std::find_if(fields.begin(), fields.end(),
                                  [](const auto* f) { return f->first == "prefix"; });
  if (field != fields.end()) {
    prefix = scheme.PrefixColor(" " + EscapeControls((*field)->second) + ":");
  } else if (!message.empty() && message[0] == '[') {
    // The shortest "[...]" at the very start, not spanning a line break.
    const auto close = message.find_first_of("]\n", 1);
    if (close != std::string_view::npos && message[close] == ']' && close > 1) {
      prefix = scheme.PrefixColor(" " + EscapeControls(message.substr(1, close - 1)) + ":");
      message = trimSpace(message.substr(close + 1));
    }
  }
  const std::string text = EscapeControls(message);

  if (!DisableTimestamp) {
    out += scheme.TimestampColor("[" + timestamp(entry) + "]");
    out += ' ';
  }
  out += level;
  out += prefix;
  out += ' ';
  if (SpacePadding > 0) {
    out += fmt::format("{:<{}}", text, SpacePadding);
  } else {
    out += text;
  }
  for (const auto* f : fields) {
    if (f->first == "prefix") continue;
    out += ' ';
    out += lc(f->first);
    out += '=';
    out += EscapeControls(f->second);
  }
}

void TextFormatter::plain(std::string& out, const Entry& entry,
                          const std::vector<const Fields::value_type*>& fields) const {
  auto add = [&](std::string_view key, std::string_view raw) {
    const std::string value = EscapeControls(raw);
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    if ((value.empty() && QuoteEmptyFields) || needsQuoting(value)) {
      out += QuoteCharacter;
      out += value;
      out += QuoteCharacter;
    } else {
      out += value;
    }
  };
  if (!DisableTimestamp) add("time", timestamp(entry));
  add("level", LevelName(entry.level));
  if (!entry.message.empty()) add("msg", entry.message);
  for (const auto* f : fields) add(f->first, f->second);
}

}  // namespace zel::tracelog
