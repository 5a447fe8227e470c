// What every client handler shares: the server port and the one exchange
// with the local server.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bean/bean.h"

namespace zel::client {

// The value of the global `port` option; 0 unless it was typed.
extern int GPort;

// The server cannot be reached.
extern const Error errStartConnection;
// A 200 answer did not decode into its record.
extern const Error errParseResponse;

inline constexpr int kDefaultServerPort = 5038;
inline constexpr const char* kServerPortEnv = "ZEL_SERVER_PORT";

class BaseHandler {
 public:
  // GPort when set, else ZEL_SERVER_PORT when its whole text is a decimal
  // integer with an optional sign, else 5038. No range test.
  static int GetZELServerPort();

  // POST http://127.0.0.1:<port>/<path>, with the JSON form of *req as body
  // (no body for nullptr); a 200 answer decodes into resp. Errors:
  // errStartConnection (transport), errParseResponse (200 that does not
  // decode), else an error whose message is the answer's msg. Each is logged.
  // A refusal's msg may quote the request's token (the server's "no such
  // remote device '<token>'"): it is returned in full but logged masked.
  template <typename Req, typename Resp>
  static Error DoRequest(const std::string& path, const Req* req, Resp& resp) {
    std::optional<std::string> body;
    std::string token;
    if (req) {
      body = bean::ToJson(*req);
      token = tokenOf(*req);
    }
    return exchange(path, body, token,
                    [&resp](std::string_view b) { return bean::FromJson(b, resp); });
  }
  template <typename Resp>
  static Error DoRequest(const std::string& path, std::nullptr_t, Resp& resp) {
    return exchange(path, std::nullopt, {},
                    [&resp](std::string_view b) { return bean::FromJson(b, resp); });
  }

 private:
  static std::string tokenOf(const bean::ConnectReq& r) { return r.Token; }
  static std::string tokenOf(const bean::DisConnectReq& r) { return r.Addr; }
  static Error exchange(const std::string& path, const std::optional<std::string>& body,
                        const std::string& token,
                        const std::function<Error(std::string_view)>& decode);
};

}  // namespace zel::client
