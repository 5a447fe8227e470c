// The byte relay between a local tool's connection and its remote device
// connection: buffers per direction, no framing, no inspection.
#pragma once

#include <boost/asio.hpp>

#include <cstddef>

namespace zel::proxy {

namespace asio = boost::asio;

struct RelayOptions {
  // Bytes buffered per direction. Measured (bench/relay): 256 KiB moves bulk
  // data about twice as fast as 64 KiB and costs no more while a connection
  // idles (untouched pages are not resident).
  std::size_t bufferSize = 256 * 1024;
};

// Relays clientConn <-> targetConn until both directions have ended. Each
// direction ends at end of stream, a read error or a write error, logs one
// plain line and closes the socket it writes to, which ends the other
// direction too. Must run on a strand that serialises all use of both
// sockets; the caller still owns both and closes them afterwards.
asio::awaitable<void> copyConnection(asio::ip::tcp::socket& clientConn,
                                     asio::ip::tcp::socket& targetConn, RelayOptions options = {});

}  // namespace zel::proxy
