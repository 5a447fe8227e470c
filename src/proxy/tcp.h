// TCP for the device link: dial a remote address, listen on a loopback
// address, close a connection, and the texts of their errors. Used by the
// router (link, watch, ports, usbmux endpoint) and the accept loop.
#pragma once

#include <boost/asio.hpp>

#include <memory>
#include <string>

#include "base/error.h"

namespace zel::proxy {

namespace asio = boost::asio;

// The text of an operation on a socket or listener that we closed ourselves.
inline constexpr const char* kErrClosedConn = "use of closed network connection";

// Dials "host:port" (a name, an IPv4 literal or a bracketed IPv6 literal) on
// the calling coroutine's executor. No time limit of its own: the system's
// connect time-out applies. Errors read "dial tcp <addr>: <reason>". The
// socket has TCP_NODELAY set.
asio::awaitable<Result<asio::ip::tcp::socket>> dialRemote(std::string remoteAddr);

// Listens for TCP on host (an IP literal) and port (0: the system picks),
// with SO_REUSEADDR only, so that a port in use fails. The acceptor belongs
// to ex. Errors read "listen tcp <host>:<port>: <reason>".
Result<std::shared_ptr<asio::ip::tcp::acceptor>> listenTcp(const asio::any_io_executor& ex,
                                                           const std::string& host,
                                                           unsigned short port);

// Closes sock, ignoring errors: either side may be gone already, and a
// repeated close does nothing. Call on sock's executor.
void closeConn(asio::ip::tcp::socket& sock);

// Interactive debug protocols send small frames and wait for the answer;
// Nagle's delay would stall every round trip. A failure only costs latency.
void setNoDelay(asio::ip::tcp::socket& sock);

// "127.0.0.1:27015" style text of an endpoint; "[::1]:80" for IPv6.
std::string endpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace zel::proxy
