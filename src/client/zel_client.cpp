#include "client/zel_client.h"

#include <cstdlib>

#include "client/console.h"
#include "client/handler/base.h"
#include "client/handler/connect.h"
#include "client/handler/devices.h"
#include "client/handler/disconnect.h"
#include "client/handler/kill_server.h"
#include "client/handler/start_server.h"
#include "client/handler/version.h"
#include "client/version.h"

namespace zel::client {

void ZELClient::registerCommandHandlers() {
  addCommand(NewConnectHandler()->Command());
  addCommand(NewStartServerHandler()->Command());
  addCommand(std::make_shared<DevicesHandler>()->Command());
  addCommand(NewDisConnectHandler()->Command());
  addCommand(std::make_shared<KillServerHandler>()->Command());
  addCommand(std::make_shared<VersionHandler>()->Command());
}

void ZELClient::addCommand(cli::Command definition) {
  App.Commands.push_back(std::move(definition));
}

std::unique_ptr<ZELClient> NewZELClient() {
  auto client = std::make_unique<ZELClient>();
  cli::App& app = client->App;
  app.VersionPrinter = versionPrinter;
  app.Name = kAppName;
  app.Usage = "a versatile command-line tool";
  app.UsageText =
      "Quelto Debug Bridge lets you communicate with a remote device from Quelto Device Farm "
      "conveniently.";
  app.Version = kAppVersion;
  app.EnableShellCompletion = true;
  // GPort stays 0 unless the option is typed; the help shows the default.
  app.Flags = {cli::IntFlag("port", {"p"}, "port of zel server", kDefaultServerPort, &GPort)};
  client->registerCommandHandlers();
  return client;
}

void AdaptErrorMsgQuit(const Error& err) {
  if (err) Println(err.text());
  FlushStdout();
  std::exit(2);
}

}  // namespace zel::client
