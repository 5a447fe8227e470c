// The user at the far end of a loopback connection on Linux: the kernel's
// socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) answer one exact request
// for the peer's socket with the uid that owns it. Other POSIX systems have
// no such interface here and cannot tell.
#include "net/peer_user.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace zel::net {

namespace {

[[maybe_unused]] Error sysError(const char* what, int err) {
  return Error(what, Error(std::error_code(err, std::generic_category()).message()));
}

}  // namespace

#ifdef __linux__

struct PeerUsers::Impl {
  // Opened with the server, not at the first connection: a look-up must
  // need no new descriptor, or a shortage would refuse the owner too. A
  // failure here is retried at the next look-up.
  Impl() { (void)open(); }
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  Error open() {
    if (fd >= 0) return {};
    const int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return sysError("socket diagnostics", errno);
    // The kernel answers at once; the bound only keeps a lost answer from
    // holding the accept loop.
    timeval bound{1, 0};
    (void)::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);  // best effort
    fd = s;
    return {};
  }

  // Drops the socket after a failed exchange: a late answer must not be
  // taken for the next question's.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  Result<PeerUser> lookup(const TcpPair& c) {
    std::lock_guard lock(mu);
    if (Error err = open(); !err.ok()) return err;
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    msg.nlh.nlmsg_seq = ++seq;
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

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      const int err = errno;
      reset();
      return sysError("socket diagnostics request", err);
    }

    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      ssize_t n;
      do {
        n = ::recv(fd, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        const int err = n < 0 ? errno : EPROTO;
        reset();
        return sysError("socket diagnostics answer", err);
      }
      int len = static_cast<int>(n);
      // NLMSG_OK compares the header's unsigned length with the signed count
      // the kernel's own examples pass; clang warns inside the macro.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
#pragma GCC diagnostic pop
        if (h->nlmsg_seq != msg.nlh.nlmsg_seq) continue;  // not this question's
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // ENOENT: no socket has that four-tuple any more.
          if (e->error == -ENOENT) return Error("the peer's socket is gone");
          return sysError("socket diagnostics", -e->error);
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          continue;
        }
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // A socket with no inode has no file behind it any more: its owner
        // closed it (or exited), and a time-wait entry reports uid 0.
        if (d->idiag_inode == 0) return Error("the peer has closed its socket");
        const uid_t uid = d->idiag_uid;
        return PeerUser{fmt::format("uid {}", uid), uid == ownUid || uid == 0};
      }
    }
  }

  std::mutex mu;
  int fd = -1;
  std::uint32_t seq = 0;
  const uid_t ownUid = ::geteuid();
};

PeerUsers::PeerUsers() : impl_(std::make_unique<Impl>()) {}

PeerUsers::~PeerUsers() = default;

Result<PeerUser> PeerUsers::Lookup(const TcpPair& conn) {
  return impl_->lookup(conn);
}

#else

struct PeerUsers::Impl {};

PeerUsers::PeerUsers() = default;

PeerUsers::~PeerUsers() = default;

Result<PeerUser> PeerUsers::Lookup(const TcpPair& /*conn*/) {
  return Error("telling the user of a connection is not supported on this system");
}

#endif

}  // namespace zel::net
