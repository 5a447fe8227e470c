#include "net/peer_table.h"

#include <fmt/format.h>

namespace zel::net {

Result<PeerUser> PeerFromTable(const TcpPair& c, std::span<const TcpRow> rows, std::uint32_t ownPid,
                               const std::string& ownSid, const ProcessUser& userOf) {
  for (const TcpRow& row : rows) {
    // The peer's row, not ours: ours has the same four numbers the other
    // way round, and its process is always the server.
    if (row.localAddr != c.peerAddr || row.localPort != c.peerPort ||
        row.remoteAddr != c.localAddr || row.remotePort != c.localPort) {
      continue;
    }
    // A peer that shut its sending side down (FIN_WAIT) still holds its
    // socket; one that closed it (TIME_WAIT and the like) holds nothing.
    if (row.state != kTcpStateEstablished && row.state != kTcpStateFinWait1 &&
        row.state != kTcpStateFinWait2) {
      return Error(fmt::format("the peer's socket is closing (state {})", row.state));
    }
    // Process 0 owns no socket. Wine reports it for a socket until the
    // owning process has sent or received on it (only then does that
    // process hold the descriptor Wine looks the owner up by).
    if (row.pid == 0) return Error("the system names no process for the peer's socket");
    if (row.pid == ownPid) return PeerUser{ownSid, true};
    Result<std::string> sid = userOf(row.pid);
    if (!sid.ok()) return Error(fmt::format("process {}", row.pid), sid.error());
    return PeerUser{*sid, *sid == ownSid};
  }
  return Error("the peer's socket is gone");
}

}  // namespace zel::net
