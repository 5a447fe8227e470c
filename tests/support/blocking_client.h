// A blocking loopback client whose every wait is bounded, for the tests
// that play a local tool or a farm's peer.
#pragma once

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/socket.h"

namespace zel::testing {

// A blocking loopback client whose every wait is bounded.
class Client {
 public:
  using Socket = zel::testing::sock::Socket;
  static constexpr Socket kNone = zel::testing::sock::kNone;

  Client() = default;
  explicit Client(Socket s) : s_(s) {}
  Client(Client&& o) noexcept : s_(o.s_) { o.s_ = kNone; }
  Client& operator=(Client&& o) noexcept {
    if (this != &o) {
      Close();
      s_ = o.s_;
      o.s_ = kNone;
    }
    return *this;
  }
  ~Client() { Close(); }

  // Connected to 127.0.0.1:port, or invalid when refused.
  static Client Dial(int port) { return Client(zel::testing::sock::ConnectLoopback(port)); }

#ifndef _WIN32
  // A socket not yet connected (Connect() later needs no new descriptor):
  // for the descriptor-shortage tests, which exist on POSIX only.
  static Client Unconnected() {
    return Client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  bool Connect(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return s_ != kNone &&
           ::connect(static_cast<int>(s_), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
#endif

  bool valid() const {
    return s_ != kNone;
  }
  Socket socket() const {
    return s_;
  }
  void Close() {
    zel::testing::sock::Close(s_);
    s_ = kNone;
  }
  void ShutdownWrite() {
    zel::testing::sock::ShutdownWrite(s_);
  }

  bool Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const long n = zel::testing::sock::Send(s_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until n bytes arrived, the stream ended, an error, or the bound.
  std::string Read(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + bound;
    char buf[16384];
    while (got.size() < n) {
      if (!waitReadable(until)) break;
      const long r = zel::testing::sock::Recv(s_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }

  // True when the peer ended the stream (or reset it) within the bound;
  // bytes that arrive meanwhile are added to *rest.
  bool WaitClosed(std::chrono::milliseconds bound = std::chrono::seconds(5),
                  std::string* rest = nullptr) {
    const auto until = std::chrono::steady_clock::now() + bound;
    char buf[16384];
    for (;;) {
      if (!waitReadable(until)) return false;
      const long r = zel::testing::sock::Recv(s_, buf, sizeof buf);
      if (r <= 0) return true;
      if (rest) rest->append(buf, static_cast<std::size_t>(r));
    }
  }

 private:
  bool waitReadable(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return left.count() > 0 && zel::testing::sock::WaitReadable(s_, static_cast<int>(left.count()));
  }
  Socket s_ = kNone;
};

}  // namespace zel::testing
