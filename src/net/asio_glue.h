// Small Asio pieces that the server, the device link and the client share.
#pragma once

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

namespace zel::net {

// Completion token of an awaited operation that hands back its error code
// with its result instead of throwing: hot loops branch on the code.
inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// "127.0.0.1:27015" style text of an endpoint; "[::1]:80" for IPv6.
inline std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// A connected socket's two addresses, read once by whoever needs them
// first and handed on: each read is a system call per accepted connection.
struct SocketEnds {
  boost::asio::ip::tcp::endpoint local, remote;
};

}  // namespace zel::net
