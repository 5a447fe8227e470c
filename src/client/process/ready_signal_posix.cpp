// The start signal between a client and the server it starts, on POSIX
// systems: a pipe, the ready line, and the pipe's end.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "client/process/process.h"

namespace zel::client::process {
namespace {

// StartDetached copies the writing end to descriptor 3 in the child; kept
// above that here so the copy is never onto itself.
constexpr int kLowestWriteEnd = STDERR_FILENO + 2;

}  // namespace

void CloseEnd(std::intptr_t& fd) {
  if (fd < 0) return;
  ::close(static_cast<int>(fd));
  fd = -1;
}

Result<ReadyPipe> ReadyPipe::Open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error(fmt::format("start signal pipe: {}", std::strerror(errno)));
  }
  int write = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kLowestWriteEnd);
  int err = errno;
  ::close(fds[1]);
  if (write < 0) {
    ::close(fds[0]);
    return Error(fmt::format("start signal pipe: {}", std::strerror(err)));
  }
  ReadyPipe pipe;
  pipe.read_ = fds[0];
  pipe.write_ = write;
  return pipe;
}

ReadyPipe::Signal ReadyPipe::Wait(std::chrono::steady_clock::time_point deadline,
                                  const OutputSink& output) {
  // Nobody else may hold the writing end while we wait for its end.
  CloseWriteEnd();
  if (read_ < 0) return Signal::kClosed;
  for (;;) {
    if (std::optional<Signal> settled = takeLines(output)) return *settled;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return Signal::kTimedOut;
    // Rounded up: a wait of 0 ms would spin until the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{static_cast<int>(read_), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Signal::kClosed;
    }
    if (n == 0) continue;
    char buf[64];
    ssize_t got = ::read(static_cast<int>(read_), buf, sizeof(buf));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Signal::kClosed;
    }
    if (got == 0) return Signal::kClosed;
    got_.append(buf, static_cast<std::size_t>(got));
  }
}

ReadyNotifier ReadyNotifier::FromEnvironment() {
  const char* value = std::getenv(kReadyEnv);
  if (!value) return {};
  std::string text = value;
  // Not for our own children: the descriptor is ours alone.
  ::unsetenv(kReadyEnv);
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return {};
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);  // best effort: we start no programs anyway
  ReadyNotifier n;
  n.end_ = fd;
  return n;
}

void ReadyNotifier::write(std::string_view rest) {
  if (end_ < 0) return;
  while (!rest.empty()) {
    ssize_t n = ::write(static_cast<int>(end_), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A client that went away (EPIPE; SIGPIPE is ignored) waits for nothing.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zel::client::process
