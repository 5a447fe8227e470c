/*
 * Races each socket read against a timer the caller has set; the full read repeats the single one
 * under that same timer, so the deadline bounds the whole buffer, not each piece.
 */
#include "proxy/bounded_read.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error_text.h"
#include "net/asio_glue.h"

namespace zel::proxy {

using asio::ip::tcp;
using net::kAsTuple;
using namespace asio::experimental::awaitable_operators;

const Error errEndOfStream("EOF");
const Error errReadTimeout("timeout");

asio::awaitable<Result<std::size_t>> readSomeBy(tcp::socket& conn, asio::mutable_buffer buf,
                                                asio::steady_timer& deadline, bool started) {
  // kAsTuple turns errors into values, so whichever side finishes first wins, even by failing, and
  // the other is cancelled.
  auto outcome = co_await (conn.async_read_some(buf, kAsTuple) || deadline.async_wait(kAsTuple));
  if (outcome.index() == 1) {
    auto [ec] = std::get<1>(outcome);
    if (ec) co_return Error(ErrorCodeText(ec));  // the caller's own cancellation
    co_return errReadTimeout;
  }
  auto [ec, n] = std::get<0>(outcome);
  if (!ec) co_return n;
  if (ec == asio::error::eof) {
    if (!started) co_return errEndOfStream;
    co_return Error("unexpected EOF");
  }
  co_return Error(ErrorCodeText(ec));
}

asio::awaitable<Error> readFullBy(tcp::socket& conn, asio::mutable_buffer buf,
                                  asio::steady_timer& deadline) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // Adding got skips the filled part and shrinks the rest: with 10 of 16 bytes in, this asks for
    // at most 6.
    auto n = co_await readSomeBy(conn, buf + got, deadline, got > 0);
    if (!n.ok()) co_return n.error();
    got += *n;
  }
  co_return Error();
}

}  // namespace zel::proxy
