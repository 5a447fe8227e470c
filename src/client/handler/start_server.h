// The start procedure: the action of `start-server` and the before-hook of
// `connect` and `devices`. When no server answers, a client starts a
// detached server process and waits until it answers; a process in the
// server role serves in place through the function it was handed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "cli/cli.h"
#include "client/handler/base.h"
#include "client/process/process.h"

namespace zel::client {

// Serves in this process on the port until the server stops (the server
// role's start; given by the executable's entry).
using ServeHere = std::function<Error(int port)>;

// The client's wait for a server it started, counted from the spawn. The
// server signals once it accepts connections; without that signal the
// client checks every second.
inline constexpr std::chrono::seconds kStartCheckInterval{1};
inline constexpr std::chrono::seconds kStartDeadline{10};

class StartServerHandler : public BaseHandler {
 public:
  // Without `serve` this process is a client: it starts a server process.
  explicit StartServerHandler(std::shared_ptr<const ClientConfig> config, ServeHere serve = nullptr)
      : BaseHandler(std::move(config)), serve_(std::move(serve)) {}

  cli::Command Command();
  Error handle(cli::Invocation& ctx);

  // Whether a server of this system answers /ping on the port.
  bool checkZELServerAlive() const;
  // Starts `zel -p <port> start-server` detached, in the server role, handing
  // it the writing end of `ready`; gives its process id.
  static Result<long> background(int port, process::ReadyPipe* ready);

 private:
  // checkZELServerAlive, but a server that took the connection and did not
  // answer in time, or turned it away at once (busy), is an error: waiting
  // for it again would hold the user, and a second server could not listen.
  Result<bool> probe() const;
  // After the spawn: the start signal, then /ping; or /ping every second.
  // Its lines go to standard error with toStderr.
  Error waitForServer(int port, process::ReadyPipe& ready, bool toStderr);

  ServeHere serve_;
};

std::shared_ptr<StartServerHandler> NewStartServerHandler(
    std::shared_ptr<const ClientConfig> config, ServeHere serve = nullptr);

}  // namespace zel::client
