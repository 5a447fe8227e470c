// The bounded reads the handshake and the usbmux messages share: how each
// way a read can end is told apart (a clean end before a message, an end
// within one, the deadline), and that a read takes no byte past its buffer.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "proxy/bounded_read.h"

namespace zel::proxy::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback pair on io: ours (the reader) and the peer's.
struct Pair {
  explicit Pair(asio::io_context& io) : ours(io), peer(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
  tcp::socket ours;
  tcp::socket peer;
};

// Runs one readFullBy of want bytes on io, bounded by deadline (and by the
// test's own 5 s on top).
Error ReadFull(asio::io_context& io, tcp::socket& conn, std::string& into, std::size_t want,
               std::chrono::milliseconds deadline) {
  into.assign(want, '\0');
  std::optional<Error> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, deadline);
        out.emplace(co_await readFullBy(conn, asio::buffer(into), timer));
      },
      asio::detached);
  io.restart();
  io.run_for(deadline + 5s);
  if (!out) return Error("the read did not finish within its bound and 5 s");
  return *out;
}

TEST(BoundedRead, TellsACleanEndFromAnEndWithinAMessageAndFromTheDeadline) {
  struct Case {
    const char* name;
    std::string sent;  // by the peer before it closes or goes quiet
    bool close;
    std::string text;  // of the error reading 4 bytes; empty: none
    bool endOfStream;
    bool timeout;
  };
  const std::vector<Case> cases = {
      {"closed before a byte", "", true, "EOF", true, false},
      {"closed within", "ab", true, "unexpected EOF", false, false},
      {"silent", "", false, "timeout", false, true},
      {"silent within", "ab", false, "timeout", false, true},
      {"whole", "abcd", true, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair p(io);
    if (!c.sent.empty()) asio::write(p.peer, asio::buffer(c.sent));
    if (c.close) p.peer.shutdown(tcp::socket::shutdown_send);
    std::string got;
    const Error err = ReadFull(io, p.ours, got, 4, 200ms);
    EXPECT_EQ(err.ok() ? std::string() : err.text(), c.text);
    EXPECT_EQ(err.is(errEndOfStream), c.endOfStream);
    EXPECT_EQ(err.is(errReadTimeout), c.timeout);
    // Wrapped, as the callers report it, the error keeps what it is.
    EXPECT_EQ(Error("read", err).is(errEndOfStream), c.endOfStream);
    if (err.ok()) {
      EXPECT_EQ(got, c.sent);
    }
  }
}

// Two messages in one segment: each read takes its own bytes and no more,
// so the second is whole for the next reader, and a clean end after it is a
// clean end again.
TEST(BoundedRead, TakesNoBytePastItsBuffer) {
  asio::io_context io;
  Pair p(io);
  asio::write(p.peer, asio::buffer(std::string("headbody!")));
  p.peer.shutdown(tcp::socket::shutdown_send);
  std::string got;
  ASSERT_TRUE(ReadFull(io, p.ours, got, 4, 1s).ok());
  EXPECT_EQ(got, "head");
  ASSERT_TRUE(ReadFull(io, p.ours, got, 5, 1s).ok());
  EXPECT_EQ(got, "body!");
  EXPECT_TRUE(ReadFull(io, p.ours, got, 4, 1s).is(errEndOfStream));
}

}  // namespace
}  // namespace zel::proxy::testing
