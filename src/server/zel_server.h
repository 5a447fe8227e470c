// ZELServer: the local HTTP/JSON server on 127.0.0.1:<Port> with the routes
// /devices /ping /connect /disconnect /kill, and its lifecycle.
//
// Run serves on a thread of its own and waits for a stop signal (Interrupt,
// server/interrupt.h) or a serving failure. On a stop it runs the clean-up,
// stops accepting, and returns once every /kill answer given meanwhile has
// been written to its client (bounded), so the process can end right after.
// Requests still blocked in the device link (a dial has no time limit) are
// not waited for beyond a short bound.
#pragma once

#include <memory>

#include "base/error.h"
#include "proxy/debug_router.h"

namespace zel::server {

class ZELServer {
 public:
  // Creates the debug router and installs it as the process-wide router;
  // raises the soft open-file limit to the hard one. Starts nothing.
  static std::unique_ptr<ZELServer> NewZELServer(int port);
  // The same with router settings of the caller's choice (tests use short
  // intervals).
  static std::unique_ptr<ZELServer> NewZELServer(int port, proxy::RouterOptions options);

  ~ZELServer();

  // Binds 127.0.0.1:Port without serving yet (a port in use fails here; with
  // Port 0 the system picks one and Port is updated). Run calls it when the
  // caller did not. Call from one thread, before Run.
  Error Listen();

  // Serves until /kill (returns no error) or until the server cannot listen
  // (returns that error). Runs the clean-up in both cases. Called once.
  Error Run();

  int Port = 0;

 private:
  struct Serving;
  void clean();

  std::shared_ptr<proxy::DebugRouter> debugRouter_;
  std::shared_ptr<Serving> serving_;
  bool bound_ = false;
};

}  // namespace zel::server
