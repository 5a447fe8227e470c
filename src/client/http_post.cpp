#include "client/http_post.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/error_text.h"
#include "net/asio_glue.h"

namespace zel::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using net::kAsTuple;

// Our answers are small JSON records; a device table of thousands of rows
// still fits.
constexpr std::uint64_t kAnswerBodyLimit = 8 * 1024 * 1024;

void failed(PostOutcome& out, const beast::error_code& ec, std::chrono::milliseconds wait,
            const char* step) {
  if (ec == beast::error::timeout) {
    out.kind = PostOutcome::Kind::kTimedOut;
    out.wait = wait;
    out.reason = fmt::format("{}: no progress within {} ms", step, wait.count());
    return;
  }
  out.kind = PostOutcome::Kind::kFailed;
  out.reason = fmt::format("{}: {}", step, ErrorCodeText(ec));
}

// The peer took the connection and then let it go before a byte of the
// answer: its end of stream or its reset, met while sending or reading.
bool closedByPeer(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe;
}

void closedEarly(PostOutcome& out, const beast::error_code& ec, const char* step) {
  out.kind = PostOutcome::Kind::kClosedEarly;
  out.reason = fmt::format("{}: closed by the server before an answer: {}", step, ec.message());
}

asio::awaitable<void> exchange(int port, const std::string& target,
                               const std::optional<std::string>& jsonBody, PostWaits waits,
                               PostOutcome& out) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                         static_cast<unsigned short>(port));
  stream.expires_after(waits.connect);
  auto [connectEc] = co_await stream.async_connect(endpoint, kAsTuple);
  if (connectEc) {
    // Refused means nobody listens. A reset means somebody took the
    // connection and dropped it before our connect saw it complete.
    if (connectEc == asio::error::connection_reset ||
        connectEc == asio::error::connection_aborted) {
      closedEarly(out, connectEc, "connect");
    } else {
      failed(out, connectEc, waits.connect, "connect");
    }
    co_return;
  }

  http::request<http::string_body> req{http::verb::post, target, 11};
  // The server answers only requests that name a loopback host and carry no
  // Origin; we never send one.
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  if (jsonBody) {
    req.set(http::field::content_type, "application/json");
    req.body() = *jsonBody;
  }
  req.prepare_payload();

  // One deadline for the request and the whole answer.
  stream.expires_after(waits.answer);
  auto [writeEc, written] = co_await http::async_write(stream, req, kAsTuple);
  if (writeEc) {
    if (closedByPeer(writeEc)) {
      closedEarly(out, writeEc, "send request");
    } else {
      failed(out, writeEc, waits.answer, "send request");
    }
    co_return;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAnswerBodyLimit);
  auto [readEc, read] = co_await http::async_read(stream, buffer, parser, kAsTuple);
  if (readEc) {
    // Beast reports a stream that ends inside an answer as a partial
    // message, not as its end.
    if (!parser.got_some() && closedByPeer(readEc)) {
      closedEarly(out, readEc, "read answer");
    } else {
      failed(out, readEc, waits.answer, "read answer");
    }
    co_return;
  }
  out.kind = PostOutcome::Kind::kAnswered;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = std::move(parser.get().body());
  beast::error_code ignored;  // the answer is in; how the close goes does not matter
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace

PostOutcome PostLoopback(int port, const std::string& target,
                         const std::optional<std::string>& jsonBody, const PostWaits& waits) {
  PostOutcome out;
  asio::io_context io(1);
  asio::co_spawn(io, exchange(port, target, jsonBody, waits, out), asio::detached);
  io.run();
  return out;
}

}  // namespace zel::client
