#include <winsock2.h>
// after winsock2.h
#include <mstcpip.h>

#include <boost/asio/socket_base.hpp>

#include "net/socket_options.h"

namespace zel::net {

namespace asio = boost::asio;

using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;

void prepareListener(asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // Asio creates its sockets without handle inheritance already; this also
  // covers a socket handed in from elsewhere.
  const SOCKET sock = acceptor.native_handle();
  SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
  acceptor.set_option(ExclusiveAddressUse(true), ec);
}

void setKeepAlive(asio::ip::tcp::socket& sock) {
  boost::system::error_code ignored;  // see the header: only the early notice is at stake
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  const SOCKET s = sock.native_handle();
  // Idle time and interval in milliseconds; every Windows has this ioctl.
  tcp_keepalive vals{};
  vals.onoff = 1;
  vals.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(kKeepAliveIdle).count());
  vals.keepaliveinterval =
      static_cast<ULONG>(std::chrono::milliseconds(kKeepAliveInterval).count());
  DWORD returned = 0;
  (void)WSAIoctl(s, SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr,
                 nullptr);
#ifdef TCP_KEEPCNT
  // The count is an option of its own from Windows 10 on, where the headers
  // name it; before, the system's 10 probes stand.
  const DWORD probes = kKeepAliveProbes;
  (void)setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes),
                   sizeof probes);
#endif
}

bool isLocalShortage(const boost::system::error_code& ec) {
  switch (systemErrorNumber(ec)) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return true;
    default:
      return false;
  }
}

bool isAbortedAccept(const boost::system::error_code& ec) {
  const int n = systemErrorNumber(ec);
  // A connection reset before we took it reads WSAECONNRESET on Windows.
  return n == WSAECONNABORTED || n == WSAECONNRESET || n == WSAEINTR;
}

bool isOwnCloseError(const boost::system::error_code& ec) {
  // ERROR_HANDLES_CLOSED, which MinGW's headers do not name.
  constexpr int kHandlesClosed = 676;
  switch (systemErrorNumber(ec)) {
    case ERROR_OPERATION_ABORTED:   // also WSA_OPERATION_ABORTED: a cancelled operation
    case kHandlesClosed:            // an overlapped operation whose socket was closed
    case ERROR_CONNECTION_ABORTED:  // "aborted by the local system"
    case WSAEBADF:                  // Asio's own word for a socket it has closed
    case WSAENOTSOCK:               // a call that met the handle after its close
      return true;
    default:
      return false;
  }
}

std::string usbmuxdPortTakenHint() {
  return "Apple's usbmux service (installed with iTunes) may be listening there: stop it, or "
         "set ZEL_USBMUXD_PORT to a free port for zel and its usbmux clients";
}

}  // namespace zel::net
