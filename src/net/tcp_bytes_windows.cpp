#include <winsock2.h>

#include "net/tcp_bytes.h"

namespace zel::net {

namespace {

// SIO_TCP_INFO and its version 0 record came with Windows 10 1703; our
// headers declare them only for builds that require that version, and we
// run on older ones too (where the call fails and no count is given).
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);
struct TcpInfoV0 {
  int State;
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};

}  // namespace

std::optional<TcpBytes> tcpBytes(boost::asio::ip::tcp::socket& sock) {
  if (!sock.is_open()) return std::nullopt;
  DWORD version = 0;
  TcpInfoV0 info{};
  DWORD returned = 0;
  if (WSAIoctl(sock.native_handle(), kSioTcpInfo, &version, sizeof version, &info, sizeof info,
               &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return std::nullopt;
  }
  return TcpBytes{info.BytesIn, info.BytesOut};
}

}  // namespace zel::net
