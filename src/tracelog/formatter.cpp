/*
 * Builds one log line from an entry. TextFormatter::Format sorts pointers to the fields, settles
 * the prefix from a field or from the message's own leading bracket, then appends time, level,
 * prefix, message and fields to one string. FormatTime expands the layout for the time stamp and
 * LevelName supplies the level word. The functions share no mutable state: each works on locals
 * and leaves the entry unchanged.
 */
#include "tracelog/formatter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include "base/escape.h"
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
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the fraction non-negative before 1970: -0.25 s becomes
  // second -1 plus 750000000 ns.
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
        // 120000000 ns loses its trailing zeros and gives ".12". A zero fraction would lose all
        // nine digits and leave a lone dot, hence the test.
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
        // The sign is already written, so the split works on the magnitude: -12600 s is -210
        // minutes and gives "-03:30".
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

std::string TextFormatter::Format(const Entry& entry) {
  std::vector<const Fields::value_type*> fields;
  fields.reserve(entry.data.size());
  for (const auto& f : entry.data) fields.push_back(&f);
  // Stable, so fields with equal names keep the order they were added in.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });

  std::string_view message = entry.message;
  std::string prefix;
  const auto field = std::find_if(fields.begin(), fields.end(),
                                  [](const auto* f) { return f->first == "prefix"; });
  if (field != fields.end()) {
    prefix = " " + EscapeControls((*field)->second) + ":";
  } else if (!message.empty() && message[0] == '[') {
    // The shortest "[...]" at the very start, not spanning a line break.
    const auto close = message.find_first_of("]\n", 1);
    // "[db] open" closes at 3 and gives the prefix " db:" and the message "open". "[]" closes at 1
    // and stays in the message.
    if (close != std::string_view::npos && message[close] == ']' && close > 1) {
      prefix = " " + EscapeControls(message.substr(1, close - 1)) + ":";
      message = trimSpace(message.substr(close + 1));
    }
  }

  std::string out = "[" + FormatTime(entry.time, kRFC3339Nano) + "] ";
  out += fmt::format("{:>5}", upper(LevelName(entry.level)));
  out += prefix;
  out += ' ';
  out += EscapeControls(message);
  for (const auto* f : fields) {
    // Skips every field of this name; the first of them already stands before the message.
    if (f->first == "prefix") continue;
    out += ' ';
    out += f->first;
    out += '=';
    out += EscapeControls(f->second);
  }
  out += '\n';
  return out;
}

}  // namespace zel::tracelog
