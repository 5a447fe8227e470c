#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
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
  // What the peer has not acknowledged yet still left through us: a tool
  // that reads slowly may hold the relay's last bytes in our send queue
  // when the relay ends.
  int unacked = 0;
  if (ioctl(sock.native_handle(), SIOCOUTQ, &unacked) != 0 || unacked < 0) unacked = 0;
  // Both counts run in sequence numbers, where an end of stream (FIN)
  // takes one: the peer's is in bytesReceived once it came, ours in the
  // send queue once we shut our side down.
  const int state = info.base.tcpi_state;
  const bool peerEnded = state == TCP_CLOSE_WAIT || state == TCP_LAST_ACK || state == TCP_CLOSING ||
                         state == TCP_TIME_WAIT || state == TCP_CLOSE;
  const bool weEnded = state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2 || state == TCP_CLOSING ||
                       state == TCP_TIME_WAIT || state == TCP_LAST_ACK || state == TCP_CLOSE;
  TcpBytes bytes{info.bytesReceived, info.bytesAcked + static_cast<std::uint64_t>(unacked)};
  if (peerEnded && bytes.received > 0) --bytes.received;
  if (weEnded && bytes.sent > 0) --bytes.sent;
  return bytes;
}

}  // namespace zel::net
