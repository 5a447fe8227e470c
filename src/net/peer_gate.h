// The check every local listener (the API, each device port, the usbmux
// endpoint) makes on a connection it accepted, before anything else: only
// the server's own user is served. The farm token is a credential, and the
// endpoints hand out the device and the token to whoever connects.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/allow_other_users.h"
#include "net/asio_glue.h"
#include "net/peer_user.h"

namespace zel::net {

using zel::AllowOtherUsers;
using zel::kAllowOtherUsersEnv;

class PeerGate {
 public:
  // Enforcing unless ZEL_ALLOW_OTHER_USERS is "1".
  static std::shared_ptr<PeerGate> FromEnvironment();
  explicit PeerGate(bool enforcing);

  bool enforcing() const { return enforcing_; }

  // Why conn must not be served, as a log line naming the peer's user and
  // the local endpoint; nothing when it may be served (or the check is off).
  // A look-up that fails refuses too, and the line says why. Reads nothing
  // from conn. Asks the look-up of the loop that runs the calling coroutine
  // (PeerUsers, a service of that io_context) and waits without blocking
  // it. When it asked conn for its addresses, they are left in *ends (if
  // given) for the connection's later use. conn and ends must outlive the
  // wait.
  template <typename Socket>  // any executor
  boost::asio::awaitable<std::optional<std::string>> Refusal(
      const Socket& conn, std::optional<SocketEnds>* ends = nullptr) const {
    if (!enforcing_) co_return std::nullopt;
    boost::system::error_code localEc, peerEc;
    const auto local = conn.local_endpoint(localEc);
    const auto peer = conn.remote_endpoint(peerEc);
    // A peer that reset before we looked has no endpoint left to ask about.
    if (localEc || peerEc) co_return unknown(localEc ? localEc : peerEc);
    if (ends) *ends = SocketEnds{local, peer};
    co_return co_await Refusal(local, peer);
  }
  boost::asio::awaitable<std::optional<std::string>> Refusal(
      boost::asio::ip::tcp::endpoint local, boost::asio::ip::tcp::endpoint peer) const;

 private:
  static std::string unknown(const boost::system::error_code& ec);

  bool enforcing_;
};

// At most one refusal line per second per listener: another user who
// connects in a loop must not fill the log. One per accept loop; not
// thread-safe.
class RefusalLogLimit {
 public:
  // True when a line may be written now (and counts it).
  bool Due(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace zel::net
