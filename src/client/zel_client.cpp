#include "client/zel_client.h"

#include "client/console.h"
#include "client/handler/base.h"
#include "client/handler/connect.h"
#include "client/handler/devices.h"
#include "client/handler/disconnect.h"
#include "client/handler/kill_server.h"
#include "client/handler/start_server.h"
#include "client/handler/version.h"
#include "client/json_output.h"
#include "client/version.h"

namespace zel::client {

void ZELClient::registerCommandHandlers() {
  // The commands that need a server make sure one answers first; each run
  // of the hook gets a fresh start-server handler.
  // With --json, a failure of either hook is a JSON document too.
  cli::Handler ensureServer = JsonErrors([config = config_, serve = serve_](cli::Invocation& ctx) {
    return NewStartServerHandler(config, serve)->handle(ctx);
  });
  auto connectHandler = NewConnectHandler(config_);
  cli::Command connect = connectHandler->Command();
  // The token is read before any server is started: without one, nothing
  // is started or dialled.
  connect.Before = JsonErrors([connectHandler, ensureServer](cli::Invocation& ctx) {
    if (Error err = connectHandler->prepare(ctx); !err.ok()) return err;
    return ensureServer(ctx);
  });
  connect.Action = JsonErrors(connect.Action);
  addCommand(std::move(connect));
  addCommand(NewStartServerHandler(config_, serve_)->Command());
  cli::Command devices = std::make_shared<DevicesHandler>(config_)->Command();
  devices.Before = ensureServer;
  devices.Action = JsonErrors(devices.Action);
  addCommand(std::move(devices));
  auto disconnectHandler = NewDisConnectHandler(config_);
  cli::Command disconnect = disconnectHandler->Command();
  disconnect.Action = JsonErrors(disconnect.Action);
  disconnect.CompleteArgs = [disconnectHandler] { return disconnectHandler->linkedTokens(); };
  addCommand(std::move(disconnect));
  addCommand(std::make_shared<KillServerHandler>(config_)->Command());
  addCommand(std::make_shared<VersionHandler>()->Command());
}

void ZELClient::addCommand(cli::Command definition) {
  App.Commands.push_back(std::move(definition));
}

std::unique_ptr<ZELClient> NewZELClient(ServeHere serve) {
  auto client = std::make_unique<ZELClient>(std::move(serve));
  cli::App& app = client->App;
  app.VersionPrinter = versionPrinter;
  app.Name = kAppName;
  app.Usage = "a versatile command-line tool";
  app.UsageText =
      "Quelto Debug Bridge lets you communicate with a remote device from Quelto Device Farm "
      "conveniently.";
  app.Version = kAppVersion;
  app.EnableShellCompletion = true;
  app.Examples =
      "zel connect --token-file <file> <host:port>  link a device; the token is the file's first "
      "line\n"
      "zel connect --token-file - <host:port>       the same, the token read from standard input\n"
      "zel connect <host:port>                      the same, the token taken from ZEL_TOKEN\n"
      "zel devices                                  list the linked devices (any number of iOS)\n"
      "zel disconnect <token>                       unlink one device (no token: every device)\n"
      "zel help connect                             more on connect and its token";
  // The port stays 0 unless the option is typed; the help shows the default.
  cli::Flag port = cli::IntFlag("port", {"p"}, "port of zel server", kDefaultServerPort,
                                &client->config()->port);
  // 0 stands for "not given": the variable or the default applies.
  port.Validate = [](int value) { return value == 0 ? std::string() : PortProblem(value); };
  app.Flags = {std::move(port)};
  client->registerCommandHandlers();
  return client;
}

int AdaptErrorMsg(const Error& err) {
  // A --json failure has been written as its document already.
  if (!err.ok() && !err.is(errReportedAsJson)) Println(err.text());
  FlushStdout();
  return kErrorExitStatus;
}

}  // namespace zel::client
