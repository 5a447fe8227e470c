// Who is at the other end of an accepted loopback TCP connection: the user
// that owns the peer's socket (Linux) or the process that owns the peer's
// endpoint (Windows). One implementation per platform
// (peer_user_posix.cpp, peer_user_windows.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace zel::net {

// An IPv4 TCP connection as the accepting side sees it; addresses and ports
// in host byte order.
struct TcpPair {
  std::uint32_t localAddr = 0;
  std::uint16_t localPort = 0;
  std::uint32_t peerAddr = 0;
  std::uint16_t peerPort = 0;
};

struct PeerUser {
  std::string id;             // "uid <n>" (Linux), the SID text "S-1-..." (Windows)
  bool sameAsServer = false;  // runs as this process's user (on Linux root counts too)
};

// Owns what the look-up needs for the server's life (Linux: one netlink
// socket of the socket-diagnostics family, opened at construction (again
// at a look-up if that failed) and kept). Look-ups may come from any thread: they take turns on a
// mutex, and each is one request and one answer from the kernel, no waiting on a peer.
class PeerUsers {
 public:
  PeerUsers();
  ~PeerUsers();
  PeerUsers(const PeerUsers&) = delete;
  PeerUsers& operator=(const PeerUsers&) = delete;

  // The user at the peer's end of conn. An error when it cannot be told:
  // the peer's socket is gone or closed (a connection that went away before
  // it was served), the system refused the question, or (other than Linux
  // and Windows) it is not supported.
  Result<PeerUser> Lookup(const TcpPair& conn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zel::net
