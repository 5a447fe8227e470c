#include "client/handler/base.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>

#include "base/mask.h"
#include "cli/cli.h"
#include "tracelog/log.h"

namespace zel::client {

int GPort = 0;

const Error errStartConnection("cannot connect to zel server, ensure you have started");
const Error errParseResponse("parse zel server response failed");

namespace {

// The exchange has no time limit of its own (a /kill may answer after 5 s, a
// /connect after the handshake's bound), but the HTTP client's default gives
// up reading after 5 s. A day is "never" here and stays within the
// milliseconds the library's poll() call can take.
constexpr std::chrono::hours kReadTimeout{24};

std::string transportReason(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection:
      return "connection refused or unreachable";
    case httplib::Error::Read:
      return "connection broken while reading the answer";
    case httplib::Error::Write:
      return "connection broken while sending the request";
    case httplib::Error::ConnectionTimeout:
      return "connect timed out";
    default:
      return httplib::to_string(err);
  }
}

}  // namespace

int BaseHandler::GetZELServerPort() {
  if (GPort != 0) return GPort;
  if (const char* env = std::getenv(kServerPortEnv); env && *env) {
    if (auto port = cli::ParseInt(env)) return *port;
  }
  return kDefaultServerPort;
}

Error BaseHandler::exchange(const std::string& path, const std::optional<std::string>& body,
                            const std::string& token,
                            const std::function<Error(std::string_view)>& decode) {
  int port = GetZELServerPort();
  std::string target = fmt::format("http://127.0.0.1:{}/{}", port, path);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(kReadTimeout);
  client.set_write_timeout(kReadTimeout);
  // The server answers only requests that name a loopback host and carry no
  // Origin; we never send one.
  httplib::Headers headers{{"Host", fmt::format("127.0.0.1:{}", port)}};
  httplib::Result res = body ? client.Post("/" + path, headers, *body, "application/json")
                             : client.Post("/" + path, headers);
  if (!res) {
    tracelog::Errorf("request to zel server [{}] failed:{}", target, transportReason(res.error()));
    return errStartConnection;
  }
  if (res->status == 200) {
    if (Error err = decode(res->body)) {
      tracelog::Errorf("unmarshal resp failed:{}", err);
      return errParseResponse;
    }
    return Error();
  }
  bean::CommonRsp rsp;
  if (!bean::FromJson(res->body, rsp).ok()) rsp.Msg.clear();
  tracelog::Errorf("resp code:{},resp err:{}", res->status, MaskTokenIn(rsp.Msg, token));
  return Error(rsp.Msg);
}

}  // namespace zel::client
