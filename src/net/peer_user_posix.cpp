// The user at the far end of a loopback connection on Linux: the kernel's
// socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) answer one exact request
// for the peer's socket with the uid that owns it. Other POSIX systems have
// no such interface here and cannot tell.
//
// The kernel answers a request before the send returns, so a look-up is
// nearly always one send and one read that finds the answer waiting; it
// waits on the loop only when the answer is late. Requests are numbered,
// and an answer goes to the request with its number: a late answer to one
// that gave up is dropped, never taken for another's.
#include "net/peer_user.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef __linux__
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "net/asio_glue.h"
#include "net/sock_diag.h"
#endif

namespace zel::net {

namespace asio = boost::asio;

#ifdef __linux__

namespace {

using namespace asio::experimental::awaitable_operators;

// The kernel answers at once; the bound only keeps a lost answer from
// holding the accept loop.
constexpr std::chrono::seconds kAnswerBound{1};

Error sysError(const char* what, int err) {
  return Error(what, Error(std::error_code(err, std::generic_category()).message()));
}

}  // namespace

// Touched only on its strand (a loop may be run by several threads in the
// one-loop form of LoopPool).
struct PeerUsers::Impl {
  explicit Impl(asio::io_context& loop) : strand(asio::make_strand(loop)), nl(strand) {
    (void)open();  // a failure is tried again at the next look-up
  }

  Error open() {
    if (nl.is_open()) return {};
    const int s =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (s < 0) return sysError("socket diagnostics", errno);
    boost::system::error_code ec;
    nl.assign(s, ec);
    if (ec) {
      ::close(s);
      return Error("socket diagnostics", Error(ec.message()));
    }
    return {};
  }

  // A look-up under way: where its answer goes, and the timer it waits on
  // (cancelled to wake it).
  struct Pending {
    std::optional<Result<PeerUser>> user;
    asio::steady_timer* wake;
  };

  // Reads every datagram waiting and hands each answer to its look-up;
  // answers to none (a look-up that gave up) are dropped.
  Error drain() {
    alignas(nlmsghdr) unsigned char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(nl.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
      if (n <= 0) return sysError("socket diagnostics answer", n < 0 ? errno : EPROTO);
      for (DiagAnswer& a : DiagAnswers(std::span(buf, static_cast<std::size_t>(n)),
                                       static_cast<std::uint32_t>(ownUid))) {
        const auto it = pending.find(a.seq);
        if (it == pending.end() || it->second->user) continue;
        it->second->user = std::move(a.user);
        it->second->wake->cancel();
      }
    }
  }

  void wakeAll() {
    for (auto& [s, p] : pending) p->wake->cancel();
  }

  // One look-up, on the strand. self keeps the socket while the frame lives.
  // Always an answer; optional only because co_spawn hands back a default
  // value beside an exception.
  static asio::awaitable<std::optional<Result<PeerUser>>> exchange(std::shared_ptr<Impl> self,
                                                                   TcpPair c) {
    Impl& i = *self;
    if (Error err = i.open(); !err.ok()) co_return err;
    const std::uint32_t seq = ++i.seq;
    const std::vector<unsigned char> req = DiagRequest(c, seq);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(i.nl.native_handle(), req.data(), req.size(), MSG_DONTWAIT,
                      reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) co_return sysError("socket diagnostics request", errno);

    asio::steady_timer wake(i.strand, std::chrono::steady_clock::now() + kAnswerBound);
    Pending me{std::nullopt, &wake};
    i.pending.emplace(seq, &me);
    struct Leave {
      Impl& i;
      std::uint32_t seq;
      ~Leave() { i.pending.erase(seq); }
    } leave{i, seq};
    for (;;) {
      if (Error err = i.drain(); !err.ok()) co_return err;
      if (me.user) co_return std::move(*me.user);
      if (std::chrono::steady_clock::now() >= wake.expiry()) {
        co_return Error("socket diagnostics answer",
                        Error(fmt::format("none within {} s", kAnswerBound.count())));
      }
      if (i.reading) {
        // Woken by the reader (ours came, or it stopped reading) or by the
        // bound.
        co_await wake.async_wait(kAsTuple);
        continue;
      }
      // One look-up waits on the socket for all of them.
      i.reading = true;
      co_await (i.nl.async_wait(asio::posix::descriptor_base::wait_read, kAsTuple) ||
                wake.async_wait(kAsTuple));
      i.reading = false;
      i.wakeAll();  // whoever still waits reads on
    }
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::posix::stream_descriptor nl;
  std::unordered_map<std::uint32_t, Pending*> pending;
  std::uint32_t seq = 0;
  bool reading = false;
  const uid_t ownUid = ::geteuid();
};

PeerUsers::PeerUsers(asio::io_context& loop)
    : asio::execution_context::service(loop), impl_(std::make_shared<Impl>(loop)) {}

PeerUsers::~PeerUsers() = default;

// Look-ups still waiting are the loop's frames, which the loop destroys
// after this; they hold what they use.
void PeerUsers::shutdown() {}

asio::awaitable<Result<PeerUser>> PeerUsers::Lookup(TcpPair conn) {
  std::optional<Result<PeerUser>> user =
      co_await asio::co_spawn(impl_->strand, Impl::exchange(impl_, conn), asio::use_awaitable);
  co_return std::move(*user);
}

#else

struct PeerUsers::Impl {};

PeerUsers::PeerUsers(asio::io_context& loop) : asio::execution_context::service(loop) {}

PeerUsers::~PeerUsers() = default;

void PeerUsers::shutdown() {}

asio::awaitable<Result<PeerUser>> PeerUsers::Lookup(TcpPair /*conn*/) {
  co_return Error("telling the user of a connection is not supported on this system");
}

#endif

}  // namespace zel::net
