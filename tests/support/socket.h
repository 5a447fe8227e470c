// Blocking loopback sockets for test servers and clients, one implementation
// per platform (socket_posix.cpp, socket_windows.cpp): descriptors on POSIX,
// SOCKET values on Windows, both carried as Socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::testing::sock {

using Socket = std::intptr_t;
inline constexpr Socket kNone = -1;

// Listens on 127.0.0.1:port (0: the system picks) with the platform's
// exclusive-bind rules (SO_REUSEADDR on POSIX, SO_EXCLUSIVEADDRUSE on
// Windows); *boundPort gets the port. kNone on failure.
Socket ListenLoopback(int port, int backlog, int* boundPort);
// Listens on 127.0.0.1:port with every port-sharing option the system has
// (SO_REUSEADDR and SO_REUSEPORT on POSIX, SO_REUSEADDR on Windows, where
// it may take over a port in use); kNone when the port cannot be had.
Socket ListenShared(int port, int* boundPort);
// Bound to 127.0.0.1 at a port the system picks and never listening, so
// that a connect there is refused; *boundPort gets the port.
Socket BindLoopback(int* boundPort);
// Connects to 127.0.0.1:port; kNone on failure.
Socket ConnectLoopback(int port);
// Waits up to ms for the socket to be readable (or a connection to accept).
bool WaitReadable(Socket s, int ms);
Socket Accept(Socket listener);
// The port the socket is bound to on this side; 0 when it cannot be read.
int LocalPort(Socket s);
// Bytes received, 0 at the end of the stream, below 0 on an error.
long Recv(Socket s, char* buf, std::size_t n);
// Bytes sent, below 0 on an error (never a signal).
long Send(Socket s, const char* buf, std::size_t n);
// Every later read gives up after ms.
void SetRecvTimeout(Socket s, int ms);
// Every later send that cannot go on gives up after ms.
void SetSendTimeout(Socket s, int ms);
void ShutdownWrite(Socket s);
// A close after this resets the connection instead of ending the stream.
bool ResetOnClose(Socket s);
void Close(Socket s);

}  // namespace zel::testing::sock
