// The detached start of the server process and the server role's standard
// output, for POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "client/process/process.h"
#include "client/process/spawn_posix.h"

namespace zel::client::process {

std::string SelfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // Without /proc the kernel resolves the link itself at exec time.
  if (n <= 0) return "/proc/self/exe";
  return std::string(buf, static_cast<std::size_t>(n));
}

// A session of its own: no controlling terminal, and neither the terminal's
// hang-up nor a signal to the client's process group reaches the server.
static void DetachProcess(SpawnAttributes& attrs) {
  attrs.AddFlags(POSIX_SPAWN_SETSID);
}

// Where the started server finds the writing end of its start signal: the
// first descriptor after the standard three.
constexpr int kReadyChildFd = STDERR_FILENO + 1;

Result<long> StartDetached(const std::string& program, const std::vector<std::string>& args,
                           std::vector<std::string> env, ReadyPipe* ready) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnAttributes attrs;
  DetachProcess(attrs);
  SpawnFileActions actions;
  // Nothing of the caller's output: a caller reading it to its end (a pipe)
  // would wait as long as the server lives.
  actions.OpenNull(STDIN_FILENO, O_RDONLY);
  actions.OpenNull(STDOUT_FILENO, O_WRONLY);
  actions.OpenNull(STDERR_FILENO, O_WRONLY);
  if (ready && ready->WriteEnd() >= 0) {
    // ReadyPipe keeps its writing end above kReadyChildFd, so this is a real
    // copy and the child's descriptor loses close-on-exec.
    actions.Dup2(static_cast<int>(ready->WriteEnd()), kReadyChildFd);
    actions.CloseFrom(kReadyChildFd + 1);
    env.push_back(fmt::format("{}={}", kReadyEnv, kReadyChildFd));
  } else {
    actions.CloseFrom(STDERR_FILENO + 1);
  }
  Result<long> pid = Spawn(program, argv, env, attrs, actions, false);
  // Only the server may hold the writing end, or its end never shows.
  if (ready) ready->CloseWriteEnd();
  return pid;
}

QuietStdout::~QuietStdout() {
  Restore();
}

Error QuietStdout::Quiet() {
  if (saved_ >= 0) return Error();
  std::cout.flush();
  std::fflush(stdout);
  int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (saved < 0) return Error(fmt::format("keep standard output: {}", std::strerror(errno)));
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
    Error err(fmt::format("open the null device: {}", std::strerror(errno)));
    if (null >= 0) ::close(null);
    ::close(saved);
    return err;
  }
  ::close(null);
  saved_ = saved;
  return Error();
}

void QuietStdout::Drop() {
  if (saved_ < 0) return;
  ::close(saved_);
  saved_ = -1;
}

void QuietStdout::Restore() {
  if (saved_ < 0) return;
  std::cout.flush();
  std::fflush(stdout);
  // A failed dup2 leaves the null device in place: nothing better to do.
  (void)::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace zel::client::process
