// ZELServer: the local HTTP/JSON server on 127.0.0.1:<Port> with the routes
// /devices /ping /connect /disconnect /kill, and its lifecycle.
#pragma once

#include <memory>

#include "base/error.h"
#include "proxy/debug_router.h"

namespace zel::server {

class ZELServer {
 public:
  // Creates the debug router and installs it as the process-wide router.
  // Starts nothing.
  static std::unique_ptr<ZELServer> NewZELServer(int port);

  // Serves until /kill (returns no error) or until the server cannot listen
  // (returns that error). Runs the clean-up in both cases. Called once.
  Error Run();

  int Port = 0;

 private:
  std::shared_ptr<proxy::DebugRouter> debugRouter_;
};

}  // namespace zel::server
