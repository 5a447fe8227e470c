#include <winsock2.h>

#include <boost/asio/socket_base.hpp>

#include "proxy/socket_options.h"

namespace zel::proxy {

namespace asio = boost::asio;

using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;

void prepareListener(asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // Asio creates its sockets without handle inheritance already; this also
  // covers a socket handed in from elsewhere.
  const SOCKET sock = acceptor.native_handle();
  SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
  acceptor.set_option(ExclusiveAddressUse(true), ec);
}

// Asio reports Winsock errors in its system category, by number.
bool isLocalShortage(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return true;
    default:
      return false;
  }
}

bool isTransientAcceptError(const boost::system::error_code& ec) {
  if (isLocalShortage(ec)) return true;
  if (ec.category() != asio::error::get_system_category()) return false;
  // A connection reset before we took it reads WSAECONNRESET on Windows.
  return ec.value() == WSAECONNABORTED || ec.value() == WSAECONNRESET || ec.value() == WSAEINTR;
}

std::string usbmuxdPortTakenHint() {
  return "Apple's usbmux service (installed with iTunes) may be listening there: stop it, or "
         "set ZEL_USBMUXD_PORT to a free port for zel and its usbmux clients";
}

}  // namespace zel::proxy
