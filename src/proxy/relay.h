// TCP helpers of the device link shared by the router and the relay: dial a
// remote address, listen on a loopback address, close a connection, and the
// texts of their errors.
#pragma once

#include <boost/asio.hpp>

#include <memory>
#include <string>
#include <system_error>

#include "base/error.h"

namespace zel::proxy {

namespace asio = boost::asio;

// The text of an operation on a socket or listener that we closed ourselves.
inline constexpr const char* kErrClosedConn = "use of closed network connection";

// Dials "host:port" (a name, an IPv4 literal or a bracketed IPv6 literal) on
// the calling coroutine's executor. No time limit of its own: the system's
// connect time-out applies. Errors read "dial tcp <addr>: <reason>".
asio::awaitable<Result<asio::ip::tcp::socket>> dialRemote(const std::string& remoteAddr);

// Listens for TCP on host (an IP literal) and port (0: the system picks),
// with SO_REUSEADDR only, so that a port in use fails. The acceptor belongs
// to ex. Errors read "listen tcp <host>:<port>: <reason>".
Result<std::shared_ptr<asio::ip::tcp::acceptor>> listenTcp(const asio::any_io_executor& ex,
                                                           const std::string& host,
                                                           unsigned short port);

// Closes sock, ignoring errors: either side may be gone
// already, and a repeated close does nothing. Call on sock's strand.
void closeConn(asio::ip::tcp::socket& sock);

// "127.0.0.1:27015" style text of an endpoint.
std::string endpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace zel::proxy
