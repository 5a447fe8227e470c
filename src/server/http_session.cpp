// The only translation unit of the server that includes Beast: it is heavy
// to compile, and nothing else needs HTTP framing.
#include "server/http_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "net/asio_glue.h"
#include "tracelog/log.h"

namespace zel::server {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

using net::kAsTuple;

// After a refusal of a request that was not read to its end: how long, and
// how many bytes, the rest is read and dropped before the close. Closing
// with unread bytes would reset the connection, and a reset can destroy the
// answer before the client has read it.
constexpr std::chrono::milliseconds kDrainBound{2000};
constexpr std::size_t kDrainMaxBytes = 1024 * 1024;

// Framing errors of the request itself (as opposed to the connection
// ending or timing out), which deserve an answer.
bool isMalformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Writes the answer and ends our side of the connection; with `drain`, then
// reads what the client still sends (bounded) so that the close is clean.
asio::awaitable<void> writeAnswer(beast::tcp_stream& stream, const ApiAnswer& answer,
                                  unsigned version, std::chrono::milliseconds deadline,
                                  bool drain = false) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  res.set(http::field::content_type, kJsonContentType);
  res.keep_alive(false);
  res.body() = answer.body;
  res.prepare_payload();
  stream.expires_after(deadline);
  // A client that went away misses its answer; nothing else depends on it.
  auto [ec, written] = co_await http::async_write(stream, res, kAsTuple);
  (void)written;
  if (ec) co_return;
  // The end of the answer: the client need not wait for our close.
  beast::error_code ignored;  // the peer may have closed already
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!drain) co_return;
  stream.expires_after(kDrainBound);
  char sink[4096];
  for (std::size_t total = 0; total < kDrainMaxBytes;) {
    auto [readEc, n] = co_await stream.async_read_some(asio::buffer(sink), kAsTuple);
    if (readEc) break;  // the client's end, or the bound
    total += n;
  }
}

// Reads the body into `parser`, like http::async_read, with two rules of
// its own for a chunked body. Boost 1.74's chunk parser asserts when it is
// handed fewer than five bytes after it has seen the last chunk's size line
// (a debug build aborts on a request split there; later Beast drops the
// assertion), so after asking for more it is given at least five bytes, or
// the end of the stream. And Beast sets no bound on a chunk-size line or a
// trailer, which wait in the buffer until whole: past what a whole request
// may hold (`maxPending`) the request is refused instead of growing the
// buffer.
asio::awaitable<beast::error_code> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            http::request_parser<http::string_body>& parser,
                                            std::size_t maxPending) {
  constexpr std::size_t kShortestChunkEnd = 5;  // "0\r\n\r\n"
  std::size_t want = 1;                         // unread bytes the parser must be handed next
  for (;;) {
    if (buffer.size() >= want) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      // Nothing taken and nothing wrong counts as wanting more: handing the
      // same bytes again would only spin.
      if (ec == http::error::need_more || (!ec && used == 0 && !parser.is_done())) {
        want =
            parser.chunked() ? std::max(buffer.size() + 1, kShortestChunkEnd) : buffer.size() + 1;
      } else if (ec) {
        co_return ec;
      } else if (parser.is_done()) {
        co_return ec;
      } else {
        want = 1;
        if (buffer.size() > 0) continue;
      }
    }
    if (buffer.size() > maxPending) co_return http::error::header_limit;
    auto [readEc, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), kAsTuple);
    buffer.commit(n);
    if (readEc == asio::error::eof) {
      // Whatever is left cannot finish the body (the parser would have been
      // handed it otherwise): the message ends early.
      beast::error_code ec;
      parser.put_eof(ec);
      co_return ec;
    }
    if (readEc) co_return readEc;
  }
}

std::string_view pathOf(std::string_view target) {
  const auto query = target.find('?');
  return query == std::string_view::npos ? target : target.substr(0, query);
}

}  // namespace

asio::awaitable<bool> serveApiConnection(tcp::socket socket, const std::vector<ApiRoute>& routes,
                                         SessionLimits limits) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(limits.maxHeaderBytes);
  // The announced length is judged below, on the header alone.
  parser.body_limit(boost::none);

  // One deadline for the whole request: a sender that trickles its bytes
  // holds nothing but its own connection, and not for long.
  stream.expires_after(limits.requestDeadline);
  auto [headerEc, headerBytes] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
  (void)headerBytes;
  if (headerEc == http::error::header_limit) {
    co_await writeAnswer(stream, CommonAnswer(431, 431, "request header too large"), 11,
                         limits.requestDeadline, true);
    co_return false;
  }
  if (headerEc) {
    if (isMalformed(headerEc)) {
      co_await writeAnswer(stream, CommonAnswer(400, 400, "bad request"), 11,
                           limits.requestDeadline, true);
    }
    co_return false;  // ended, reset or too slow: nobody to answer
  }

  const auto announced = parser.content_length();
  const bool tooLarge = announced && *announced > limits.maxBodyBytes;
  if (!tooLarge && !parser.is_done()) {
    // Caps a chunked body, whose size is known only as it arrives.
    parser.body_limit(limits.maxBodyBytes);
    const beast::error_code bodyEc =
        co_await readBody(stream, buffer, parser, limits.maxHeaderBytes + limits.maxBodyBytes);
    if (bodyEc == http::error::body_limit) {
      co_await writeAnswer(stream, CommonAnswer(413, 413, "request body too large"),
                           parser.get().version(), limits.requestDeadline, true);
      co_return false;
    }
    if (bodyEc) {
      if (isMalformed(bodyEc)) {
        co_await writeAnswer(stream, CommonAnswer(400, 400, "bad request"), parser.get().version(),
                             limits.requestDeadline, true);
      }
      co_return false;
    }
  }
  // The handler may take its time (a link waits for the remote); the
  // deadline was for the request.
  stream.expires_never();

  http::request<http::string_body>& req = parser.get();
  std::vector<std::string_view> hosts;
  for (auto [it, end] = req.equal_range(http::field::host); it != end; ++it) {
    hosts.emplace_back(it->value().data(), it->value().size());
  }
  std::optional<ApiAnswer> answer = guardLocalRequest(hosts, req.count(http::field::origin) > 0);
  if (!answer && tooLarge) answer = CommonAnswer(413, 413, "request body too large");

  if (!answer) {
    const ApiRoute* route = nullptr;
    if (req.method() == http::verb::post) {
      const std::string_view path =
          pathOf(std::string_view(req.target().data(), req.target().size()));
      for (const auto& r : routes) {
        if (r.path == path) route = &r;
      }
    }
    if (route == nullptr) {
      answer = CommonAnswer(404, 404, "not found");
    } else {
      try {
        // Made in a statement of its own: g++ 12 and temporaries across
        // co_await.
        auto handled = route->handler(std::move(req.body()));
        answer = co_await std::move(handled);
      } catch (const std::exception& e) {
        // Handlers turn expected failures into answers; this is a bug or
        // an exhausted resource, and the client still gets an answer.
        tracelog::Errorf("handle {} failed:{}", route->path, e.what());
        answer = CommonAnswer(500, 500, std::string("internal error: ") + e.what());
      }
    }
  }
  // A body refused unread is drained before the close.
  co_await writeAnswer(stream, *answer, req.version(), limits.requestDeadline, tooLarge);
  co_return answer->stopServer;
}

}  // namespace zel::server
