// Who is at the other end of an accepted loopback TCP connection: the user
// that owns the peer's socket (Linux) or the process that owns the peer's
// endpoint (Windows). One implementation per platform
// (peer_user_posix.cpp, peer_user_windows.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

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

// The look-up of one event loop, an Asio service of its io_context
// (asio::use_service<PeerUsers>(loop)), so that loops never take turns:
// Linux: one non-blocking netlink socket of the socket-diagnostics family,
// opened when the service is made (LoopPool makes it with each loop, so a
// later descriptor shortage cannot refuse the owner; opened again at a
// look-up if that failed) and kept for the loop's life. Windows: the
// table is read on a worker of the service's own, off the loop.
class PeerUsers : public boost::asio::execution_context::service {
 public:
  using key_type = PeerUsers;
  static inline boost::asio::execution_context::id id;

  explicit PeerUsers(boost::asio::io_context& loop);
  ~PeerUsers() override;

  // The user at the peer's end of conn, waited for on the loop without
  // blocking it (bounded: 1 s on Linux, 5 s on Windows). An error when it cannot
  // be told: the peer's socket is gone or closed (a connection that went
  // away before it was served), the system refused the question or did not
  // answer in time, or (other than Linux and Windows) it is not supported.
  // Any thread, any executor; many look-ups may be under way at once.
  boost::asio::awaitable<Result<PeerUser>> Lookup(TcpPair conn);

 private:
  void shutdown() override;

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zel::net
