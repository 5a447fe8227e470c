/*
 * Ends a run on SIGTERM, SIGINT or standard input through a pipe to itself: the handler writes a
 * byte into gWake and RunConsole polls the other end beside standard input. InstallStopHandlers
 * has to come first, since it creates the pipe that both sides use.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "console.h"

namespace zel::farmsim {

namespace {

int gWake[2] = {-1, -1};  // signal handler -> RunConsole

void onSignal(int) {
  const char b = 's';
  // Async-signal-safe; a full pipe means a wake-up is already pending.
  [[maybe_unused]] ssize_t n = ::write(gWake[1], &b, 1);
}

}  // namespace

Error InstallStopHandlers() {
  if (::pipe(gWake) != 0) return Error("pipe: " + std::string(std::strerror(errno)));
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return {};
}

void RunConsole(bool readStdin, const std::function<bool(const std::string&)>& onLine) {
  std::string pending;
  bool quit = false;
  while (!quit) {
    pollfd fds[2] = {{gWake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int nfds = readStdin ? 2 : 1;
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before standard input, so a stop request wins over lines that arrived in the same
    // poll.
    if (fds[0].revents != 0) break;
    if (nfds == 2 && fds[1].revents != 0) {
      char chunk[4096];
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // end of input (or an unreadable one) ends the run
      pending.append(chunk, static_cast<std::size_t>(got));
      // One read may bring several lines or a part of one: from "ab\ncd" the loop hands over "ab"
      // and keeps "cd" until its line end arrives.
      for (auto nl = pending.find('\n'); nl != std::string::npos && !quit;
           nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty()) quit = onLine(line);
      }
    }
  }
}

}  // namespace zel::farmsim
