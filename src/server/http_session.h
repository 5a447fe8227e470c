// One connection of the local API: HTTP/1.1 framing (Boost.Beast, kept in
// http_session.cpp alone), the limits, the guard, the routing.
//
// A connection carries one request: it is read whole within the deadline
// (header and body; a slow sender is closed without an answer), the header
// is capped (431), a body announced above the cap is refused with 413
// without being read, a request without Content-Length or chunked encoding
// has an empty body. The guard (403) and the routing come next: POST on an
// exact path of the table, anything else 404. Every answer is a compact JSON
// object and the connection closes after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/handler.h"

namespace zel::server {

namespace asio = boost::asio;

struct SessionLimits {
  // For the whole request, from the accept on; then again for the answer.
  std::chrono::milliseconds requestDeadline{10'000};
  std::uint32_t maxHeaderBytes = 8 * 1024;
  std::size_t maxBodyBytes = kMaxBodyBytes;
};

// Serves the one request of socket and closes it. Runs on socket's strand;
// routes must outlive the call. True when the answer written asks the
// server to stop (/kill); the answer has then been handed to the system and
// the sending side shut down.
asio::awaitable<bool> serveApiConnection(asio::ip::tcp::socket socket,
                                         const std::vector<ApiRoute>& routes, SessionLimits limits);

}  // namespace zel::server
