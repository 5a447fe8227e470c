// usbmux messages on a socket: read one, and one request/answer exchange
// with a farm's usbmux daemon over a fresh handshaked connection.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ioskit/plist.h"
#include "ioskit/usbmux.h"
#include "proxy/accept_loop.h"
#include "proxy/bounded_read.h"

namespace zel::proxy {

namespace asio = boost::asio;

struct UsbmuxMessage {
  ioskit::UsbmuxHeader head;
  std::string body;  // the bytes after the header
};

// Reads one message from conn (on its executor). A length outside the
// codec's bounds fails before the body is read, and the body grows as its
// bytes arrive, never ahead of them from the length announced. The whole
// message must be in by completeBy (time_point::max(): no bound) and, once
// its first byte has come, within fromFirstByte of it (zero: no bound);
// otherwise errReadTimeout. An end of stream before the first byte is
// errEndOfStream (bounded_read.h).
asio::awaitable<Result<UsbmuxMessage>> readUsbmuxMessage(
    asio::ip::tcp::socket& conn, std::chrono::steady_clock::time_point completeBy,
    std::chrono::milliseconds fromFirstByte);

// The same with timeout bounding the whole message; zero waits as long as
// it takes.
asio::awaitable<Result<UsbmuxMessage>> readUsbmuxMessage(asio::ip::tcp::socket& conn,
                                                         std::chrono::milliseconds timeout);

// A farm connection that has carried one request and its answer.
struct FarmAnswer {
  asio::ip::tcp::socket conn;
  UsbmuxMessage answer;
};

// Dials remoteAddr, runs the handshake for token (the farm must still name
// iOS), sends request as a property-list message with tag, and reads the
// answer, each step bounded by options. The connection stays open for the
// caller (a Connect relays on it). Runs on the calling coroutine's
// executor, which must be a strand or a loop run by one thread.
asio::awaitable<Result<FarmAnswer>> farmExchange(const Context& ctx, const std::string& remoteAddr,
                                                 const std::string& token,
                                                 const ioskit::Plist& request, std::uint32_t tag,
                                                 const ConnectionOptions& options);

}  // namespace zel::proxy
