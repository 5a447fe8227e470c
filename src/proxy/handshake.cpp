// The reply is read in two exact reads (16 header bytes, then BodyLen bytes)
// so that not one byte of the device's own stream, which may follow the
// reply in the same segment, is taken from the socket.
#include "proxy/handshake.h"
#include "base/error_text.h"

#include <array>
#include <vector>

#include "base/mask.h"
#include "debugsvr.pb.h"
#include "net/asio_glue.h"
#include "pbheader/message.h"
#include "proxy/bounded_read.h"
#include "tracelog/log.h"

namespace zel::proxy {

namespace asio = boost::asio;

using asio::ip::tcp;
using net::kAsTuple;
using tracelog::Errorf;
using tracelog::TraceError;
using tracelog::TraceInfo;
using tracelog::TraceWarn;

namespace {

constexpr std::int32_t kCmdAuthOk = 200;
constexpr std::int32_t kMaxAuthBodyLen = 100;  // bytes; a TcpAuthResp is far smaller
constexpr std::uint32_t kAuthVersion = 1;
constexpr const char* kClientName = "zel";

// One part of the reply (header or body), before the handshake's deadline;
// a deadline that passes names the bound.
asio::awaitable<Error> readReplyPart(tcp::socket& conn, asio::mutable_buffer buf,
                                     asio::steady_timer& deadline,
                                     std::chrono::milliseconds timeout) {
  Error err = co_await readFullBy(conn, buf, deadline);
  if (err.is(errReadTimeout)) co_return Error(fmt::format("timeout after {} ms", timeout.count()));
  co_return err;
}

std::string hexLower(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
  return out;
}

}  // namespace

asio::awaitable<Result<PhoneType>> authConnection(Context ctx, std::string remoteAddr,
                                                  std::string token, tcp::socket& conn,
                                                  std::chrono::milliseconds timeout) {
  TraceInfo(ctx, "start to auth remoteAddr=[{}],token=[{}]", remoteAddr, MaskToken(token));

  pbtrelvanix::TcpAuthReq req;
  req.set_token(token);
  req.set_name(kClientName);
  req.set_version(kAuthVersion);
  pbheader::Message out{pbheader::Header{}, &req};
  auto request = pbheader::Marshal(out);
  if (!request.ok()) {
    // Only a token that is not UTF-8 gets here; the cause names the field, not its value.
    TraceError(ctx, "marshal auth req failed:{}", request.error());
    co_return Error("marshal auth req failed", request.error());
  }

  if (auto [ec, n] = co_await asio::async_write(conn, asio::buffer(*request), kAsTuple); ec) {
    Error cause(ErrorCodeText(ec));
    Errorf("send token failed:{}", cause);
    co_return Error("send token failed, test may already finished", cause);
  }

  // One deadline for the whole reply, header and body.
  asio::steady_timer deadline(conn.get_executor());
  deadline.expires_after(timeout);

  // The reply frame grows in place: header first, body appended behind it.
  std::vector<std::uint8_t> reply(pbheader::PkgHeaderLen);
  if (Error cause = co_await readReplyPart(conn, asio::buffer(reply), deadline, timeout);
      !cause.ok()) {
    Errorf("read auth resp head buf failed:{}", cause);
    co_return Error("read auth resp head buf failed, token invalid or test may already finished",
                    cause);
  }
  pbheader::Header head;
  (void)pbheader::Unmarshal(reply, head);  // 16 bytes into a header cannot fail

  if (head.Cmd != kCmdAuthOk) {
    TraceError(ctx, "auth failed,resp:{}", head.Cmd);
    co_return Error("auth failed, test may have already finished");
  }
  if (head.BodyLen > kMaxAuthBodyLen || head.BodyLen < 0) {
    TraceError(ctx, "invalid body len [{}] in auth resp", head.BodyLen);
    co_return Error("invalid body len");
  }

  const auto bodyLen = static_cast<std::size_t>(head.BodyLen);
  reply.resize(pbheader::PkgHeaderLen + bodyLen);
  if (bodyLen > 0) {
    auto body = asio::buffer(reply.data() + pbheader::PkgHeaderLen, bodyLen);
    if (Error cause = co_await readReplyPart(conn, body, deadline, timeout); !cause.ok()) {
      TraceError(ctx, "ready auth body failed:{}", cause);
      co_return Error("ready auth body failed", cause);
    }
  }
  TraceInfo(ctx, "Listener receive body buf {}",
            hexLower(reply.data() + pbheader::PkgHeaderLen, bodyLen));

  pbtrelvanix::TcpAuthResp resp;
  pbheader::Message in{pbheader::Header{}, &resp};
  if (Error cause = pbheader::Unmarshal(reply, in); !cause.ok()) {
    TraceWarn(ctx, "unmarshal auth resp body failed:{}", cause);
    co_return Error("unmarshal auth resp body err", cause);
  }
  TraceInfo(ctx, "auth ok");
  // proto3 enums are open: a number outside the table arrives unchanged.
  co_return static_cast<PhoneType>(resp.phonetype());
}

}  // namespace zel::proxy
