// What every client handler shares: the client's settings and the one
// exchange with the local server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bean/bean.h"

namespace zel::client {

// The server cannot be reached.
extern const Error errStartConnection;
// A 200 answer did not decode into its record.
extern const Error errParseResponse;

inline constexpr int kDefaultServerPort = 5038;
inline constexpr const char* kServerPortEnv = "ZEL_SERVER_PORT";

// Empty when `port` can be a server port (1..65535), else why not.
std::string PortProblem(int port);

// How long one exchange waits. A server that accepts and never answers (a
// hung one, or another program on the port) must not hold the client.
struct RequestWaits {
  std::chrono::milliseconds connect{2000};
  // The answer to /connect waits for the server's dial and handshake with
  // the remote, each bounded at 10 s.
  std::chrono::milliseconds connectAnswer{30000};
  // Every other answer; /kill may take 5 s to be confirmed.
  std::chrono::milliseconds answer{10000};
};

// The settings of one client run: filled while the command line is parsed,
// then only read by the handlers it is handed to.
struct ClientConfig {
  // The value of the global `port` option; 0 unless it was typed.
  int port = 0;
  RequestWaits waits;
};

class BaseHandler {
 public:
  explicit BaseHandler(std::shared_ptr<const ClientConfig> config) : config_(std::move(config)) {}

  // The `port` option when typed, else ZEL_SERVER_PORT when set and not
  // empty, else 5038. A value that is not a port number (1..65535) is an
  // error naming it.
  Result<int> GetZELServerPort() const;

  // POST http://127.0.0.1:<port>/<path>, with the JSON form of *req as body
  // (no body for nullptr); a 200 answer decodes into resp. Errors: the
  // port's, errStartConnection (refused, or another transport failure), a
  // wait that ran out ("zel server at tcp:<port> did not answer within
  // <n> s"), a connection closed by the server before any answer, as our
  // server does at its connection cap ("zel server at tcp:<port> is busy
  // (too many connections)"; a ping is asked twice, 100 ms apart, before
  // this is said), errParseResponse (200 that does not decode), else an
  // error whose message is the answer's msg. Each is logged. A refusal's
  // msg may quote the request's token (the server's "no such remote device
  // '<token>'"): it is returned in full but logged masked. With noAnswer,
  // *noAnswer tells whether something took the connection and gave no
  // answer (a wait that ran out, or busy): no server is to be started then.
  template <typename Req, typename Resp>
  Error DoRequest(const std::string& path, const Req* req, Resp& resp,
                  bool* noAnswer = nullptr) const {
    std::optional<std::string> body;
    std::string token;
    if (req) {
      body = bean::ToJson(*req);
      token = tokenOf(*req);
    }
    return exchange(
        path, body, token, [&resp](std::string_view b) { return bean::FromJson(b, resp); },
        noAnswer);
  }
  template <typename Resp>
  Error DoRequest(const std::string& path, std::nullptr_t, Resp& resp,
                  bool* noAnswer = nullptr) const {
    return exchange(
        path, std::nullopt, {}, [&resp](std::string_view b) { return bean::FromJson(b, resp); },
        noAnswer);
  }

  // For a handler that makes further handlers.
  const std::shared_ptr<const ClientConfig>& sharedConfig() const { return config_; }

 private:
  static std::string tokenOf(const bean::ConnectReq& r) { return r.Token; }
  static std::string tokenOf(const bean::DisConnectReq& r) { return r.Addr; }
  Error exchange(const std::string& path, const std::optional<std::string>& body,
                 const std::string& token, const std::function<Error(std::string_view)>& decode,
                 bool* noAnswer) const;

  std::shared_ptr<const ClientConfig> config_;
};

}  // namespace zel::client
