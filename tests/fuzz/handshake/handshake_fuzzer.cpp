// The token handshake as the device link runs it (authConnection), against
// a remote that answers with any bytes. The connection is one end of a local
// socket pair given to the handshake as its socket: no network. The remote
// side's bytes are written and its sending side shut, so every read ends at
// once, and the reply deadline is never what ends a run.
//
// Input: a token length byte, the token, then everything the remote sends.
//
// Properties: the request frame on the wire carries the token, the name and
// the version (or, for a token that is not UTF-8, nothing is sent and the
// handshake fails); the handshake succeeds exactly when the reply frame is
// an accepting one (Cmd 200, 0..100 body bytes that decode), and then gives
// its platform; and it never reads past the reply frame, so the device's own
// bytes that follow stay on the connection.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "debugsvr.pb.h"
#include "fuzz_support.h"
#include "pbheader/byte_order.h"
#include "pbheader/message.h"
#include "proxy/handshake.h"
#include "tracelog/logger.h"

namespace {

namespace asio = boost::asio;
using zel::pbheader::PkgHeaderLen;

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Expected {
  bool ok = false;
  std::int32_t phoneType = 0;
  std::size_t frameLen = 0;  // bytes of the reply frame the handshake must take
};

// The outcome the handshake must have, from the reply bytes alone.
Expected expect(const std::string& reply) {
  Expected e;
  if (reply.size() < PkgHeaderLen) return e;
  const auto* p = reinterpret_cast<const std::uint8_t*>(reply.data());
  const std::int32_t cmd = zel::pbheader::Int32BE(p);
  const std::int32_t len = zel::pbheader::Int32BE(p + 4);
  if (cmd != 200 || len < 0 || len > 100) return e;
  if (reply.size() < PkgHeaderLen + static_cast<std::size_t>(len)) return e;
  e.frameLen = PkgHeaderLen + static_cast<std::size_t>(len);
  pbtrelvanix::TcpAuthResp resp;
  // proto3: the body is parsed by the schema's rules, UTF-8 strings included.
  if (!resp.ParseFromArray(p + PkgHeaderLen, len)) return e;
  e.ok = true;
  e.phoneType = resp.phonetype();
  return e;
}

// The body of the target. Not in the extern "C" function itself: g++ 12
// gives the coroutine lambda below a symbol that collides with another one
// there ("already defined").
int testOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context ioc;
  static const bool quiet = [] {
    // The handshake's log lines are of no use here.
    auto logger = std::make_shared<zel::tracelog::Logger>();
    logger->SetOutput(zel::tracelog::DiscardOutput());
    zel::tracelog::ReplaceLogger(logger);
    return true;
  }();
  (void)quiet;

  zel::fuzz::Input in(data, size);
  const std::size_t tokenLen = in.Byte() % 64;
  std::string token;
  for (std::size_t i = 0; i < tokenLen && !in.empty(); ++i) token += static_cast<char>(in.Byte());
  const std::string reply = in.Rest();

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  for (std::size_t sent = 0; sent < reply.size();) {
    const ssize_t n = ::send(fds[1], reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  asio::ip::tcp::socket conn(ioc);
  conn.assign(asio::ip::tcp::v4(), fds[0]);
  std::optional<zel::Result<zel::PhoneType>> got;
  auto run = [&]() -> asio::awaitable<void> {
    got.emplace(co_await zel::proxy::authConnection(zel::Context(), "192.0.2.1:20001", token, conn,
                                                    std::chrono::seconds(5)));
  };
  asio::co_spawn(ioc, run, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.restart();
  while (!got) {
    if (ioc.run_one() == 0) FUZZ_CHECK(got, "the handshake never finished");
  }

  // The request frame the remote received.
  const std::string request = drain(fds[1]);
  ::close(fds[1]);
  if (!zel::fuzz::WellFormedUtf8(token)) {
    FUZZ_CHECK(!got->ok(), "a token that is not UTF-8 was sent");
    FUZZ_CHECK(request.empty(), "bytes sent for a token that is not UTF-8");
    return 0;
  }
  pbtrelvanix::TcpAuthReq req;
  zel::pbheader::Message msg{{}, &req};
  const auto* rp = reinterpret_cast<const std::uint8_t*>(request.data());
  zel::Error err = zel::pbheader::Unmarshal(std::span(rp, request.size()), msg);
  FUZZ_CHECK(err.ok(), "the request frame does not decode: " + err.text());
  FUZZ_CHECK(msg.Head.Cmd == 0 && request.size() > PkgHeaderLen, "request header");
  FUZZ_CHECK(req.token() == token && req.name() == "zel" && req.version() == 1,
             "request body: " + zel::fuzz::Hex(request));

  const Expected want = expect(reply);
  FUZZ_CHECK(got->ok() == want.ok,
             (got->ok() ? std::string("accepted") : "refused: " + got->error().text()) +
                 " for reply " + zel::fuzz::Hex(reply, 64));
  if (!want.ok) {
    conn.close();
    return 0;
  }
  FUZZ_CHECK(static_cast<std::int32_t>(got->value()) == want.phoneType, "another platform");
  // The device's own bytes that followed the reply are still there.
  const std::string left = drain(conn.native_handle());
  conn.close();
  FUZZ_CHECK(left == reply.substr(want.frameLen),
             "the handshake took bytes past its reply: " + std::to_string(left.size()) + " of " +
                 std::to_string(reply.size() - want.frameLen) + " left");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return testOneInput(data, size);
}
