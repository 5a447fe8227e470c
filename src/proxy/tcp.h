// TCP for the device link: dial a remote address, listen on a loopback
// address, close a connection, and the texts of their errors. Used by the
// router (link, watch, ports, usbmux endpoint) and the accept loop.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/stop_signal.h"

namespace zel::proxy {

namespace asio = boost::asio;

// The text of an operation on a socket or listener that we closed ourselves.
inline constexpr const char* kErrClosedConn = "use of closed network connection";

// How long a dial (name look-up and connect) may take. Linux's own connect
// time-out to an address that drops packets is about two minutes.
inline constexpr std::chrono::milliseconds kDefaultDialTimeout{10'000};

// Whether remoteAddr is "host:port" that we are willing to dial: a port of
// decimal digits up to 65535, and a host (a name, an IPv4 literal, or an
// IPv6 literal in brackets) made of printable ASCII only, so that the address
// can go into a log line or a terminal without smuggling control bytes. An
// empty host names the local system. The error reads
// "dial tcp <addr>: <reason>".
Error checkRemoteAddr(const std::string& remoteAddr);

struct Dialed {
  Result<asio::ip::tcp::socket> conn;
  // The dial failed for want of this host's own resources (descriptors,
  // buffers, memory) rather than because of the remote: it says nothing
  // about the remote end.
  bool localShortage = false;
};

// Dials remoteAddr (see checkRemoteAddr) on the calling coroutine's
// executor, which must be a strand or single-threaded. Look-up and connect
// together are bounded by timeout; a dial that runs out fails with
// "dial tcp <addr>: i/o timeout". Other errors read
// "dial tcp <addr>: <reason>". The socket has TCP_NODELAY and keepalive
// (setKeepAlive) set.
// opened: a socket already opened for this dial (openDialSocket), on the
// calling coroutine's executor. stop: a stop that ends the dial at once
// (failing with "operation was canceled").
asio::awaitable<Dialed> dialRemote(std::string remoteAddr,
                                   std::chrono::milliseconds timeout = kDefaultDialTimeout,
                                   std::optional<asio::ip::tcp::socket> opened = std::nullopt,
                                   net::StopSignal* stop = nullptr);

// Opens sock (not connected) for a dial of remoteAddr: IPv6 for an IPv6
// literal, IPv4 otherwise (a dial to a name that resolves to IPv6 opens its
// own). A listener takes it as soon as it has accepted, so that a descriptor
// shortage holds the listener rather than a connection it has taken.
boost::system::error_code openDialSocket(asio::ip::tcp::socket& sock,
                                         const std::string& remoteAddr);

// Listens for TCP on host (an IP literal) and port (0: the system picks),
// with SO_REUSEADDR only, so that a port in use fails. The acceptor belongs
// to ex. Errors read "listen tcp <host>:<port>: <reason>".
Result<std::shared_ptr<asio::ip::tcp::acceptor>> listenTcp(const asio::any_io_executor& ex,
                                                           const std::string& host,
                                                           unsigned short port);

// Cancels sock's pending operations and closes it, ignoring errors: either
// side may be gone already, and a repeated close does nothing. Call on
// sock's executor.
void closeConn(asio::ip::tcp::socket& sock);

// Closes sock with a reset (linger 0): its peer reads "connection reset"
// rather than an end of stream, and bytes not yet sent are dropped. Call on
// sock's executor.
void resetConn(asio::ip::tcp::socket& sock);

// Interactive debug protocols send small frames and wait for the answer;
// Nagle's delay would stall every round trip. A failure only costs latency.
void setNoDelay(asio::ip::tcp::socket& sock);

}  // namespace zel::proxy
