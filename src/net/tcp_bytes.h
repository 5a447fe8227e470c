// How many bytes a TCP connection has carried, as the kernel counts them.
// Read once when a relayed connection ends, so that the relay's own loops
// carry no counting of ours.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

namespace zel::net {

struct TcpBytes {
  std::uint64_t received = 0;  // from the peer
  std::uint64_t sent = 0;      // written to the peer, taken by it or not yet
};

// The counts of an open socket; nullopt where the system does not keep them
// (Windows before 10 1703, Wine) or the socket is not connected.
std::optional<TcpBytes> tcpBytes(boost::asio::ip::tcp::socket& sock);

}  // namespace zel::net
