/*
 * Implements the same loopback sockets on Winsock, carrying each SOCKET in a Socket. Every socket
 * created here comes from newSocket(), which starts Winsock first; functions that take an existing
 * handle rely on that having happened. Failures come back as INVALID_SOCKET or a nonzero status
 * and are turned into kNone, after closesocket when a socket already exists. The caller owns a
 * returned socket until Close.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/socket.h"

namespace zel::testing::sock {

namespace {

void startWinsock() {
  // The static's initializer runs once, even when threads race to get here. Its result is not
  // used: if startup failed, WSASocketW fails too and the caller gets kNone.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

// SOCKET is unsigned, so kNone (-1) converts to the all-ones value of INVALID_SOCKET.
SOCKET raw(Socket s) {
  return static_cast<SOCKET>(s);
}

// Test programs start programs too: none of them may inherit a socket.
SOCKET newSocket() {
  startWinsock();
  // Giving the flag at creation leaves no moment in which another thread could start a program
  // that inherits the handle.
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

Socket ListenLoopback(int port, int backlog, int* boundPort) {
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return kNone;
  BOOL one = TRUE;
  // Set before bind, it keeps other sockets off the port even if they ask for SO_REUSEADDR.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a = loopback(port);
  int len = sizeof a;
  // The chain stops at the first failure; getsockname runs last and puts the port really bound
  // into a.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closesocket(s);
    return kNone;
  }
  if (boundPort) *boundPort = ntohs(a.sin_port);
  return static_cast<Socket>(s);
}

Socket ListenShared(int port, int* boundPort) {
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return kNone;
  BOOL one = TRUE;
  // Must also precede bind. A port held with SO_EXCLUSIVEADDRUSE, as by ListenLoopback, still
  // makes bind fail, giving kNone.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a = loopback(port);
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closesocket(s);
    return kNone;
  }
  if (boundPort) *boundPort = ntohs(a.sin_port);
  return static_cast<Socket>(s);
}

Socket BindLoopback(int* boundPort) {
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return kNone;
  BOOL one = TRUE;
  // Exclusive here too, so that no sharing socket can bind the port, listen and accept connects
  // that should be refused.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a = loopback(0);
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closesocket(s);
    return kNone;
  }
  if (boundPort) *boundPort = ntohs(a.sin_port);
  return static_cast<Socket>(s);
}

Socket ConnectLoopback(int port) {
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return kNone;
  sockaddr_in a = loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return kNone;
  }
  return static_cast<Socket>(s);
}

bool WaitReadable(Socket s, int ms) {
  WSAPOLLFD p{raw(s), POLLRDNORM, 0};
  // A closed or reset connection counts as readable too, so the Recv that follows returns at once;
  // timeout and failure both give false.
  return WSAPoll(&p, 1, ms) > 0;
}

Socket Accept(Socket listener) {
  SOCKET c = accept(raw(listener), nullptr, nullptr);
  return c == INVALID_SOCKET ? kNone : static_cast<Socket>(c);
}

int LocalPort(Socket s) {
  sockaddr_in a{};
  int len = sizeof a;
  if (getsockname(raw(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

long Recv(Socket s, char* buf, std::size_t n) {
  // Failure is SOCKET_ERROR, which is -1 and so fits the below-zero rule.
  return recv(raw(s), buf, static_cast<int>(n), 0);
}

long Send(Socket s, const char* buf, std::size_t n) {
  // Winsock raises no signal for a closed peer, so no flag is needed as on POSIX.
  return send(raw(s), buf, static_cast<int>(n), 0);
}

void SetRecvTimeout(Socket s, int ms) {
  // Winsock takes this timeout as a DWORD of milliseconds, not a timeval: 1500 is passed as it is,
  // and 0 means wait without limit.
  DWORD t = static_cast<DWORD>(ms);
  setsockopt(raw(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
}

void SetSendTimeout(Socket s, int ms) {
  DWORD t = static_cast<DWORD>(ms);
  setsockopt(raw(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
}

void ShutdownWrite(Socket s) {
  // Only sending ends: the peer reads the end of the stream, while this side can still receive.
  shutdown(raw(s), SD_SEND);
}

bool ResetOnClose(Socket s) {
  // On with a zero timeout, which makes closesocket abort the connection and discard unsent data.
  const linger hard{1, 0};
  return setsockopt(raw(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                    sizeof hard) == 0;
}

void Close(Socket s) {
  if (s != kNone) closesocket(raw(s));
}

}  // namespace zel::testing::sock
