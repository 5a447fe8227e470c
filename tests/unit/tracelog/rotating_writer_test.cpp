#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "support/log_file.h"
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

// A link planted under the day's name must not redirect the lines.
TEST_F(RotatingWriterTest, RefusesSymbolicLinkUnderTheDaysName) {
  const std::string victim = path("victim");
  WriteFile(victim, "keep\n");
  std::error_code ec;
  fs::create_symlink(victim, path("zel.20240506.log"), ec);
  if (ec) GTEST_SKIP() << "this system cannot make a symbolic link here: " << ec.message();

  EXPECT_FALSE(writer_.Write("line\n").ok());
  EXPECT_EQ(ReadFile(victim), "keep\n");
  EXPECT_EQ(writer_.CurrentFile(), "");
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

}  // namespace
}  // namespace zel::tracelog
