// The socket-diagnostics exchange that tells Linux's owner of one TCP
// socket (NETLINK_SOCK_DIAG, inet_diag): the request's bytes and what an
// answer datagram says, apart from the socket that carries them, so that
// answers a test makes up (late ones, others' ones) can be read too.
// Linux only (sock_diag_linux.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "net/peer_user.h"

namespace zel::net {

// One request, numbered seq, for the socket at the peer's end of conn.
std::vector<unsigned char> DiagRequest(const TcpPair& conn, std::uint32_t seq);

// What one part of an answer says about the request numbered seq.
struct DiagAnswer {
  std::uint32_t seq = 0;
  Result<PeerUser> user;
};

// The answers one datagram holds, in order: a socket's owner (compared with
// ownUid; root counts as the server's user too), or why it cannot be told
// (the socket is gone, closed, or the kernel refused). Parts that answer
// nothing (other types, too short) are left out; a truncated part ends the
// datagram.
std::vector<DiagAnswer> DiagAnswers(std::span<const unsigned char> datagram, std::uint32_t ownUid);

}  // namespace zel::net
