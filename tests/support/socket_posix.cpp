/*
 * Implements the loopback sockets with POSIX calls, each Socket being a plain file descriptor. The
 * functions that create one share a path: make a close-on-exec TCP socket, take the address from
 * loopback(), then bind or connect, and close the descriptor again if a later step fails. The
 * caller owns what is returned until it calls Close. The remaining functions cast the handle back
 * to int and keep no state of their own.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/socket.h"

namespace zel::testing::sock {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 stays 0 in network order, which makes bind pick a free port.
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

Socket ListenLoopback(int port, int backlog, int* boundPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  // Has to be set before bind: it lets a listener take a port whose old connections are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  // getsockname comes after bind because it overwrites a with the real address, so a requested
  // port 0 becomes the chosen one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return kNone;
  }
  if (boundPort) *boundPort = ntohs(a.sin_port);
  return fd;
}

Socket ListenShared(int port, int* boundPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return kNone;
  }
  if (boundPort) *boundPort = ntohs(a.sin_port);
  return fd;
}

Socket BindLoopback(int* boundPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // Without listen the port stays taken while the descriptor is open, yet nothing accepts there.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return kNone;
  }
  if (boundPort) *boundPort = ntohs(a.sin_port);
  return fd;
}

Socket ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return kNone;
  }
  return fd;
}

bool WaitReadable(Socket s, int ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  // A hangup or error on the socket also counts as readable; a timeout (0) and a failed poll (-1)
  // both give false.
  return ::poll(&p, 1, ms) > 0;
}

Socket Accept(Socket listener) {
  // An accepted descriptor does not take close-on-exec from its listener, so it is asked for here.
  const int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return c < 0 ? kNone : c;
}

int LocalPort(Socket s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

long Recv(Socket s, char* buf, std::size_t n) {
  return static_cast<long>(::recv(static_cast<int>(s), buf, n, 0));
}

long Send(Socket s, const char* buf, std::size_t n) {
  // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and end the test process.
  return static_cast<long>(::send(static_cast<int>(s), buf, n, MSG_NOSIGNAL));
}

void SetRecvTimeout(Socket s, int ms) {
  // Splits ms into seconds and microseconds: 1500 becomes 1 and 500000. Zero turns the timeout
  // off.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void SetSendTimeout(Socket s, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void ShutdownWrite(Socket s) {
  ::shutdown(static_cast<int>(s), SHUT_WR);
}

bool ResetOnClose(Socket s) {
  // Linger on with zero seconds: close drops unsent data and sends a reset.
  const linger hard{1, 0};
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &hard, sizeof hard) == 0;
}

void Close(Socket s) {
  if (s != kNone) ::close(static_cast<int>(s));
}

}  // namespace zel::testing::sock
