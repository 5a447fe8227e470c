// The server role of the executable (ZEL_DAEMON=SUB_PROCESS): its start
// procedure serves in this process, on the server of src/server, until the
// server stops.
#pragma once

#include <string_view>

#include "base/error.h"
#include "client/process/process.h"

namespace zel::app {

// Whether ZEL_DAEMON is exactly "SUB_PROCESS".
bool InServerRole();

class ServerRole {
 public:
  // Takes the start signal a client may have handed over. Construct before
  // any other thread runs: it edits the environment.
  ServerRole();

  // Prints the start line, binds the port and, once it accepts connections,
  // signals the client that started it and serves until /kill. A server
  // that cannot start prints the two-line hint (and signals nothing). Lines
  // go through the start signal while there is one (the client prints
  // them), else to standard output. Always succeeds: the role's own exit
  // status is 0 either way.
  Error Serve(int port);

 private:
  void say(std::string_view line);

  client::process::ReadyNotifier ready_;
};

}  // namespace zel::app
