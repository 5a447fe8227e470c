// The start procedure (the action of `start-server` and the before-hook of
// `connect` and `devices`) and where the executable's two roles part: in the
// server role (ZEL_DAEMON=SUB_PROCESS) it serves in this process until the
// server stops; otherwise it starts a detached server process and waits for
// it to answer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"
#include "cli/cli.h"
#include "client/handler/base.h"

namespace zel::client {

// The client's wait for a server it started: a check every second, up to
// ten seconds, both counted from the start of the wait.
inline constexpr std::chrono::seconds kStartCheckInterval{1};
inline constexpr std::chrono::seconds kStartDeadline{10};

class StartServerHandler : public BaseHandler {
 public:
  cli::Command Command();
  Error handle(cli::Context& ctx);

  // Whether a server of this system answers /ping on the port.
  static bool checkZELServerAlive();
  // Starts `zel -p <port> start-server` detached and gives its process id;
  // gives none in the server role.
  static Result<std::optional<long>> background(int port);

 private:
  // The server role: serve here until the server stops. Always succeeds.
  Error serve(int port);
};

std::shared_ptr<StartServerHandler> NewStartServerHandler();

}  // namespace zel::client
