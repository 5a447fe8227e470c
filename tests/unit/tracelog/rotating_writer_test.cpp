#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/log_file.h"
#include "support/platform.h"
#include "support/process.h"
#include "test_util.h"
#include "tracelog/rotating_writer.h"

namespace zel::tracelog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::ReadFile;
using testing::ScopedTZ;
using testing::SetMtime;
using testing::TempDir;
using testing::Utc;
using testing::WriteFile;

// A writer in a scratch directory whose clock the test moves.
class RotatingWriterTest : public ::testing::Test {
 protected:
  RotatingWriterTest() : writer_(dir_ / "zel.%Y%m%d.log", 72h, [this] { return now_; }) {}

  std::string path(const std::string& name) const { return dir_ / name; }
  void write(const std::string& line) { ASSERT_TRUE(writer_.Write(line).ok()) << line; }

  ScopedTZ tz_{"CST-8"};  // local midnight is 16:00 UTC
  TempDir dir_;
  system_clock::time_point now_ = Utc(6, 10h);  // 18:00 local on the 6th
  RotatingWriter writer_;
};

TEST_F(RotatingWriterTest, CrossingLocalMidnightSwitchesFilesAndCleansUp) {
  write("first\n");
  write("second\n");
  const std::string day6 = path("zel.20240506.log");
  EXPECT_EQ(ReadFile(day6), "first\nsecond\n");
  EXPECT_TRUE(testing::IsOpen(day6));
  if (zel::testing::kPermissionBits) {
    EXPECT_EQ(testing::Mode(day6), 0600u & ~testing::Umask());
  }
  ASSERT_TRUE(writer_.WaitForCleanup(10s));

  // An old file that only a clean-up at the day change can remove.
  const std::string old = path("zel.20240501.log");
  WriteFile(old, "old\n");
  SetMtime(old, now_ - 100h);

  now_ = Utc(6, 15h + 59min + 59s + 999999999ns);  // 23:59:59.999999999 local
  write("before midnight\n");
  EXPECT_EQ(writer_.CurrentFile(), day6);
  EXPECT_TRUE(fs::exists(old)) << "no clean-up without a new file";

  now_ = Utc(6, 16h);  // 00:00 local on the 7th
  write("after midnight\n");
  const std::string day7 = path("zel.20240507.log");
  EXPECT_EQ(writer_.CurrentFile(), day7);
  EXPECT_EQ(ReadFile(day6), "first\nsecond\nbefore midnight\n");
  EXPECT_EQ(ReadFile(day7), "after midnight\n");
  EXPECT_FALSE(testing::IsOpen(day6)) << "old file left open";
  EXPECT_TRUE(testing::IsOpen(day7));

  ASSERT_TRUE(writer_.WaitForCleanup(10s));
  EXPECT_FALSE(fs::exists(old)) << "clean-up did not run at the day change";
  EXPECT_FALSE(fs::exists(day7 + "_lock")) << "lock left behind";
  EXPECT_TRUE(fs::exists(day6));
}

TEST_F(RotatingWriterTest, CleanUpByModificationTimeAndPattern) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;
    bool deleted;
  };
  const Case cases[] = {
      {"zel.20240503.log", 72h, true},          // exactly the maximum age
      {"zel.20240502.log", 72h + 1s, true},     // older
      {"zel.20240504.log", 72h - 1ns, false},   // just younger
      {"zel.20240505.log", 72h - 1s, false},    // younger
      {"zel.19990101.log", 1h, false},          // an old name counts for nothing
      {"zel.anything at all.log", 100h, true},  // any middle part matches
      {"zel.20240101.log_lock", 100h, false},   // not a log file
      {"other.20240101.log", 100h, false},      // another prefix
      {"zel.20240101.txt", 100h, false},        // another extension
  };
  for (const auto& c : cases) {
    WriteFile(path(c.name), "x\n");
    SetMtime(path(c.name), now_ - c.age);
  }
  write("line\n");
  ASSERT_TRUE(writer_.WaitForCleanup(10s));
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(path(c.name)), !c.deleted) << c.name;
  }
  EXPECT_EQ(ReadFile(path("zel.20240506.log")), "line\n");
}

TEST_F(RotatingWriterTest, StaleLockSkipsCleanUpWithNotice) {
  const std::string old = path("zel.20240501.log");
  WriteFile(old, "old\n");
  SetMtime(old, now_ - 100h);
  const std::string lock = path("zel.20240506.log_lock");
  WriteFile(lock, "");

  ::testing::internal::CaptureStderr();
  const Error err = writer_.Write("line\n");
  const std::string notice = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(notice.rfind("failed to rotate", 0), 0u) << notice;
  EXPECT_EQ(notice.back(), '\n');
  EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1);
  EXPECT_EQ(ReadFile(path("zel.20240506.log")), "line\n");
  ASSERT_TRUE(writer_.WaitForCleanup(10s));
  EXPECT_TRUE(fs::exists(old)) << "clean-up ran despite the lock";
  EXPECT_TRUE(fs::exists(lock)) << "another process's lock removed";
}

// A link planted under the day's name must not redirect the lines: they go
// to standard error after one warning, and the next day's file is used.
TEST_F(RotatingWriterTest, RefusesSymbolicLinkUnderTheDaysName) {
  const std::string victim = path("victim");
  WriteFile(victim, "keep\n");
  std::error_code ec;
  fs::create_symlink(victim, path("zel.20240506.log"), ec);
  if (ec) GTEST_SKIP() << "this system cannot make a symbolic link here: " << ec.message();

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(writer_.Write("line\n").ok());
  EXPECT_TRUE(writer_.Write("more\n").ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string warning =
      "warning: log file " + path("zel.20240506.log") + " is a symbolic link";
  EXPECT_EQ(err.rfind(warning, 0), 0u) << err;
  EXPECT_EQ(err.substr(err.find('\n') + 1), "line\nmore\n") << err;
  EXPECT_NE(err.find(": not written to; the log goes to standard error only\n"), std::string::npos)
      << err;
  EXPECT_EQ(ReadFile(victim), "keep\n");
  EXPECT_EQ(writer_.CurrentFile(), "");

  now_ += 24h;
  ::testing::internal::CaptureStderr();
  write("next day\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "warned once";
  EXPECT_EQ(ReadFile(path("zel.20240507.log")), "next day\n");
  EXPECT_EQ(ReadFile(victim), "keep\n");
  EXPECT_TRUE(writer_.WaitForCleanup(10s));
}

// What another user (or anyone who could write the folder) left where the
// log goes. Its owner could read what is written there, or have the lines
// land in a file of their choosing: nothing is written to it, the lines go
// to standard error after one warning, and nothing is added to the folder.
struct PlantedCase {
  const char* name;
  bool otherUser;  // the case needs root, to give files to uid 65534
  // Prepares the log folder `logs` and the day's file `day`; false, with
  // *why, when this system cannot make what the case plants.
  std::function<bool(const std::string& logs, const std::string& day, std::string* why)> plant;
  // The warning after "warning: " is warnStart (with {logs} and {day}
  // filled in), anything, then warnEnd.
  std::string warnStart;
  std::string warnEnd;
};

void PrintTo(const PlantedCase& c, std::ostream* os) {
  *os << c.name;
}

// A log folder of this user's that no one else may use, so that the only
// warning is the one about what was planted in it.
void makePrivateDir(const std::string& path) {
  if (zel::testing::kAccessLists) {
    ASSERT_TRUE(zel::testing::MakeDirWithAccessList(
        path, "D:P(A;OICI;FA;;;" + zel::testing::OwnSid() + ")"));
  } else {
    fs::create_directory(path);
    fs::permissions(path, fs::perms::owner_all);
  }
}

std::string fill(std::string text, const std::string& logs, const std::string& day) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{logs}", logs}, {"{day}", day}}) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

bool giveAway(const std::string& path, std::string* why) {
  const bool ok = zel::testing::GiveToOtherUser(path, why);
  EXPECT_TRUE(ok) << *why;
  return ok;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PlantedLogTest : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedLogTest, IsNotWrittenToAndTheLogGoesToStandardError) {
  const PlantedCase& c = GetParam();
  std::string why;
  if (c.otherUser && !zel::testing::CanActAsOtherUser(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string logs = dir / "zellogs";
  const auto now = Utc(6, 10h);
  ScopedTZ tz("UTC0");
  const std::string day = logs + "/zel.20240506.log";
  if (!c.plant(logs, day, &why)) {
    ASSERT_FALSE(HasFailure());
    GTEST_SKIP() << why;
  }
  // What was planted, as it was: nothing of it may change.
  const std::vector<std::string> before = listing(logs);
  std::vector<std::pair<std::string, std::string>> contents;
  for (const std::string& name : before) {
    if (fs::is_regular_file(logs + "/" + name)) {
      contents.emplace_back(name, ReadFile(logs + "/" + name));
    }
  }
  const std::vector<std::string> outside = listing(dir.path());

  RotatingWriter writer(logs + "/zel.%Y%m%d.log", 72h, [now] { return now; });
  ::testing::internal::CaptureStderr();
  // Bounded: a FIFO opened for writing would wait for a reader for ever.
  auto writes = std::async(std::launch::async, [&writer] {
    return writer.Write("first\n").ok() && writer.Write("second\n").ok();
  });
  if (writes.wait_for(10s) != std::future_status::ready) {
    std::ifstream release(day);  // a reader lets a stuck open go on
    writes.wait();
    (void)::testing::internal::GetCapturedStderr();
    FAIL() << "a line waited on what was planted";
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(writes.get());

  const std::string start = "warning: " + fill(c.warnStart, logs, day);
  const std::string end =
      c.warnEnd + ": not written to; the log goes to standard error only\nfirst\nsecond\n";
  EXPECT_EQ(err.rfind(start, 0), 0u) << err;
  EXPECT_TRUE(err.size() >= end.size() &&
              err.compare(err.size() - end.size(), end.size(), end) == 0)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << "one warning: " << err;
  EXPECT_EQ(writer.CurrentFile(), "");
  EXPECT_EQ(listing(logs), before) << "something was added";
  for (const auto& [name, text] : contents) EXPECT_EQ(ReadFile(logs + "/" + name), text) << name;
  EXPECT_EQ(listing(dir.path()), outside);
  EXPECT_TRUE(writer.WaitForCleanup(10s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLogTest,
    ::testing::Values(
        PlantedCase{"FolderOfAnotherUser", true,
                    [](const std::string& logs, const std::string&, std::string* why) {
                      makePrivateDir(logs);
                      return giveAway(logs, why);
                    },
                    "log folder {logs} is owned by ", "uid 65534), not by you"},
        PlantedCase{"LinkToAFolderOfAnotherUser", true,
                    [](const std::string& logs, const std::string&, std::string* why) {
                      const std::string theirs = logs + "-theirs";
                      fs::create_directory(theirs);
                      fs::create_directory_symlink(theirs, logs);
                      return giveAway(theirs, why);
                    },
                    "log folder {logs} is owned by ", "uid 65534), not by you"},
        PlantedCase{"WorldWritableFileOfAnotherUser", true,
                    [](const std::string& logs, const std::string& day, std::string* why) {
                      makePrivateDir(logs);
                      WriteFile(day, "planted\n");
                      fs::permissions(day, fs::perms::all & ~fs::perms::owner_exec &
                                               ~fs::perms::group_exec & ~fs::perms::others_exec);
                      return giveAway(day, why);
                    },
                    "log file {day} is owned by ", "uid 65534)"},
        PlantedCase{"SecondNameOfAFileElsewhere", false,
                    [](const std::string& logs, const std::string& day, std::string* why) {
                      makePrivateDir(logs);
                      WriteFile(logs + "/../victim", "keep\n");
                      std::error_code ec;
                      fs::create_hard_link(logs + "/../victim", day, ec);
                      *why = "this system cannot make a hard link here: " + ec.message();
                      return !ec;
                    },
                    "log file {day} is a file with 2 names (hard links)", ""},
        PlantedCase{"Fifo", false,
                    [](const std::string& logs, const std::string& day, std::string* why) {
                      makePrivateDir(logs);
                      return zel::testing::MakeFifo(day, why);
                    },
                    "log file {day} is not a plain file", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A 100-byte line, numbered.
std::string hundred(int i) {
  std::string line = "line " + std::to_string(i) + " ";
  line.resize(99, '.');
  return line + "\n";
}

// The day's cap: lines stop where the next would pass it (less the room
// kept for the two count lines), each later line is counted whether the
// writer or its caller's check drops it, the count goes into the old day's
// file when the next day starts, and the new day starts afresh.
TEST_F(RotatingWriterTest, DaysCapDropsAndCountsLines) {
  writer_.SetDayCap(4096);  // lines up to 3072 bytes
  EXPECT_FALSE(writer_.Drops()) << "nothing to drop yet";
  for (int i = 0; i < 40; ++i) write(hundred(i));
  int droppedByCheck = 0;
  for (int i = 40; i < 60; ++i) droppedByCheck += writer_.Drops() ? 1 : 0;
  EXPECT_EQ(droppedByCheck, 20) << "the day is capped: callers need not make their lines";
  EXPECT_EQ(writer_.Dropped(), 30u);

  std::string want;
  for (int i = 0; i < 30; ++i) want += hundred(i);
  want +=
      "the log of 2024-05-06 reached its cap of 4096 bytes (ZEL_LOG_MAX_MB): the day's later lines "
      "are dropped, 1 so far\n";
  EXPECT_EQ(ReadFile(path("zel.20240506.log")), want);

  now_ += 6h;  // 00:00 local on the 7th
  EXPECT_FALSE(writer_.Drops()) << "a new day";
  write("next day\n");
  want +=
      "the log of 2024-05-06 stopped at its cap of 4096 bytes (ZEL_LOG_MAX_MB): 30 lines dropped "
      "in "
      "all\n";
  EXPECT_EQ(ReadFile(path("zel.20240506.log")), want);
  EXPECT_LE(want.size(), 4096u);
  EXPECT_EQ(writer_.Dropped(), 0u);
  writer_.Finish();  // nothing dropped today: nothing to say
  EXPECT_EQ(ReadFile(path("zel.20240507.log")), "next day\n");
  EXPECT_TRUE(writer_.WaitForCleanup(10s));
}

// Threads writing at once (the lock covers the bookkeeping, not the write):
// every line lands whole and in its thread's order, the day's cap holds,
// and what was not written is counted.
TEST_F(RotatingWriterTest, LinesOfThreadsAtOnceLandWholeInOrderUnderTheCap) {
  constexpr std::uint64_t kCap = 64 * 1024;
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;  // of 100 bytes each: three times the cap
  writer_.SetDayCap(kCap);
  const std::string pad(72, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = fmt::format("thread {} line {:05} {}\n", t, i, pad);
        EXPECT_TRUE(writer_.Write(line).ok()) << line;
      }
    });
  }
  for (auto& t : threads) t.join();
  writer_.Finish();

  const std::string file = ReadFile(path("zel.20240506.log"));
  EXPECT_LE(file.size(), kCap);
  std::vector<int> next(kThreads, 0);
  std::uint64_t droppedInAll = 0;
  std::size_t from = 0;
  for (std::size_t end; (end = file.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = file.substr(from, end - from);
    int t = -1, i = -1;
    char rest[80] = {};
    unsigned long long dropped = 0;
    if (std::sscanf(line.c_str(), "thread %d line %d %79s", &t, &i, rest) == 3) {
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(i, next[static_cast<std::size_t>(t)]) << "out of order: " << line;
      EXPECT_EQ(rest, pad) << "not whole: " << line;
      next[static_cast<std::size_t>(t)] = i + 1;
    } else if (const auto at = line.find("): ");
               line.find("stopped at its cap") != std::string::npos && at != std::string::npos &&
               std::sscanf(line.c_str() + at, "): %llu", &dropped) == 1) {
      droppedInAll = dropped;
    } else {
      EXPECT_NE(line.find("reached its cap"), std::string::npos) << "a line of no one: " << line;
    }
  }
  EXPECT_EQ(from, file.size()) << "the file ends in a whole line";
  std::uint64_t written = 0;
  for (int n : next) written += static_cast<std::uint64_t>(n);
  EXPECT_EQ(written + droppedInAll, std::uint64_t{kThreads} * kLines)
      << written << " written, " << droppedInAll << " counted as dropped";
}

// A file that another process capped already: no second cap line, but this
// writer's count at its end.
TEST_F(RotatingWriterTest, DayCappedByAnotherProcess) {
  const std::string full = std::string(3071, 'o') + "\n";  // at the 3072 bytes of lines
  WriteFile(path("zel.20240506.log"), full);
  writer_.SetDayCap(4096, [](std::string_view message, system_clock::time_point) {
    return "[notice] " + std::string(message) + "\n";
  });
  write(hundred(1));
  write(hundred(2));
  EXPECT_TRUE(writer_.Drops());
  EXPECT_EQ(ReadFile(path("zel.20240506.log")), full);
  writer_.Finish();
  EXPECT_EQ(ReadFile(path("zel.20240506.log")),
            full +
                "[notice] the log of 2024-05-06 stopped at its cap of 4096 bytes "
                "(ZEL_LOG_MAX_MB): 3 lines dropped in all\n");
  EXPECT_TRUE(writer_.WaitForCleanup(10s));
}

TEST(RotatingWriter, DirectoryCreatedWithMissingAncestorsOnFirstWriteOnly) {
  // With no mask at all, what the writer asks for is what it gets: private.
  zel::testing::ScopedUmask noMask(0);
  TempDir dir;
  const auto now = system_clock::now();
  const std::string file =
      dir / ("a/b/svc." + zel::testing::LogDay(system_clock::to_time_t(now)) + ".log");
  RotatingWriter writer(dir / "a/b/svc.%Y%m%d.log", 72h, [now] { return now; });
  EXPECT_FALSE(fs::exists(dir / "a")) << "made before any line";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(writer.Write("x\n").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a folder of its own needs no warning";
  if (zel::testing::kPermissionBits) {
    EXPECT_EQ(testing::Mode(dir / "a"), 0700u);
    EXPECT_EQ(testing::Mode(dir / "a/b"), 0700u);
    EXPECT_EQ(testing::Mode(file), 0600u);
  }

  EXPECT_EQ(ReadFile(file), "x\n");
  EXPECT_EQ(writer.Glob(), dir / "a/b/svc.*.log");
  EXPECT_TRUE(writer.WaitForCleanup(10s));
}

// The entries of an access list in the system's text form, "(A;OICI;FA;;;SY)"
// each.
std::vector<std::string> entries(const std::string& sddl) {
  std::vector<std::string> out;
  for (std::size_t at = sddl.find('('); at != std::string::npos; at = sddl.find('(', at + 1)) {
    out.push_back(sddl.substr(at, sddl.find(')', at) - at + 1));
  }
  return out;
}

// Whether an access list grants only this user, SYSTEM and Administrators,
// and this user all rights.
::testing::AssertionResult isPrivate(const std::string& sddl) {
  const std::string own = zel::testing::OwnSid();
  bool ownAll = false;
  for (const std::string& e : entries(sddl)) {
    const std::size_t semi = e.rfind(';');
    const std::string sid = e.substr(semi + 1, e.size() - semi - 2);
    if (sid != own && sid != "SY" && sid != "BA") {
      return ::testing::AssertionFailure() << sddl << " lets " << sid << " in";
    }
    ownAll = ownAll || (sid == own && e.find(";FA;") != std::string::npos);
  }
  if (!ownAll) return ::testing::AssertionFailure() << sddl << " does not give " << own << " all";
  return ::testing::AssertionSuccess();
}

// Windows: what the writer makes carries an access list of its own, none of
// its parent's, even under a folder open to everyone: this user, SYSTEM and
// Administrators (as Linux makes it 0700 and 0600). (Wine keeps no access
// list: it reads one back from the Unix mode it made of it.)
TEST(RotatingWriter, FoldersAndFilesItMakesHaveAPrivateAccessList) {
  if (!zel::testing::kAccessLists) GTEST_SKIP() << "no access lists on this system";
  const std::string own = zel::testing::OwnSid();
  ASSERT_FALSE(own.empty());
  TempDir dir;
  const std::string open = dir / "open";
  ASSERT_TRUE(
      zel::testing::MakeDirWithAccessList(open, "D:P(A;OICI;FA;;;WD)(A;OICI;FA;;;" + own + ")"));
  ASSERT_NE(zel::testing::AccessList(open).find(";WD)"), std::string::npos)
      << zel::testing::AccessList(open);
  const auto now = system_clock::now();
  const std::string file =
      open + "/shared/zellogs/zel." + zel::testing::LogDay(system_clock::to_time_t(now)) + ".log";
  RotatingWriter writer(open + "/shared/zellogs/zel.%Y%m%d.log", 72h, [now] { return now; });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(writer.Write("x\n").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a folder of its own needs no warning";
  EXPECT_TRUE(isPrivate(zel::testing::AccessList(open + "/shared")));
  EXPECT_TRUE(isPrivate(zel::testing::AccessList(open + "/shared/zellogs")));
  EXPECT_TRUE(isPrivate(zel::testing::AccessList(file)));
  EXPECT_EQ(ReadFile(file), "x\n");
  EXPECT_TRUE(writer.WaitForCleanup(10s));
}

// Windows: a log folder that exists with an entry letting others in is
// left as it is, with one warning naming them; one that lets in only this
// user, SYSTEM, Administrators or (for what they create) creators, or lets
// others only pass through, is private.
struct OpenFolderCase {
  const char* name;
  std::string entries;             // after this user's full control
  std::vector<std::string> needs;  // SIDs the system must keep for the case to mean anything
  std::string who;                 // named by the warning; "" for none
};

class OpenLogFolderTest : public ::testing::TestWithParam<OpenFolderCase> {};

TEST_P(OpenLogFolderTest, IsWarnedOfOnceAndLeftAsItIs) {
  if (!zel::testing::kAccessLists) GTEST_SKIP() << "no access lists on this system";
  const OpenFolderCase& c = GetParam();
  const std::string own = zel::testing::OwnSid();
  ASSERT_FALSE(own.empty());
  TempDir dir;
  const std::string logs = dir / "zellogs";
  ASSERT_TRUE(
      zel::testing::MakeDirWithAccessList(logs, "D:P(A;OICI;FA;;;" + own + ")" + c.entries));
  const std::string before = zel::testing::AccessList(logs);
  for (const std::string& sid : c.needs) {
    if (before.find(";" + sid + ")") == std::string::npos) {
      GTEST_SKIP() << "Wine keeps an access list only as Unix mode bits (owner, group, "
                      "everyone): it cannot hold an entry for "
                   << sid << " (read back: " << before << ")";
    }
  }
  const auto now = system_clock::now();
  RotatingWriter writer(logs + "/zel.%Y%m%d.log", 72h, [now] { return now; });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(writer.Write("first\n").ok());
  ASSERT_TRUE(writer.Write("second\n").ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (c.who.empty()) {
    EXPECT_EQ(err, "") << before;
  } else {
    EXPECT_EQ(err, "warning: log folder " + logs + " is open to other users (access for " + c.who +
                       "); left as it is: make it private (Properties, Security: only yourself, "
                       "SYSTEM and Administrators) to keep the log to yourself\n")
        << before;
  }
  EXPECT_EQ(zel::testing::AccessList(logs), before) << "the owner's folder was changed";
  EXPECT_TRUE(isPrivate(zel::testing::AccessList(writer.CurrentFile())))
      << "the file is private all the same";
  EXPECT_TRUE(writer.WaitForCleanup(10s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenLogFolderTest,
    ::testing::Values(OpenFolderCase{"EveryoneReads", "(A;OICI;FR;;;WD)", {"WD"}, "Everyone"},
                      OpenFolderCase{
                          "UsersReadAndList", "(A;OICI;0x1200a9;;;BU)", {"BU"}, "BUILTIN\\Users"},
                      OpenFolderCase{"AuthenticatedUsersChangeItsFiles",
                                     "(A;OICIIO;FA;;;AU)",
                                     {"AU"},
                                     "NT AUTHORITY\\Authenticated Users"},
                      OpenFolderCase{"TwoOthers",
                                     "(A;OICI;FR;;;WD)(A;OICI;FR;;;BU)",
                                     {"WD", "BU"},
                                     "Everyone, BUILTIN\\Users"},
                      OpenFolderCase{"OnlyYours", "", {}, ""},
                      OpenFolderCase{"TheSystemsOwn",
                                     "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)",
                                     {"BA", "CO"},
                                     ""},
                      OpenFolderCase{"OthersOnlyPassThrough", "(A;;0x100020;;;WD)", {"WD"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::tracelog
