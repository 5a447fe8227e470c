#include "client/handler/start_server.h"

#include <iostream>
#include <thread>

#include "base/allow_other_users.h"
#include "client/console.h"
#include "client/json_output.h"
#include "tracelog/log.h"

namespace zel::client {

cli::Command StartServerHandler::Command() {
  cli::Command c;
  c.Name = "start-server";
  c.Usage = "start zel server";
  c.Description = "ensure that there is a server running";
  c.Action = [config = sharedConfig(), serve = serve_](cli::Invocation& ctx) {
    return NewStartServerHandler(config, serve)->handle(ctx);
  };
  return c;
}

Result<bool> StartServerHandler::probe() const {
  bean::CommonRsp rsp;
  bool noAnswer = false;
  if (Error err = DoRequest("ping", nullptr, rsp, &noAnswer); !err.ok()) {
    tracelog::Infof("check zel server alive:{}", err);
    if (noAnswer) return err;
    return false;
  }
  return rsp.Ret == 200 && rsp.Msg == "pong";
}

bool StartServerHandler::checkZELServerAlive() const {
  Result<bool> alive = probe();
  return alive.ok() && *alive;
}

Result<long> StartServerHandler::background(int port, process::ReadyPipe* ready) {
  return process::StartDetached(process::SelfExecutable(),
                                {"-p", std::to_string(port), "start-server"},
                                process::DaemonEnvironment(process::CurrentEnvironment()), ready);
}

Error StartServerHandler::handle(cli::Invocation& ctx) {
  Result<int> port = GetZELServerPort();
  if (!port.ok()) return port.error();
  Result<bool> alive = probe();
  if (!alive.ok()) return alive.error();
  if (*alive) return Error();
  // The server reads the variable; the one who starts it is told, once,
  // that a value was not understood.
  if (const EnvFlag allow = AllowOtherUsers(); !allow.warning.empty()) {
    std::cerr << "warning: " << allow.warning << std::endl;
  }
  if (serve_) return serve_(*port);

  Result<process::ReadyPipe> ready = process::ReadyPipe::Open();
  if (!ready.ok()) return Error("start zel server failed", ready.error());
  Result<long> pid = background(*port, &*ready);
  if (!pid.ok()) return Error("start zel server failed", pid.error());
  return waitForServer(*port, *ready, WantsJson(ctx));
}

Error StartServerHandler::waitForServer(int port, process::ReadyPipe& ready, bool toStderr) {
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  // The server's own lines (the start line, its hint when it cannot
  // listen) come through the start signal: it never holds our output. A
  // command that writes JSON keeps its standard output for the document.
  const auto print = [toStderr](const std::string& line) {
    if (toStderr) {
      PrintlnStderr(line);
    } else {
      Println(line);
    }
  };
  switch (ready.Wait(deadline, print)) {
    case process::ReadyPipe::Signal::kReady:
      // It accepts connections from now on: one /ping confirms it serves.
      tracelog::Infof("zel server at tcp:{} signalled ready", port);
      break;
    case process::ReadyPipe::Signal::kClosed:
      // It will not serve (another server may have taken the port meanwhile,
      // or another program holds it): whoever answers on the port decides.
      tracelog::Infof("zel server at tcp:{} gave no ready signal; checking every second", port);
      break;
    case process::ReadyPipe::Signal::kTimedOut:
      return Error(fmt::format("* start failed at tcp:{}", port));
  }
  for (auto next = std::chrono::steady_clock::now();; next += kStartCheckInterval) {
    std::this_thread::sleep_until(next);
    Result<bool> alive = probe();
    if (!alive.ok()) return alive.error();
    if (*alive) return Error();
    // The deadline wins a tie with the next check.
    if (next + kStartCheckInterval >= deadline) break;
  }
  std::this_thread::sleep_until(deadline);
  return Error(fmt::format("* start failed at tcp:{}", port));
}

std::shared_ptr<StartServerHandler> NewStartServerHandler(
    std::shared_ptr<const ClientConfig> config, ServeHere serve) {
  return std::make_shared<StartServerHandler>(std::move(config), std::move(serve));
}

}  // namespace zel::client
