#include "net/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace zel::net {

namespace {

Error sysError(const char* what, int err) {
  return Error(what, Error(std::error_code(err, std::generic_category()).message()));
}

// The kernel's TCP_LISTEN state (include/net/tcp_states.h); netinet/tcp.h
// has it only as an enum that clashes with the kernel's headers.
constexpr std::uint8_t kTcpListen = 10;

struct Request {
  nlmsghdr nlh;
  inet_diag_req_v2 req;
};

}  // namespace

std::vector<unsigned char> DiagRequest(const TcpPair& c, std::uint32_t seq) {
  Request msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its source is the client's address and port, its
  // destination ours.
  msg.req.id.idiag_sport = htons(c.peerPort);
  msg.req.id.idiag_dport = htons(c.localPort);
  msg.req.id.idiag_src[0] = htonl(c.peerAddr);
  msg.req.id.idiag_dst[0] = htonl(c.localAddr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<unsigned char> bytes(sizeof msg);
  std::memcpy(bytes.data(), &msg, sizeof msg);
  return bytes;
}

std::vector<DiagAnswer> DiagAnswers(std::span<const unsigned char> datagram, std::uint32_t ownUid) {
  std::vector<DiagAnswer> out;
  std::size_t at = 0;
  while (datagram.size() - at >= sizeof(nlmsghdr)) {
    // Copied out: a datagram's bytes promise no alignment.
    nlmsghdr h;
    std::memcpy(&h, datagram.data() + at, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size() - at) break;
    const unsigned char* body = datagram.data() + at + NLMSG_HDRLEN;
    const std::size_t bodyLen = h.nlmsg_len - NLMSG_HDRLEN;
    at += std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), datagram.size() - at);
    if (h.nlmsg_type == NLMSG_ERROR && bodyLen >= sizeof(int)) {
      int err;
      std::memcpy(&err, body, sizeof err);
      // 0 acknowledges a request without answering it.
      if (err == 0) continue;
      // ENOENT: no socket has that four-tuple any more.
      if (err == -ENOENT) {
        out.push_back({h.nlmsg_seq, Error("the peer's socket is gone")});
      } else {
        out.push_back({h.nlmsg_seq, sysError("socket diagnostics", -err)});
      }
      continue;
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || bodyLen < sizeof(inet_diag_msg)) continue;
    inet_diag_msg d;
    std::memcpy(&d, body, sizeof d);
    // The kernel looks a four-tuple up as an arriving packet would be, so
    // with no connection of that tuple a socket listening on the peer's
    // port answers: its owner says nothing about who holds the connection.
    if (d.idiag_state == kTcpListen) {
      out.push_back({h.nlmsg_seq, Error("the peer's socket is gone (a listener answered)")});
      continue;
    }
    // A socket with no inode has no file behind it any more: its owner
    // closed it (or exited), and a time-wait entry reports uid 0.
    if (d.idiag_inode == 0) {
      out.push_back({h.nlmsg_seq, Error("the peer has closed its socket")});
      continue;
    }
    const std::uint32_t uid = d.idiag_uid;
    out.push_back({h.nlmsg_seq, PeerUser{fmt::format("uid {}", uid), uid == ownUid || uid == 0}});
  }
  return out;
}

}  // namespace zel::net
