// The half of the socket behaviour that is the same on every platform.
#include <boost/asio/error.hpp>

#include "net/socket_options.h"

namespace zel::net {

namespace asio = boost::asio;

int systemErrorNumber(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_system_category() ? ec.value() : -1;
}

const char* openListener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& ep,
                         boost::system::error_code& ec) {
  if (acceptor.open(ep.protocol(), ec); ec) return "socket";
  // A port that another socket listens on must fail here rather than split
  // its connections with us.
  if (prepareListener(acceptor, ec); ec) return "setsockopt";
  if (acceptor.bind(ep, ec); ec) return "bind";
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return "listen";
  return nullptr;
}

bool isTransientAcceptError(const boost::system::error_code& ec) {
  return isLocalShortage(ec) || isAbortedAccept(ec);
}

}  // namespace zel::net
