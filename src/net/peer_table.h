// The user at the far end of a loopback connection, told from a table of
// the machine's TCP connections with the process that owns each end (what
// Windows offers: peer_user_windows.cpp reads the table and the process
// tokens). Apart from the system calls so that the decision can be tried
// on rows and users a test makes up; built on every platform.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "net/peer_user.h"

namespace zel::net {

// Connection states, numbered as Windows' TCP table numbers them.
inline constexpr std::uint32_t kTcpStateEstablished = 5;
inline constexpr std::uint32_t kTcpStateFinWait1 = 6;
inline constexpr std::uint32_t kTcpStateFinWait2 = 7;

// One row of the table: one end of a connection (addresses and ports in
// host byte order) and the process that owns it (0: none named).
struct TcpRow {
  std::uint32_t localAddr = 0;
  std::uint16_t localPort = 0;
  std::uint32_t remoteAddr = 0;
  std::uint16_t remotePort = 0;
  std::uint32_t state = kTcpStateEstablished;
  std::uint32_t pid = 0;
};

// The user of a process as its SID's text ("S-1-5-21-..."), or why it
// cannot be told (the process cannot be opened, nor its token read).
using ProcessUser = std::function<Result<std::string>(std::uint32_t pid)>;

// The user at the peer's end of conn: the row whose local end is the
// peer's address and port and whose remote end is ours names the peer's
// process; that process's user, compared with the server's (ownSid; a
// process that is the server, ownPid, is the server's user without asking).
// An error when the user cannot be told: no such row (the peer's socket is
// gone), a row that is closing, a row naming no process (Wine's, for a
// socket its process has not used yet), or a process whose user cannot be
// read.
Result<PeerUser> PeerFromTable(const TcpPair& conn, std::span<const TcpRow> rows,
                               std::uint32_t ownPid, const std::string& ownSid,
                               const ProcessUser& userOf);

}  // namespace zel::net
