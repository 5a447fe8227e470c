#include "net/peer_gate.h"

#include <fmt/format.h>

#include "base/error_text.h"
#include "net/asio_glue.h"

namespace zel::net {

std::shared_ptr<PeerGate> PeerGate::FromEnvironment() {
  return std::make_shared<PeerGate>(!AllowOtherUsers().on);
}

PeerGate::PeerGate(bool enforcing)
    : enforcing_(enforcing), users_(enforcing ? std::make_unique<PeerUsers>() : nullptr) {}

std::string PeerGate::unknown(const boost::system::error_code& ec) {
  return fmt::format("refused a connection: its user is unknown: {}", ErrorCodeText(ec));
}

std::optional<std::string> PeerGate::Refusal(const boost::asio::ip::tcp::endpoint& local,
                                             const boost::asio::ip::tcp::endpoint& peer) const {
  if (!enforcing_) return std::nullopt;
  const std::string where = endpointText(local);
  if (!local.address().is_v4() || !peer.address().is_v4()) {
    return fmt::format("refused a connection on {} from {}: its user is unknown: not IPv4", where,
                       endpointText(peer));
  }
  const TcpPair pair{local.address().to_v4().to_uint(), local.port(),
                     peer.address().to_v4().to_uint(), peer.port()};
  Result<PeerUser> user = users_->Lookup(pair);
  if (!user.ok()) {
    return fmt::format("refused a connection on {} from {}: its user is unknown: {}", where,
                       endpointText(peer), user.error());
  }
  if (user->sameAsServer) return std::nullopt;
  return fmt::format("refused a connection on {} from {}: another user ({})", where,
                     endpointText(peer), user->id);
}

bool RefusalLogLimit::Due(std::chrono::steady_clock::time_point now) {
  if (last_ && now - *last_ < std::chrono::seconds(1)) return false;
  last_ = now;
  return true;
}

}  // namespace zel::net
