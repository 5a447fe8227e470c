// The detached start, the tool runs and the server role's standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/process/process.h"
#include "test_support.h"

namespace zel::client::process {
namespace {

using V = std::vector<std::string>;

TEST(DaemonEnvironment, ReplacesAnInheritedMarker) {
  struct Case {
    V in;
    V want;
  } cases[] = {
      {{}, {"ZEL_DAEMON=SUB_PROCESS"}},
      {{"A=1", "B=2"}, {"A=1", "B=2", "ZEL_DAEMON=SUB_PROCESS"}},
      {{"ZEL_DAEMON=other", "A=1"}, {"A=1", "ZEL_DAEMON=SUB_PROCESS"}},
      {{"ZEL_DAEMON=", "ZEL_DAEMON=SUB_PROCESS"}, {"ZEL_DAEMON=SUB_PROCESS"}},
      {{"ZEL_DAEMONX=1", "XZEL_DAEMON=1"},
       {"ZEL_DAEMONX=1", "XZEL_DAEMON=1", "ZEL_DAEMON=SUB_PROCESS"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DaemonEnvironment(c.in), c.want);
}

std::string link(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? "<" + ec.message() + ">" : target.string();
}

// Fields of /proc/<pid>/stat after the command name.
std::vector<std::string> statFields(long pid) {
  std::string stat = zel::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  std::string rest = stat.substr(stat.rfind(')') + 2);
  std::stringstream ss(rest);
  for (std::string f; ss >> f;) fields.push_back(f);
  return fields;  // [0] state, [1] ppid, [2] pgrp, [3] session
}

TEST(StartDetached, OwnSessionNullStdioOnlyStdoutInherited) {
  // A descriptor the child must not inherit, deliberately without CLOEXEC.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  Result<long> pid =
      StartDetached("/bin/sleep", {"30"}, DaemonEnvironment({"A=1", "ZEL_DAEMON=x"}));
  ::close(leak);
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  std::string proc = "/proc/" + std::to_string(*pid);

  // posix_spawn returns once the child has passed the point of no return in
  // exec: the kernel may not have published the new environment yet, and the
  // dynamic loader briefly holds descriptors of its own while it maps the
  // libraries. Look until the child has settled (a leaked descriptor stays).
  auto openFds = [&] {
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
      fds.push_back(e.path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
    return fds;
  };
  std::vector<std::string> fds;
  std::string environ;
  for (int i = 0; i < 200; ++i) {
    fds = openFds();
    environ = zel::testing::ReadFile(proc + "/environ");
    if (!environ.empty() && fds == V{"0", "1", "2"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string fd0 = link(proc + "/fd/0");
  std::string fd1 = link(proc + "/fd/1");
  std::string fd2 = link(proc + "/fd/2");
  std::vector<std::string> stat = statFields(*pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);

  EXPECT_EQ(fds, (V{"0", "1", "2"}));
  EXPECT_EQ(fd0, "/dev/null");
  EXPECT_EQ(fd2, "/dev/null");
  EXPECT_EQ(fd1, link("/proc/self/fd/1"));
  ASSERT_GE(stat.size(), 4u);
  EXPECT_EQ(stat[3], std::to_string(*pid)) << "leads a session of its own";
  EXPECT_EQ(environ, std::string("A=1\0ZEL_DAEMON=SUB_PROCESS\0", 27));
}

TEST(StartDetached, MissingProgramIsAnError) {
  Result<long> pid = StartDetached("/nonexistent/zel", {}, {});
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().text(), "/nonexistent/zel: No such file or directory");
}

TEST(SelfExecutable, IsThisBinary) {
  EXPECT_EQ(std::filesystem::path(SelfExecutable()).filename(), "client_process_test");
}

TEST(RunTool, DeathBySignalIsAnError) {
  zel::testing::ScratchDir dir("signal-tool");
  std::string path = dir.path() + "/selfkill";
  std::ofstream(path) << "#!/bin/sh\nkill -9 $$\n";
  ::chmod(path.c_str(), 0755);
  EXPECT_EQ(RunTool(path, {}, true).text(), path + ": killed by signal 9");
  EXPECT_TRUE(RunTool("/bin/true", {}, true).ok());
  EXPECT_EQ(RunTool("/bin/false", {}, true).text(), "/bin/false: exit status 1");
}

// Standard output is swapped for a pipe so that what reaches it, and when
// its writing end is let go, can be seen.
class QuietStdoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(pipe_[1], STDOUT_FILENO);
    ::close(pipe_[1]);
  }
  void TearDown() override {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
  }
  // Gives the test's standard output back; the pipe's writing end then lives
  // only where the code under test kept it.
  void giveBackStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
  }
  // Reads the pipe until its end or 2 s; "<open>" when the end never came.
  std::string drain() {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      pollfd p{pipe_[0], POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return got + "<open>";
      char buf[256];
      ssize_t n = ::read(pipe_[0], buf, sizeof(buf));
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(QuietStdoutTest, QuietThenRestore) {
  QuietStdout quiet;
  std::printf("before ");  // still buffered: Quiet must flush it first
  Error err = quiet.Quiet();
  std::printf("hidden ");
  std::fflush(stdout);
  quiet.Restore();
  std::printf("after");
  giveBackStdout();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(drain(), "before after");
}

TEST_F(QuietStdoutTest, DropLetsTheReaderSeeTheEnd) {
  QuietStdout quiet;
  std::printf("line\n");
  Error err = quiet.Quiet();
  quiet.Drop();
  quiet.Restore();  // nothing left to restore
  std::printf("lost\n");
  giveBackStdout();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(drain(), "line\n");
}

TEST_F(QuietStdoutTest, HeldOriginalKeepsTheReaderWaiting) {
  QuietStdout quiet;
  Error err = quiet.Quiet();
  giveBackStdout();
  std::string got = drain();
  quiet.Restore();  // back onto the test's own stdout copy; harmless
  giveBackStdout();
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(got, "<open>");
}

}  // namespace
}  // namespace zel::client::process
