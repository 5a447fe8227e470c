#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "net/tcp_bytes.h"

namespace zel::net {

namespace {

// The C library's record stops where Linux 3.15's did; the kernel has
// appended fields since (4.1: the byte counts), always at the end, so the
// layout below is the kernel's. <linux/tcp.h> would say the same but
// cannot be included beside <netinet/tcp.h>, which Asio brings in.
struct TcpInfoWithBytes {
  struct tcp_info base;
  std::uint64_t pacingRate;
  std::uint64_t maxPacingRate;
  std::uint64_t bytesAcked;
  std::uint64_t bytesReceived;
};
static_assert(offsetof(TcpInfoWithBytes, bytesAcked) == 120, "the kernel's tcpi_bytes_acked");
static_assert(offsetof(TcpInfoWithBytes, bytesReceived) == 128, "the kernel's tcpi_bytes_received");

}  // namespace

std::optional<TcpBytes> tcpBytes(boost::asio::ip::tcp::socket& sock) {
  if (!sock.is_open()) return std::nullopt;
  TcpInfoWithBytes info{};
  socklen_t len = sizeof info;
  if (getsockopt(sock.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    return std::nullopt;
  }
  // An older kernel fills a shorter record, without the byte counts.
  if (len < sizeof info) return std::nullopt;
  // Both counts run in sequence numbers, where an end of stream (FIN)
  // takes one: the peer's is in bytesReceived once it came, ours in
  // bytesAcked once the peer acknowledged it.
  const int state = info.base.tcpi_state;
  const bool peerEnded = state == TCP_CLOSE_WAIT || state == TCP_LAST_ACK ||
                         state == TCP_CLOSING || state == TCP_TIME_WAIT || state == TCP_CLOSE;
  const bool ourEndAcked = state == TCP_FIN_WAIT2 || state == TCP_TIME_WAIT || state == TCP_CLOSE;
  TcpBytes bytes{info.bytesReceived, info.bytesAcked};
  if (peerEnded && bytes.received > 0) --bytes.received;
  if (ourEndAcked && bytes.sent > 0) --bytes.sent;
  return bytes;
}

}  // namespace zel::net
