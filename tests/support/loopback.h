// Loopback situations that tests of dials set up, without leaving the
// machine: a port that refuses, and one where a dial never completes.
#pragma once

#include <string>

#include "support/socket.h"

namespace zel::testing {

// A loopback port on which nothing listens: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : socket_(sock::BindLoopback(&port_)) {}
  ~RefusingPort() { sock::Close(socket_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  sock::Socket socket_;
};

// A listener that takes one connection into its queue and no more: its
// backlog of 0 is full after one connect, and the kernel then drops the SYN
// of every later one, so a dial there never completes.
class FullBacklog {
 public:
  FullBacklog()
      : listener_(sock::ListenLoopback(0, 0, &port_)),
        filler_(listener_ == sock::kNone ? sock::kNone : sock::ConnectLoopback(port_)) {}
  ~FullBacklog() {
    sock::Close(filler_);
    sock::Close(listener_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  bool ok() const { return filler_ != sock::kNone; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  sock::Socket listener_;
  sock::Socket filler_;
};

}  // namespace zel::testing
