#include "app/server_role.h"

#include <cstdlib>
#include <cstring>

#include "client/console.h"
#include "server/zel_server.h"
#include "tracelog/log.h"

namespace zel::app {

namespace process = client::process;

bool InServerRole() {
  const char* v = std::getenv(process::kDaemonEnv);
  return v && std::strcmp(v, process::kDaemonValue) == 0;
}

ServerRole::ServerRole() : ready_(process::ReadyNotifier::FromEnvironment()) {}

Error ServerRole::Serve(int port) {
  auto server = server::ZELServer::NewZELServer(port);
  client::Println(fmt::format("* zel server not running; starting now at tcp:{}", port));
  Error err = server->Listen();
  if (!err) {
    // Standard output is the client's (or the terminal's): a caller that
    // reads the client's output to its end must not wait for this server.
    process::QuietStdout quiet;
    if (Error q = quiet.Quiet()) tracelog::Warnf("quiet standard output failed:{}", q);
    // Started by a client: let its output go before it learns that we
    // accept, so nothing of ours holds it once the client exits. Started by
    // hand, the role keeps its output for after the server stops.
    if (ready_.Present()) quiet.Drop();
    ready_.NotifyReady();
    err = server->Run();
    quiet.Restore();
  } else {
    // Not listening, it still releases what it holds: Run only cleans up
    // and gives back the same error.
    err = server->Run();
  }
  if (err) {
    client::Println(
        fmt::format("* port {} may have been used, set variable \"ZEL_SERVER_PORT\" in your system "
                    "environment to specify a port",
                    server->Port));
    client::Println("* or start up server by \"zel -p <port> start-server\"");
    tracelog::Errorf("start server failed:{}", err);
  }
  client::FlushStdout();
  // After the hint: the client it tells falls back to checking the port.
  ready_.Close();
  return Error();
}

}  // namespace zel::app
