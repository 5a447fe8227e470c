/*
 * Runs the logger in scratch working directories and checks the files, the standard error text and
 * the drop counts that come out. Most tests go the same way: set up a logger, emit lines, wait for
 * the writer's clean-up, then read the files back by glob and compare them through Lines and
 * AfterStamp, which take away what varies from run to run. The free functions such as Infof write
 * to a process-wide default logger, so a test that uses them first installs its own with initLog
 * or ReplaceLogger. Logger settings, environment variables and captured standard error must be in
 * place before the line they are meant to affect.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/escape.h"
#include "support/log_file.h"
#include "support/platform.h"
#include "test_util.h"
#include "tracelog/log.h"
#include "tracelog/logger.h"

namespace {
// A value that counts how often it is formatted.
struct FormatProbe {
  // A pointer, so that the count reaches the test's own variable although the formatter sees the
  // probe as const.
  int* formatted;
};
}  // namespace

// Deriving from the string_view formatter brings in its parse(), so only format() has to be
// written here.
template <>
struct fmt::formatter<FormatProbe> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const FormatProbe& probe, Context& ctx) const {
    // Counts actual formatting: passing a probe to a log call leaves the number alone until the
    // text is made.
    ++*probe.formatted;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace zel::tracelog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::InTempDir;
using testing::ReadFile;

using zel::testing::ReadLogs;

// Splits at line feeds and drops them: "a\nb\n" gives "a" and "b" with start ending at 4, the
// text's size. Empty text gives no lines. A tail without a line feed fails the test and is not
// returned.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "last line without a line feed";
  return out;
}

// The line without its timestamp and the blank after it; "" when the
// timestamp is malformed.
std::string AfterStamp(const std::string& line) {
  // [YYYY-MM-DDThh:mm:ss(.fraction without trailing zero)?(Z|+hh:mm|-hh:mm)]
  const std::string shape = "[dddd-dd-ddTdd:dd:dd";
  // Guards the indexing below. A line of exactly this length is fine too, because line[pos] at the
  // end of a std::string reads as a null character.
  if (line.size() < shape.size()) return "";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // Only digits and separators are compared, so month 99 would pass. The cast matters because
    // isdigit is undefined for negative char values.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
      return "";
  }
  std::size_t pos = shape.size();
  if (line[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
    // A point needs one to nine digits after it, the last not zero: ".5" and ".123456789" pass,
    // while ".", ".50" and ten digits do not.
    if (pos == start || pos - start > 9 || line[pos - 1] == '0') return "";
  }
  if (line.compare(pos, 1, "Z") == 0) {
    ++pos;
  } else {
    const std::string zone = line.substr(pos, 6);
    // Of an offset such as "+08:00" the length, sign and colon are checked, not the digits.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return "";
    pos += 6;
  }
  if (line.compare(pos, 2, "] ") != 0) return "";
  // What is left starts with the level, padded on the left to five characters: " INFO" and " WARN"
  // keep a leading blank, "ERROR" has none. Expected texts in the tests must carry that blank.
  return line.substr(pos + 2);
}

// Waits, ten seconds at most for each file hook, until a clean-up started by a new log file is
// over, so that a test does not look at the folder while files are still being removed. Hooks of
// other kinds are skipped by the cast.
void WaitForCleanup(const std::shared_ptr<Logger>& logger) {
  for (const auto& hook : logger->Hooks(Level::kInfo)) {
    if (auto file = std::dynamic_pointer_cast<FileHook>(hook)) {
      EXPECT_TRUE(file->Writer()->WaitForCleanup(10s));
    }
  }
}

const char* const kId = "1b4e28ba-2fa1-4d2e-883f-0016d3cca427";

TEST(TraceLog, InitLogCreatesNothingUntilTheFirstLine) {
  zel::testing::ScopedUmask noMask(0);  // the modes as created, not as masked
  InTempDir cwd;
  initLog();
  // Debug and trace lines are below what initLog lets through, and must be turned away before a
  // folder or file is made for them.
  detail::Emit(Level::kDebug, "debug", false, nullptr);
  detail::Emit(Level::kTrace, "trace", false, nullptr);
  EXPECT_TRUE(fs::is_empty(cwd.dir().path())) << "created before any line was written";

  Infof("first");
  WaitForCleanup(DefaultLogger());
  EXPECT_EQ(Lines(ReadLogs("zellogs/zel.*.log")).size(), 1u);
  const std::string today = zel::testing::TodayLogPath();
  if (fs::exists(today)) {  // else the test crossed midnight
    if (zel::testing::kPermissionBits) {
      EXPECT_EQ(testing::Mode(today), 0600u);
    }
  }
  if (zel::testing::kPermissionBits) {
    EXPECT_EQ(testing::Mode("zellogs"), 0700u);
  }
}

TEST(TraceLog, OpenLogFolderIsLeftAsItIsWithOneWarning) {
  if (!zel::testing::kPermissionBits) GTEST_SKIP() << "no permission bits on this system";
  zel::testing::ScopedUmask noMask(0);
  InTempDir cwd;
  fs::create_directory("zellogs");
  fs::permissions("zellogs", fs::perms(0755));
  initLog();
  ::testing::internal::CaptureStderr();
  // Two lines, to show that the warning comes once and not per line. As the captured text must
  // equal the warning alone, this also shows that initLog sends no log lines to standard error.
  Infof("first");
  Infof("second");
  const std::string err = ::testing::internal::GetCapturedStderr();
  WaitForCleanup(DefaultLogger());
  EXPECT_EQ(err,
            "warning: log folder ./zellogs is open to other users (mode 0755); left as it is: make "
            "it private (chmod 700 ./zellogs) to keep the log to yourself\n");
  EXPECT_EQ(Lines(ReadLogs("zellogs/zel.*.log")).size(), 2u);
  EXPECT_EQ(testing::Mode("zellogs"), 0755u) << "the owner's folder was changed";
  const std::string today = zel::testing::TodayLogPath();
  if (fs::exists(today)) {  // else the test crossed midnight
    EXPECT_EQ(testing::Mode(today), 0600u) << "the file is private all the same";
  }
}

TEST(TraceLog, LogFunctionsWriteTheirLines) {
  InTempDir cwd;
  initLog();
  // Four contexts for the trace id: absent, a string under the right key, a value of another type,
  // and a string under another key. All but the second must give an empty id, yet still end the
  // line in "trace_id=".
  const Context none;
  const Context traced = Context().WithValue(kTraceIdKey, std::string(kId));
  const Context notText = Context().WithValue(kTraceIdKey, 42);
  const Context otherKey = Context().WithValue("X-OTHER", std::string(kId));

  struct Case {
    std::function<void()> call;
    const char* rest;  // after the timestamp and its blank; nullptr: no line
  };
  // Info joins its operands with a blank only between two that are both not strings: "a", 1, 2,
  // "b" gives "a1 2b", and 1, 2.5, true gives "1 2.5 true". A leading "[proxy] " in a message
  // comes out as "proxy: ".
  const Case cases[] = {
      {[&] { TraceInfo(traced, "assign port ok"); },
       " INFO assign port ok trace_id=1b4e28ba-2fa1-4d2e-883f-0016d3cca427"},
      {[&] { TraceInfo(none, "no context {}", 1); }, " INFO no context 1 trace_id="},
      {[&] { TraceInfo(notText, "not text"); }, " INFO not text trace_id="},
      {[&] { TraceInfo(otherKey, "other key"); }, " INFO other key trace_id="},
      {[&] { TraceWarn(traced, "w {}", "x"); },
       " WARN w x trace_id=1b4e28ba-2fa1-4d2e-883f-0016d3cca427"},
      {[&] { TraceError(traced, "[proxy] dial failed: {}", Error("dial", Error("refused"))); },
       "ERROR proxy: dial failed: dial: refused trace_id=1b4e28ba-2fa1-4d2e-883f-0016d3cca427"},
      {[] { Errorf("code {}", 2); }, "ERROR code 2"},
      {[] { Warnf("careful"); }, " WARN careful"},
      {[] { Infof(""); }, " INFO "},
      {[] { Info("a", 1, 2, "b", Error("x"), std::string("s")); }, " INFO a1 2bxs"},
      {[] { Info(1, 2.5, true); }, " INFO 1 2.5 true"},
      {[] { Info(); }, " INFO "},
      {[] { DefaultLogger()->Log(Level::kDebug, "debug"); }, nullptr},
      {[] { DefaultLogger()->Log(Level::kTrace, "trace"); }, nullptr},
      // One call, one line: a line break from outside cannot forge another.
      {[] { Infof("multi\n[2024-05-06T10:11:12Z]  INFO forged"); },
       " INFO multi\\n[2024-05-06T10:11:12Z]  INFO forged"},
  };
  ::testing::internal::CaptureStderr();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    c.call();
    // A row without a line adds nothing here, so a debug or trace line that was written after all
    // shows up as a wrong line count below.
    if (c.rest) expected.push_back(c.rest);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "own output not discarded";
  WaitForCleanup(DefaultLogger());

  const auto lines = Lines(ReadLogs("zellogs/zel.*.log"));
  // Fatal on purpose: the loop below indexes both vectors by the same i.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(AfterStamp(lines[i]), expected[i]);
  EXPECT_EQ(GetTraceId(traced), kId);
  EXPECT_EQ(GetTraceId(none), "");
}

// The trace log as initLog sets it up keeps three days: its first file of
// the process removes older log files from zellogs, and only those.
TEST(TraceLog, InitLogRemovesLogFilesOlderThanThreeDays) {
  InTempDir cwd;
  fs::create_directory("zellogs");
  // One reading of the clock serves every row. The ages 71h and 73h lie an hour either side of the
  // 72h limit, so a slow run does not tip a file over it.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::chrono::hours age;
    bool kept;
  };
  const Case cases[] = {
      {"zel.20200101.log", 73h, false},  // older than three days
      {"zel.20200102.log", 96h, false},
      {"zel.20200103.log", 71h, true},    // younger: whatever its name says
      {"other.20200101.log", 96h, true},  // not one of ours
  };
  for (const auto& c : cases) {
    const std::string path = std::string("zellogs/") + c.name;
    testing::WriteFile(path, "old\n");
    // Has to follow the write, which sets the modification time to the present.
    testing::SetMtime(path, now - c.age);
  }
  initLog();
  Infof("first line of the day");
  WaitForCleanup(DefaultLogger());
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(std::string("zellogs/") + c.name), c.kept) << c.name;
  }
}

// A path that is an existing directory, or has no extension, is the folder for "svc.<day>.log";
// any other path with an extension is itself the start of the file name, as in
// "app.log.<day>.log". NewLogger makes the parent folders only; the last part waits for the first
// line.
TEST(TraceLog, SavePathRules) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;  // made before NewLogger
    // A function rather than a ready logger, because NewLogger looks at the file system and must
    // run inside the row's own scratch directory, after dirs are made.
    std::function<std::shared_ptr<Logger>()> make;
    std::vector<std::string> made;    // exist after NewLogger
    std::vector<std::string> absent;  // do not exist after NewLogger
    const char* files;                // glob of the files after a line
  };
  const Case cases[] = {
      {"existing directory",
       {"d.x"},
       [] { return NewLogger("a", "svc", WithSavePath("d.x")); },
       {},
       {"d.x/svc"},
       "d.x/svc.*.log"},
      {"no extension",
       {},
       [] { return NewLogger("a", "svc", WithSavePath("x/y/logs")); },
       {"x/y"},
       {"x/y/logs"},
       "x/y/logs/svc.*.log"},
      {"extension",
       {},
       [] { return NewLogger("a", "svc", WithSavePath("p/q/app.log")); },
       {"p/q"},
       {"p/q/app.log"},
       "p/q/app.log.*.log"},
      {"later option wins",
       {},
       [] { return NewLogger("a", "svc", WithSavePath("first"), WithSavePath("second/l")); },
       {"second"},
       {"first", "second/l"},
       "second/l/svc.*.log"},
      {"load-time default",
       {},
       [] { return NewLogger("zel", "zel"); },
       {},
       {"logs"},
       "logs/zel.*.log"},
  };
  for (const auto& c : cases) {
    InTempDir cwd;
    for (const auto& d : c.dirs) fs::create_directories(d);
    auto logger = c.make();
    for (const auto& p : c.made) EXPECT_TRUE(fs::is_directory(p)) << c.name << ": " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(p)) << c.name << ": " << p;

    logger->SetOutput(DiscardOutput());
    logger->Log(Level::kWarn, "hello");
    WaitForCleanup(logger);
    const auto lines = Lines(ReadLogs(c.files));
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(AfterStamp(lines[0]), " WARN hello") << c.name;
  }
}

TEST(TraceLog, OwnOutputIsStandardErrorUntilReplaced) {
  InTempDir cwd;
  auto logger = NewLogger("a", "svc");
  ::testing::internal::CaptureStderr();
  logger->Log(Level::kError, "to both");
  const std::string err = ::testing::internal::GetCapturedStderr();
  WaitForCleanup(logger);
  // Compares the timestamps as well: both places get the very same text, not two renderings of one
  // call.
  EXPECT_EQ(err, ReadLogs("logs/svc.*.log"));
  EXPECT_EQ(AfterStamp(err), "ERROR to both\n");
}

TEST(TraceLog, UncreatableDirectoryGivesNoticeAndNextLineRetries) {
  InTempDir cwd;
  testing::WriteFile("blocker", "");  // root ignores modes; a file in the path does not
  auto logger = NewLogger("a", "svc", WithSavePath("blocker/logs"));
  logger->SetOutput(DiscardOutput());

  ::testing::internal::CaptureStderr();
  logger->Log(Level::kInfo, "lost");
  const std::string notice = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only there, so this means "starts with".
  EXPECT_EQ(notice.rfind("Failed to fire hook: ", 0), 0u) << notice;
  EXPECT_GT(notice.size(), std::string("Failed to fire hook: \n").size()) << "no reason given";
  EXPECT_EQ(notice.back(), '\n');
  EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1);

  // With the file out of the way the same logger must recover by itself. The line lost earlier is
  // not written later, hence the single line expected below.
  fs::remove("blocker");
  ::testing::internal::CaptureStderr();
  logger->Log(Level::kInfo, "kept");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  WaitForCleanup(logger);
  const auto lines = Lines(ReadLogs("blocker/logs/svc.*.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterStamp(lines[0]), " INFO kept");
}

// Lines of many threads land whole, one per call.
TEST(TraceLog, ConcurrentCallersWriteWholeLines) {
  InTempDir cwd;
  initLog();
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const Context ctx = Context().WithValue(kTraceIdKey, "id-" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) {
        // Odd lines go through the format call with a trace id, even ones through the operand
        // call, so both paths compete for the file.
        if (i % 2) {
          TraceInfo(ctx, "thread {} line {}", t, i);
        } else {
          Info("thread", t, "line", i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  WaitForCleanup(DefaultLogger());

  const auto lines = Lines(ReadLogs("zellogs/zel.*.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> counts(kThreads);
  for (const auto& line : lines) {
    const std::string rest = AfterStamp(line);
    int t = -1;
    int i = -1;
    // Either form; the exact text is checked below.
    if (std::sscanf(rest.c_str(), " INFO thread %d line %d", &t, &i) != 2 &&
        std::sscanf(rest.c_str(), " INFO thread%dline%d", &t, &i) != 2) {
      ADD_FAILURE() << line;
      continue;
    }
    // Must hold before t is used as an index into counts.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // A blank in a scanf format also matches no blank at all, so the scan does not tell the two
    // forms apart; whether i is odd decides which text is due.
    EXPECT_EQ(rest, i % 2 ? fmt::format(" INFO thread {} line {} trace_id=id-{}", t, i, t)
                          : fmt::format(" INFO thread{}line{}", t, i));
    ++counts[t];
  }
  for (int c : counts) EXPECT_EQ(c, kLines);
}

// A flood past the day's cap: the file stops under it, one line says the
// cap was reached, and at the end one line counts every line that was not
// written.
TEST(TraceLog, FloodStopsAtTheDaysCapAndCountsWhatWasDropped) {
  InTempDir cwd;
  // The setting has to be in place when initLog runs. It is removed straight after, so that later
  // tests in this process get the default cap.
  zel::testing::SetEnv("ZEL_LOG_MAX_MB", "1");
  initLog();
  zel::testing::UnsetEnv("ZEL_LOG_MAX_MB");
  constexpr std::uint64_t kCap = 1024 * 1024;
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;  // about 1.8 MB of lines in all
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        Infof("flood thread {} line {} {}", t, i, std::string(i % 40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  // Writes the closing count, so it comes after the joins, when no thread can drop another line.
  FinishLog();
  WaitForCleanup(DefaultLogger());

  const std::string text = ReadLogs("zellogs/zel.*.log");
  EXPECT_LE(text.size(), kCap);
  // Lines stop 1024 bytes short of the cap to leave room for the two notices; the further 200
  // allow for the one line that no longer fitted.
  EXPECT_GE(text.size(), kCap - 1024 - 200) << "stopped well before the cap";
  const auto lines = Lines(text);
  ASSERT_GE(lines.size(), 3u);
  std::size_t written = 0;
  std::vector<std::string> notices;
  for (const auto& line : lines) {
    const std::string rest = AfterStamp(line);
    if (rest.rfind(" INFO flood thread ", 0) == 0) {
      ++written;
    } else {
      notices.push_back(rest);
    }
  }
  ASSERT_EQ(notices.size(), 2u) << text.substr(text.size() - 600);
  // Skips the opening bracket and takes the ten characters of the date, such as "2024-05-06".
  const std::string day = lines.back().substr(1, 10);  // the lines' own local date
  EXPECT_EQ(notices[0], " WARN the log of " + day +
                            " reached its cap of 1 MiB (ZEL_LOG_MAX_MB): the day's later lines are "
                            "dropped, 1 so far");
  EXPECT_EQ(AfterStamp(lines.back()), notices[1]) << "the count is the day's last line";
  // Worked out from the lines found in the file, independently of the writer's own count: 20000
  // calls less those written.
  const std::size_t dropped = kThreads * kLines - written;
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(notices[1], fmt::format(" WARN the log of {} stopped at its cap of 1 MiB "
                                    "(ZEL_LOG_MAX_MB): {} lines dropped in all",
                                    day, dropped));
}

// Once the day is capped, a log call makes nothing: its values are not
// formatted, and the line is counted as dropped. Before the cap, or while
// the logger's own output still wants the line, they are.
TEST(TraceLog, CappedDayFormatsNothing) {
  InTempDir cwd;
  auto logger = NewLogger("t", "zel", WithSavePath("./zellogs"), WithMaxDayBytes(4096));
  // Needed for the test to mean anything: an output that still wants the line would have it
  // formatted even after the cap.
  logger->SetOutput(DiscardOutput());
  ReplaceLogger(logger);
  std::shared_ptr<RotatingWriter> writer;
  for (const auto& hook : logger->Hooks(Level::kInfo)) {
    if (auto file = std::dynamic_pointer_cast<FileHook>(hook)) writer = file->Writer();
  }
  ASSERT_TRUE(writer);
  int formatted = 0;
  Infof("before the cap {}", FormatProbe{&formatted});
  EXPECT_EQ(formatted, 1);
  while (writer->Dropped() == 0) Infof("filler {}", std::string(100, 'f'));

  // Taken once the filler loop has hit the cap, so it is at least 1 and the checks below compare
  // against it rather than a fixed number.
  const std::uint64_t dropped = writer->Dropped();
  Infof("past the cap {}", FormatProbe{&formatted});
  Warnf("past the cap {}", FormatProbe{&formatted});
  TraceError(Context(), "past the cap {}", FormatProbe{&formatted});
  EXPECT_EQ(formatted, 1) << "a dropped line was made";
  EXPECT_EQ(writer->Dropped(), dropped + 3);

  // With an output that wants the line again, the value is formatted once more, while the capped
  // file goes on counting the line as dropped.
  logger->SetOutput(StderrOutput());
  ::testing::internal::CaptureStderr();
  Infof("for standard error {}", FormatProbe{&formatted});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(formatted, 2);
  EXPECT_NE(err.find("for standard error probe"), std::string::npos) << err;
  EXPECT_EQ(writer->Dropped(), dropped + 4) << "the file still drops it";
  // This logger stays the default one after the test, so it is left quiet.
  logger->SetOutput(DiscardOutput());
  EXPECT_TRUE(writer->WaitForCleanup(10s));
}

// ZEL_LOG_MAX_MB: a whole number of MiB, 1 to 1 TiB; anything else is
// warned of and the default kept.
TEST(TraceLog, DayCapSetting) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    const char* value;  // null: not set
    std::uint64_t bytes;
    bool warned;
  };
  // Leading zeros are decimal, so "0500" is 500 MiB. An empty value counts as not set and draws no
  // warning. The top value, 1048576 MiB, is 2^40 bytes and one more is refused; a number too long
  // for 64 bits must be refused too, not wrapped round.
  const Case cases[] = {
      {nullptr, 64 * kMiB, false},  {"", 64 * kMiB, false},
      {"1", kMiB, false},           {"64", 64 * kMiB, false},
      {"0500", 500 * kMiB, false},  {"1048576", 1048576 * kMiB, false},
      {"1048577", 64 * kMiB, true}, {"0", 64 * kMiB, true},
      {"-1", 64 * kMiB, true},      {"+5", 64 * kMiB, true},
      {" 5", 64 * kMiB, true},      {"5 ", 64 * kMiB, true},
      {"1.5", 64 * kMiB, true},     {"10MB", 64 * kMiB, true},
      {"abc", 64 * kMiB, true},     {"99999999999999999999999", 64 * kMiB, true},
      {"\x1b[2J", 64 * kMiB, true},
  };
  for (const auto& c : cases) {
    // A std::string must not be built from a null pointer, so the unset row gets a name of its
    // own.
    const std::string name = c.value ? c.value : "<unset>";
    std::string warning;
    EXPECT_EQ(DayCapFromSetting(c.value, &warning), c.bytes) << name;
    if (!c.warned) {
      EXPECT_EQ(warning, "") << name;
      continue;
    }
    // The value is echoed with its control characters escaped, so the row with an escape sequence
    // cannot act on the terminal. The null row is not a warned one and never gets here.
    EXPECT_EQ(warning, "warning: ZEL_LOG_MAX_MB=" + EscapeControls(c.value) +
                           " is not a whole number of MiB from 1 to 1048576; the log keeps its "
                           "daily cap of 64 MiB\n")
        << name;
  }
}

}  // namespace
}  // namespace zel::tracelog
