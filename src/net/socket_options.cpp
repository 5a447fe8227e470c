// The half of the socket behaviour that is the same on every platform.
#include <boost/asio/error.hpp>

#include "net/socket_options.h"

namespace zel::net {

namespace asio = boost::asio;

int systemErrorNumber(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_system_category() ? ec.value() : -1;
}

bool isTransientAcceptError(const boost::system::error_code& ec) {
  return isLocalShortage(ec) || isAbortedAccept(ec);
}

}  // namespace zel::net
