// Socket behaviour that differs between operating systems, shared by every
// listener (the API port, device ports, the usbmux endpoint) and every accept
// loop. One implementation per platform (socket_options_posix.cpp,
// socket_options_windows.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace zel::proxy {

// Sets the address-sharing option of an open, unbound acceptor, so that a
// port that another socket listens on fails to bind: SO_REUSEADDR alone on
// POSIX (a restart may bind over connections in TIME_WAIT; no SO_REUSEPORT,
// which would share the port); SO_EXCLUSIVEADDRUSE and never SO_REUSEADDR
// on Windows, where SO_REUSEADDR would take over a port in use. Also keeps
// the listener from being inherited by programs the process starts.
void prepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// The error came from this host running short of descriptors, buffers or
// memory, not from the peer.
bool isLocalShortage(const boost::system::error_code& ec);

// An accept that failed for a passing reason (a shortage, a connection
// aborted before it was taken, an interrupted call): try again later.
bool isTransientAcceptError(const boost::system::error_code& ec);

// What to tell a user whose usbmux endpoint port is taken; empty where
// there is nothing to add. On Windows, Apple's own usbmux service listens
// on 127.0.0.1:27015 where iTunes is installed.
std::string usbmuxdPortTakenHint();

}  // namespace zel::proxy
