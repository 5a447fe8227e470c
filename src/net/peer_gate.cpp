/*
 * Turns the answer to "who owns the peer's socket" into a verdict on an accepted connection: an
 * empty optional serves it, a string refuses it and is the log line. The endpoints become a
 * TcpPair, the current loop's PeerUsers looks it up, and RefusalLogLimit separately paces the
 * writing of such lines.
 */
#include "net/peer_gate.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/error_text.h"
#include "net/asio_glue.h"

namespace zel::net {

namespace asio = boost::asio;

std::shared_ptr<PeerGate> PeerGate::FromEnvironment() {
  return std::make_shared<PeerGate>(!AllowOtherUsers().on);
}

PeerGate::PeerGate(bool enforcing) : enforcing_(enforcing) {}

std::string PeerGate::unknown(const boost::system::error_code& ec) {
  return fmt::format("refused a connection: its user is unknown: {}", ErrorCodeText(ec));
}

asio::awaitable<std::optional<std::string>> PeerGate::Refusal(asio::ip::tcp::endpoint local,
                                                              asio::ip::tcp::endpoint peer) const {
  // Tested here too, because a caller that already holds the endpoints can enter by this overload
  // directly.
  if (!enforcing_) co_return std::nullopt;
  const std::string where = endpointText(local);
  if (!local.address().is_v4() || !peer.address().is_v4()) {
    co_return fmt::format("refused a connection on {} from {}: its user is unknown: not IPv4",
                          where, endpointText(peer));
  }
  const TcpPair pair{local.address().to_v4().to_uint(), local.port(),
                     peer.address().to_v4().to_uint(), peer.port()};
  // Every loop of the server is an io_context; its look-up is its own.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The cast is unchecked: the calling coroutine must run on an io_context's executor or a strand
  // over one.
  auto& loop = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  Result<PeerUser> user = co_await asio::use_service<PeerUsers>(loop).Lookup(pair);
  if (!user.ok()) {
    co_return fmt::format("refused a connection on {} from {}: its user is unknown: {}", where,
                          endpointText(peer), user.error());
  }
  if (user->sameAsServer) co_return std::nullopt;
  co_return fmt::format("refused a connection on {} from {}: another user ({})", where,
                        endpointText(peer), user->id);
}

bool RefusalLogLimit::Due(std::chrono::steady_clock::time_point now) {
  // A suppressed call leaves last_ alone, so steady refusals still log: calls at 0, 0.6 and 1.2 s
  // give true, false, true.
  if (last_ && now - *last_ < std::chrono::seconds(1)) return false;
  last_ = now;
  return true;
}

}  // namespace zel::net
