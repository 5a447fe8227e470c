// Loopback situations the device-link tests set up: a port that refuses, one
// where a dial never completes, a process that has run out of descriptors, a
// free port.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace zel::proxy::testing {

// A loopback port on which nothing listens: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener that takes one connection into its queue and no more: its
// backlog of 0 is full after one connect, and the kernel then drops the SYN
// of every later one, so a dial there never completes (loopback only).
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::listen(listener_, 0) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
          ::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    port_ = ntohs(sa.sin_port);
  }
  ~FullBacklog() {
    ::close(filler_);
    ::close(listener_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  bool ok() const { return ok_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A loopback port that was free a moment ago (the system picked it).
inline int FreePort() {
  RefusingPort p;
  return p.port();
}

// The process out of descriptors: Begin() uses up every descriptor number
// below the highest open one and sets the soft limit just above it, so that
// nothing can open a descriptor until End(). The hard limit stays: only the
// soft one counts for opening, and an unprivileged test could not raise a
// lowered hard limit again. Nothing else in the process should open or
// close descriptors in between.
class DescriptorShortage {
 public:
  ~DescriptorShortage() { End(); }
  bool Begin() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return false;
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
      }
      ::closedir(d);
    }
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd > highest) {
        ::close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    active_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    return active_;
  }
  // Takes every descriptor that was closed since Begin(): a task that had a
  // socket open when the shortage began frees it later.
  void TopUp() {
    for (int fd; active_ && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      fillers_.push_back(fd);
  }
  void End() {
    if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    active_ = false;
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool active_ = false;
};

}  // namespace zel::proxy::testing
