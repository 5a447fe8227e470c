// Socket behaviour that differs between operating systems, shared by every
// listener (the API port, device ports, the usbmux endpoint) and every accept
// loop. The portable half is socket_options.cpp; the rest has one
// implementation per platform (socket_options_posix.cpp,
// socket_options_windows.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>

namespace zel::net {

// Sets the address-sharing option of an open, unbound acceptor, so that a
// port that another socket listens on fails to bind: SO_REUSEADDR alone on
// POSIX (a restart may bind over connections in TIME_WAIT; no SO_REUSEPORT,
// which would share the port); SO_EXCLUSIVEADDRUSE and never SO_REUSEADDR
// on Windows, where SO_REUSEADDR would take over a port in use. Also keeps
// the listener from being inherited by programs the process starts.
void prepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Opens the acceptor, prepares it as above, binds it to `ep` and listens
// with the system's largest backlog. Returns nullptr on success; on failure
// ec is set and the name of the step that failed is returned ("socket",
// "setsockopt", "bind", "listen"); the acceptor is left as it is (the
// caller closes it, or drops it).
const char* openListener(boost::asio::ip::tcp::acceptor& acceptor,
                         const boost::asio::ip::tcp::endpoint& ep, boost::system::error_code& ec);

// Keepalive on farm connections: a farm host that vanishes without a word
// (powered off, cut from the network) is noticed after this much silence,
// then this many unanswered probes this far apart, and the relay over it
// ends instead of holding its descriptors for ever.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 3;

// Turns keepalive on with the timings above. Where the system cannot set a
// timing (Windows before 10 fixes the count of probes) its own stands. A
// failure costs only the early notice, so it is not reported.
void setKeepAlive(boost::asio::ip::tcp::socket& sock);

// The error came from this host running short of descriptors, buffers or
// memory, not from the peer.
bool isLocalShortage(const boost::system::error_code& ec);

// The connection went away before it was taken, or the call was
// interrupted.
bool isAbortedAccept(const boost::system::error_code& ec);

// An accept that failed for a passing reason (a shortage, a connection
// aborted before it was taken, an interrupted call): try again later.
bool isTransientAcceptError(const boost::system::error_code& ec);

// A read, write or wait on a socket failed because this process cancelled
// its operations or closed it, not because of the peer. Windows has several
// codes for it (an overlapped operation cut by the close of its handle reads
// ERROR_HANDLES_CLOSED, a cancelled one ERROR_OPERATION_ABORTED), POSIX
// systems one for a cancel and one for a closed descriptor.
bool isOwnCloseError(const boost::system::error_code& ec);

// The system's number for an error in Asio's system category, -1 for any
// other category. Asio's system category maps to no std::errc condition, so
// the platform files compare these numbers.
int systemErrorNumber(const boost::system::error_code& ec);

// What to tell a user whose usbmux endpoint port is taken; empty where
// there is nothing to add. On Windows, Apple's own usbmux service listens
// on 127.0.0.1:27015 where iTunes is installed.
std::string usbmuxdPortTakenHint();

}  // namespace zel::net
