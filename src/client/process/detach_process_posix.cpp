// The detached start of the server process and the server role's standard
// output, for POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/process/process.h"
#include "client/process/spawn_posix.h"
#include "client/process/stdout_fd.h"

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

namespace stdout_fd {

int Keep() {
  return ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

int OpenNull() {
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

bool PointAt(int fd) {
  return ::dup2(fd, STDOUT_FILENO) >= 0;
}

void Close(int fd) {
  ::close(fd);
}

std::string LastErrorText() {
  return std::strerror(errno);
}

}  // namespace stdout_fd

}  // namespace zel::client::process
