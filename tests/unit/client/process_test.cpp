// The detached start and its start signal, the tool runs and the server
// role's standard output.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
      // A start signal is handed out by StartDetached alone, never inherited.
      {{"ZEL_READY_FD=3", "A=1", "ZEL_READY_FDX=1"},
       {"A=1", "ZEL_READY_FDX=1", "ZEL_DAEMON=SUB_PROCESS"}},
      // The server never holds the farm token the client was given.
      {{"ZEL_TOKEN=secret", "A=1", "ZEL_TOKENS=1", "ZEL_TOKEN="},
       {"A=1", "ZEL_TOKENS=1", "ZEL_DAEMON=SUB_PROCESS"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DaemonEnvironment(c.in), c.want);
}

TEST(SelfExecutable, IsThisBinary) {
  // "client_process_test", with ".exe" on Windows.
  EXPECT_EQ(std::filesystem::path(SelfExecutable()).stem(), "client_process_test");
}

// The rest reads the started server's descriptors, session and environment
// from /proc, and makes its signals and pipes with POSIX calls; the Windows
// start is checked end to end (client_e2e_test).
#ifndef _WIN32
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

// Nothing of the caller's: a caller reading its own output to the end must
// not wait for the server.
TEST(StartDetached, OwnSessionNullStdioNothingInherited) {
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
  EXPECT_EQ(fd1, "/dev/null");
  EXPECT_EQ(fd2, "/dev/null");
  ASSERT_GE(stat.size(), 4u);
  EXPECT_EQ(stat[3], std::to_string(*pid)) << "leads a session of its own";
  EXPECT_EQ(environ, std::string("A=1\0ZEL_DAEMON=SUB_PROCESS\0", 27));
}

// The inode of a pipe descriptor's link target, "pipe:[<inode>]".
std::string pipeOf(const std::string& fdPath) {
  return link(fdPath);
}

TEST(StartDetached, TheReadyEndIsTheOnlyExtraDescriptor) {
  Result<ReadyPipe> ready = ReadyPipe::Open();
  ASSERT_TRUE(ready.ok()) << ready.error().text();
  std::string writeEnd = pipeOf("/proc/self/fd/" + std::to_string(ready->WriteEnd()));
  Result<long> pid = StartDetached("/bin/sleep", {"30"}, DaemonEnvironment({"A=1"}), &*ready);
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  EXPECT_EQ(ready->WriteEnd(), -1) << "the parent let go of the writing end";
  std::string proc = "/proc/" + std::to_string(*pid);
  std::vector<std::string> fds;
  std::string environ;
  for (int i = 0; i < 200; ++i) {
    fds.clear();
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
      fds.push_back(e.path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
    environ = zel::testing::ReadFile(proc + "/environ");
    if (!environ.empty() && fds == V{"0", "1", "2", "3"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string fd3 = pipeOf(proc + "/fd/3");
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);

  EXPECT_EQ(fds, (V{"0", "1", "2", "3"}));
  EXPECT_EQ(fd3, writeEnd);
  EXPECT_EQ(environ, std::string("A=1\0ZEL_DAEMON=SUB_PROCESS\0ZEL_READY_FD=3\0", 42));
  // Only the child held the writing end: its death is the pipe's end.
  EXPECT_EQ(ready->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)),
            ReadyPipe::Signal::kClosed);
}

struct SignalCase {
  const char* name;
  std::string script;  // run by /bin/sh; $ZEL_READY_FD names the writing end
  ReadyPipe::Signal want;
  V output = {};  // the lines handed on to print, in order
};

class ReadyPipeTest : public ::testing::TestWithParam<SignalCase> {};

// What the client makes of what a started process does with its end.
TEST_P(ReadyPipeTest, Wait) {
  const SignalCase& c = GetParam();
  Result<ReadyPipe> ready = ReadyPipe::Open();
  ASSERT_TRUE(ready.ok()) << ready.error().text();
  Result<long> pid =
      StartDetached("/bin/sh", {"-c", c.script}, DaemonEnvironment(CurrentEnvironment()), &*ready);
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  // Generous for the signals that come; the time-out case waits it out.
  auto bound = c.want == ReadyPipe::Signal::kTimedOut ? std::chrono::milliseconds(300)
                                                      : std::chrono::milliseconds(10000);
  V output;
  ReadyPipe::Signal got = ready->Wait(std::chrono::steady_clock::now() + bound,
                                      [&](const std::string& line) { output.push_back(line); });
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadyPipeTest,
    ::testing::Values(
        SignalCase{"ReadyLine", "echo ready >&$ZEL_READY_FD; exec sleep 30",
                   ReadyPipe::Signal::kReady},
        SignalCase{
            "ReadyLineInPieces",
            "printf rea >&$ZEL_READY_FD; sleep 0.1; printf 'dy\\n' >&$ZEL_READY_FD; exec sleep 30",
            ReadyPipe::Signal::kReady},
        SignalCase{"ExitWithoutLine", "exit 0", ReadyPipe::Signal::kClosed},
        SignalCase{"CloseWithoutLine", "exec 3>&-; exec sleep 30", ReadyPipe::Signal::kClosed},
        SignalCase{"OtherLine", "echo nope >&$ZEL_READY_FD; exec sleep 30",
                   ReadyPipe::Signal::kClosed},
        SignalCase{"LineWithoutEnd", "printf ready >&$ZEL_READY_FD; exit 0",
                   ReadyPipe::Signal::kClosed},
        SignalCase{"Silence", "exec sleep 30", ReadyPipe::Signal::kTimedOut},
        SignalCase{"OutputThenReady",
                   "printf 'out * a\\nout \\nout b c\\nready\\nout late\\n' >&$ZEL_READY_FD; "
                   "exec sleep 30",
                   ReadyPipe::Signal::kReady, V{"* a", "", "b c"}},
        SignalCase{"OutputInPiecesThenTheEnd",
                   "printf 'out hi' >&$ZEL_READY_FD; sleep 0.1; printf 'nt\\n' >&$ZEL_READY_FD; "
                   "exit 0",
                   ReadyPipe::Signal::kClosed, V{"hint"}},
        SignalCase{"OutputThenSilence", "echo out waiting >&$ZEL_READY_FD; exec sleep 30",
                   ReadyPipe::Signal::kTimedOut, V{"waiting"}},
        SignalCase{"OutputThenOtherLine",
                   "printf 'out a\\nnope\\nready\\n' >&$ZEL_READY_FD; exec sleep 30",
                   ReadyPipe::Signal::kClosed, V{"a"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The server's end, taken from the environment of this process.
class ReadyNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0); }
  void TearDown() override {
    ::unsetenv(kReadyEnv);
    for (int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Everything the reading end gets until the end (bounded): "<open>" at the
  // end when no end came.
  std::string drain() {
    std::string got;
    for (;;) {
      pollfd p{pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return got + "<open>";
      char buf[64];
      ssize_t n = ::read(pipe_[0], buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The notifier owns the writing end from here on.
  ReadyNotifier take(const std::string& value) {
    ::setenv(kReadyEnv, value.c_str(), 1);
    ReadyNotifier n = ReadyNotifier::FromEnvironment();
    if (n.Present()) pipe_[1] = -1;
    return n;
  }
  int pipe_[2] = {-1, -1};
};

TEST_F(ReadyNotifierTest, ReadyLineThenTheEnd) {
  ReadyNotifier n = take(std::to_string(pipe_[1]));
  ASSERT_TRUE(n.Present());
  EXPECT_EQ(std::getenv(kReadyEnv), nullptr) << "the entry is not passed on";
  n.NotifyReady();
  n.NotifyReady();  // once only
  EXPECT_EQ(drain(), "ready\n");
}

TEST_F(ReadyNotifierTest, OutputLinesBeforeTheReadyLine) {
  ReadyNotifier n = take(std::to_string(pipe_[1]));
  ASSERT_TRUE(n.Present());
  n.Say("* one");
  n.Say("two\nthree");  // each line of its own
  n.Say("");
  n.NotifyReady();
  n.Say("after");  // the end has been written: nothing
  EXPECT_EQ(drain(), "out * one\nout two\nout three\nout \nready\n");
}

TEST_F(ReadyNotifierTest, CloseSaysNothing) {
  {
    ReadyNotifier n = take(std::to_string(pipe_[1]));
    ASSERT_TRUE(n.Present());
  }
  EXPECT_EQ(drain(), "");
}

TEST_F(ReadyNotifierTest, OnlyAPipeIsTaken) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 3);
  for (std::string value : {std::to_string(null), std::string("abc"), std::string("1"),
                            std::string(""), std::string("99999")}) {
    ReadyNotifier n = take(value);
    EXPECT_FALSE(n.Present()) << value;
    EXPECT_EQ(std::getenv(kReadyEnv), nullptr) << value;
    n.NotifyReady();  // harmless
  }
  EXPECT_NE(::fcntl(null, F_GETFD), -1) << "a descriptor not taken is left alone";
  ::close(null);
  EXPECT_FALSE(ReadyNotifier::FromEnvironment().Present()) << "no entry at all";
}

TEST(StartDetached, MissingProgramIsAnError) {
  Result<long> pid = StartDetached("/nonexistent/zel", {}, {});
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().text(), "/nonexistent/zel: No such file or directory");
  // With a start signal the client sees at once that nothing will come.
  Result<ReadyPipe> ready = ReadyPipe::Open();
  ASSERT_TRUE(ready.ok());
  EXPECT_FALSE(StartDetached("/nonexistent/zel", {}, {}, &*ready).ok());
  EXPECT_EQ(ready->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)),
            ReadyPipe::Signal::kClosed);
}

TEST(RunTool, DeathBySignalIsAnError) {
  zel::testing::TempDir dir("zel-signal-tool-");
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

#endif  // _WIN32

}  // namespace
}  // namespace zel::client::process
