#include <mstcpip.h>
#include <winsock2.h>

#include "net/tcp_bytes.h"

namespace zel::net {

std::optional<TcpBytes> tcpBytes(boost::asio::ip::tcp::socket& sock) {
  if (!sock.is_open()) return std::nullopt;
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (WSAIoctl(sock.native_handle(), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info,
               &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return std::nullopt;
  }
  return TcpBytes{info.BytesIn, info.BytesOut};
}

}  // namespace zel::net
