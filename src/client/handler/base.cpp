/*
 * Settles which local port to use and carries one request to it over loopback, turning every
 * outcome into an Error. A bad port ends the exchange before anything is sent. The transport
 * outcome is then sorted first (closed early, timed out, failed), and only after that does the
 * HTTP status count: 200 hands the body to the caller's decode function, any other status returns
 * the message in the answer. The handler's settings are only read here.
 */
#include "client/handler/base.h"

#include <cstdlib>
#include <thread>

#include "base/mask.h"
#include "cli/cli.h"
#include "client/http_post.h"
#include "tracelog/log.h"

namespace zel::client {

const Error errStartConnection("cannot connect to zel server, ensure you have started");
const Error errParseResponse("parse zel server response failed");

namespace {

// Before a ping turned away at once is sent again.
constexpr std::chrono::milliseconds kBusyRecheck{100};

// "10" for 10 s, "0.25" for 250 ms: the unit is the second either way.
std::string seconds(std::chrono::milliseconds wait) {
  return fmt::format("{:g}", static_cast<double>(wait.count()) / 1000.0);
}

}  // namespace

std::string PortProblem(int port) {
  if (port >= 1 && port <= 65535) return {};
  return "not a port number (1..65535)";
}

Result<int> BaseHandler::GetZELServerPort() const {
  // 0 stands for "not typed" and falls through to the environment; any other value is checked
  // here, so -1 or 70000 is an error and does not fall back.
  if (const int typed = config_->port; typed != 0) {
    if (std::string why = PortProblem(typed); !why.empty()) {
      return Error(fmt::format("invalid port {}: {}", typed, why));
    }
    return typed;
  }
  const char* env = std::getenv(kServerPortEnv);
  // An empty variable is an unset one: `ZEL_SERVER_PORT= zel devices`.
  if (!env || !*env) return kDefaultServerPort;
  std::optional<int> port = cli::ParseInt(env);
  // Text that is no integer borrows the reason given for port 0, so "abc" and "70000" are reported
  // alike. An empty reason therefore also proves that port holds a value, which the dereference at
  // the end needs.
  std::string why = port ? PortProblem(*port) : PortProblem(0);
  if (!why.empty()) {
    return Error(fmt::format("invalid value \"{}\" for {}: {}", env, kServerPortEnv, why));
  }
  return *port;
}

Error BaseHandler::exchange(const std::string& path, const std::optional<std::string>& body,
                            const std::string& token,
                            const std::function<Error(std::string_view)>& decode,
                            bool* noAnswer) const {
  // Cleared before the port is looked up, so that a port error also leaves a definite false.
  if (noAnswer) *noAnswer = false;
  Result<int> port = GetZELServerPort();
  if (!port.ok()) return port.error();
  std::string target = fmt::format("http://127.0.0.1:{}/{}", *port, path);
  const RequestWaits& w = config_->waits;
  PostWaits waits{w.connect, path == "connect" ? w.connectAnswer : w.answer};
  PostOutcome res = PostLoopback(*port, "/" + path, body, waits);
  if (res.kind == PostOutcome::Kind::kClosedEarly && path == "ping") {
    // A server that is stopping resets the connections its backlog still
    // held, once: asked again it refuses, and then no server runs. A full
    // one turns the second ping away too.
    tracelog::Infof("request to zel server [{}] failed:{}; asking again", target, res.reason);
    std::this_thread::sleep_for(kBusyRecheck);
    // The second outcome replaces the first and runs through the same checks below; there is no
    // third attempt.
    res = PostLoopback(*port, "/" + path, body, waits);
  }
  if (res.kind == PostOutcome::Kind::kClosedEarly) {
    tracelog::Errorf("request to zel server [{}] failed:{}", target, res.reason);
    if (noAnswer) *noAnswer = true;
    return Error(fmt::format("zel server at tcp:{} is busy (too many connections)", *port));
  }
  if (res.kind == PostOutcome::Kind::kTimedOut) {
    tracelog::Errorf("request to zel server [{}] failed:{}", target, res.reason);
    if (noAnswer) *noAnswer = true;
    return Error(
        fmt::format("zel server at tcp:{} did not answer within {} s", *port, seconds(res.wait)));
  }
  if (res.kind == PostOutcome::Kind::kFailed) {
    tracelog::Errorf("request to zel server [{}] failed:{}", target, res.reason);
    // noAnswer stays false on this path, unlike in the two branches above.
    return errStartConnection;
  }
  if (res.status == 200) {
    if (Error err = decode(res.body); !err.ok()) {
      // The decoder's own reason goes to the log only; the caller gets the fixed error.
      tracelog::Errorf("unmarshal resp failed:{}", err);
      return errParseResponse;
    }
    return Error();
  }
  bean::CommonRsp rsp;
  if (!bean::FromJson(res.body, rsp).ok()) rsp.Msg.clear();
  tracelog::Errorf("resp code:{},resp err:{}", res.status, MaskTokenIn(rsp.Msg, token));
  return Error(rsp.Msg);
}

}  // namespace zel::client
