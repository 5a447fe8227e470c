/*
 * Compares whole lines of the text formatter with expected ones: a bracketed local timestamp, the
 * level, an optional prefix, the message, then sorted key=value fields and one line feed. The
 * tests go through Line, which builds an entry and formats it with a fresh formatter, so no case
 * depends on the one before. The timestamp follows the process time zone, so each test puts a
 * ScopedTZ in place before it calls Line. The tables vary one part at a time: level, prefix and
 * fields, escaping, then zone and fraction.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_util.h"
#include "tracelog/formatter.h"
#include "tracelog/logger.h"

namespace zel::tracelog {
namespace {

using namespace std::chrono_literals;
using testing::ScopedTZ;
using testing::Utc;

// 2024-05-06 10:11:12.3456789 at +08:00.
const auto kWorked = Utc(6, 2h + 11min + 12s + 345678900ns);

// The entry's first member is null, so formatting has to work without it. The default time carries
// seven fraction digits, which makes the usual stamp show its fraction.
std::string Line(Level level, std::string message, Fields fields = {},
                 std::chrono::system_clock::time_point t = kWorked) {
  auto f = NewDefaultFormatter();
  return f->Format(Entry{nullptr, t, level, std::move(message), std::move(fields)});
}

TEST(TextFormatter, LevelTextOverEveryNumber) {
  // POSIX zone strings count westward, so "CST-8" lies eight hours east of UTC: 02:11:12 UTC
  // prints as 10:11:12+08:00.
  ScopedTZ tz("CST-8");
  struct Case {
    unsigned level;
    const char* text;
  };
  // Four-letter names carry a leading blank to fill five columns, so messages line up below each
  // other. Number 7 lies past the last named level and must still give a line; its longer text is
  // not cut.
  const Case cases[] = {{0, "PANIC"}, {1, "FATAL"}, {2, "ERROR"}, {3, " WARN"},
                        {4, " INFO"}, {5, "DEBUG"}, {6, "TRACE"}, {7, "UNKNOWN"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Line(static_cast<Level>(c.level), "m"),
              std::string("[2024-05-06T10:11:12.3456789+08:00] ") + c.text + " m\n")
        << "level " << c.level;
  }
}

TEST(TextFormatter, PrefixMessageAndFields) {
  ScopedTZ tz("CST-8");
  // Two blanks stand before INFO: the separator and the padding of the level text.
  const std::string ts = "[2024-05-06T10:11:12.3456789+08:00]  INFO";
  struct Case {
    const char* name;
    std::string message;
    Fields fields;
    std::string rest;  // the line after the level text, without the line feed
  };
  // The bracket is looked for in the raw message, before escaping. That is why "[ab\ncd] x" has no
  // prefix: once escaped, its bracket would no longer hold a line break and would match. The match
  // ends at the first closing bracket, so "[a]b] c" gives prefix "a" and text "b] c". A prefix
  // field switches the bracket search off and leaves the field list. Byte order puts "Zed" before
  // "alpha", as capitals have lower codes.
  const Case cases[] = {
      {"plain", "assign port ok", {}, " assign port ok"},
      {"bracketed word becomes the prefix", "[abc] def", {}, " abc: def"},
      {"rest trimmed at both ends", "[abc]   def \t", {}, " abc: def"},
      {"shortest bracket wins", "[a]b] c", {}, " a: b] c"},
      {"bracket only, nothing left", "[abc]", {}, " abc: "},
      {"empty brackets unchanged", "[] def", {}, " [] def"},
      {"bracket spanning a line break is no prefix", "[ab\ncd] x", {}, " [ab\\ncd] x"},
      {"bracket not at the start unchanged", " [abc] def", {}, "  [abc] def"},
      {"prefix field wins over the bracket", "[abc] def", {{"prefix", "pre"}}, " pre: [abc] def"},
      {"prefix field is not repeated as a field",
       "m",
       {{"zz", "1"}, {"prefix", "p"}},
       " p: m zz=1"},
      {"empty message keeps the blank", "", {}, " "},
      {"a multi-line message stays one line", "one\ntwo\n", {}, " one\\ntwo\\n"},
      {"fields in byte order",
       "m",
       {{"zeta", "z"}, {"Zed", "Z"}, {"alpha", "a"}},
       " m Zed=Z alpha=a zeta=z"},
      {"empty trace id", "m", {{"trace_id", ""}}, " m trace_id="},
      {"values written as they are", "m", {{"k", "a b=\"c\""}}, " m k=a b=\"c\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(Level::kInfo, c.message, c.fields), ts + c.rest + "\n") << c.name;
  }
}

// Tokens, addresses and error texts come from outside: whatever they hold,
// one entry is one line, and no control or format character reaches the file
// raw.
TEST(TextFormatter, ControlCharactersFromOutsideAreEscaped) {
  ScopedTZ tz("CST-8");
  const std::string ts = "[2024-05-06T10:11:12.3456789+08:00]  INFO";
  struct Case {
    const char* name;
    std::string hostile;
    std::string shown;
  };
  const Case cases[] = {
      {"forged line", "a\n[2024-05-06T10:11:12Z] ERROR forged",
       "a\\n[2024-05-06T10:11:12Z] ERROR forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control as UTF-8",
       "a\xc2\x9b"
       "31m\xc2\x85",
       "a\\u009b31m\\u0085"},
      {"raw C1 byte, not UTF-8",
       "a\x9b"
       "31m",
       "a\\x9b31m"},
      {"other bytes that are not UTF-8", "\xff\xc3(", "\\xff\\xc3("},
      // A right-to-left override shows the rest of the line reversed; an
      // isolate or a zero-width character hides what a reader sees.
      {"bidirectional override", "ab\u202ecd", "ab\\u202ecd"},
      {"isolates and zero-width", "\u2066a\u2069\u200bb\ufeff", "\\u2066a\\u2069\\u200bb\\ufeff"},
      {"tag character above the BMP", "t\U000e0001", "t\\U000e0001"},
      {"printable text untouched", "tok-é中-\\n-~", "tok-é中-\\n-~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text travels three ways, as message, as ordinary field and as trace_id, and must
    // come out alike in all of them.
    const std::string line =
        Line(Level::kInfo, "link " + c.hostile, {{"token", c.hostile}, {"trace_id", c.hostile}});
    EXPECT_EQ(line, ts + " link " + c.shown + " token=" + c.shown + " trace_id=" + c.shown + "\n");
    // The first line feed found is also the last character, so there is exactly one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  }
  // Prefixes, from the message or from a field, are written the same way.
  EXPECT_EQ(Line(Level::kInfo, "[p\x1bq] m", {}), ts + " p\\x1bq: m\n");
  // A line break in a prefix field is escaped and the prefix stands, unlike in a bracket, where it
  // prevents a prefix.
  EXPECT_EQ(Line(Level::kInfo, "m", {{"prefix", "p\nq"}}), ts + " p\\nq: m\n");
  EXPECT_EQ(Line(Level::kInfo, "[p\u202eq] m", {}), ts + " p\\u202eq: m\n");
}

TEST(TextFormatter, TimestampZonesAndFractions) {
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    const char* stamp;
  };
  // The fraction loses its trailing zeros and vanishes when it is zero; a zero offset prints as Z.
  // The date moves with the zone: 02:00 UTC at four hours west is 22:00 of the day before. The
  // half-hour zones check that minutes keep the right sign, so 00:00 UTC becomes 20:30 at -03:30.
  const Case cases[] = {
      {"CST-8", kWorked, "2024-05-06T10:11:12.3456789+08:00"},
      {"CST-8", Utc(6, 2h + 11min + 13s), "2024-05-06T10:11:13+08:00"},
      {"UTC0", Utc(6, 2h + 11min + 13s), "2024-05-06T02:11:13Z"},
      {"UTC0", Utc(6, 1ns), "2024-05-06T00:00:00.000000001Z"},
      {"UTC0", Utc(6, 100ms), "2024-05-06T00:00:00.1Z"},
      {"XST+4", Utc(6, 2h), "2024-05-05T22:00:00-04:00"},
      {"IST-5:30", Utc(6, 0h), "2024-05-06T05:30:00+05:30"},
      {"NST+3:30", Utc(6, 0h), "2024-05-05T20:30:00-03:30"},
  };
  for (const auto& c : cases) {
    // Made anew on each turn, before Line runs, since every case names its own zone.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(Line(Level::kError, "x", {}, c.t), std::string("[") + c.stamp + "] ERROR x\n")
        << c.tz;
  }
}

TEST(TextFormatter, WorkedExamples) {
  ScopedTZ tz("CST-8");
  EXPECT_EQ(
      Line(Level::kInfo, "assign port ok", {{"trace_id", "1b4e28ba-2fa1-4d2e-883f-0016d3cca427"}}),
      "[2024-05-06T10:11:12.3456789+08:00]  INFO assign port ok "
      "trace_id=1b4e28ba-2fa1-4d2e-883f-0016d3cca427\n");
  // With no fields the line ends right after the message, without a trailing blank.
  EXPECT_EQ(Line(Level::kInfo, "start to clean usbmuxd listener", {}, Utc(6, 2h + 11min + 13s)),
            "[2024-05-06T10:11:13+08:00]  INFO start to clean usbmuxd listener\n");
}

}  // namespace
}  // namespace zel::tracelog
