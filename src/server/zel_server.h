// ZELServer: the local HTTP/JSON server on 127.0.0.1:<Port> with the routes
// /devices /ping /connect /disconnect /kill, and its lifecycle.
//
// The server owns its event loops (net/loop_pool.h), each run by one thread
// while Run lasts, the debug router, the API acceptor and the stop signal.
// Every API connection and every handler is a coroutine on the home loop,
// with the router's own work; each local listener accepts on one of the
// other loops, and the connections it accepts are spread over every loop.
// Nothing waits on a thread, and a relay lets its loop's other work run
// between bursts, so a link that hangs on its remote, or a bulk transfer,
// never keeps /ping, /devices or /kill waiting.
//
// Lifecycle, called from one thread:
//   auto s = ZELServer::NewZELServer(port);   // creates, starts nothing
//   Error e = s->Listen();                    // binds; a port in use fails here
//   ... the caller may now tell its parent that the server is up ...
//   e = s->Run();                             // serves until /kill or Stop()
// Run calls Listen itself when it was not called. After a failed Listen, Run
// does not listen again: it runs the clean-up and returns Listen's error. So
// a caller calls Run whatever Listen gave and always gets the clean-up.
// On /kill the answer is written first; then the API acceptor is closed, the
// clean-up runs (the usbmux endpoint is closed), every loop stops, its
// thread ends and Run returns. Requests still waiting on the device link
// (a dial, a handshake) are abandoned, not waited for; the destructor
// releases them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"
#include "proxy/debug_router.h"

namespace zel::server {

struct ServerOptions {
  // router.peerGate, when null, becomes net::PeerGate::FromEnvironment():
  // the API, the device ports and the usbmux endpoint serve only this
  // process's user unless ZEL_ALLOW_OTHER_USERS=1. Another user's API
  // connection gets 403 {"ret":403,"msg":"forbidden: another user"} and is
  // closed unread.
  proxy::RouterOptions router;
  // A request must arrive whole within this time, from its accept on.
  std::chrono::milliseconds requestDeadline{10'000};
  // API connections open at once; new ones beyond are closed at once, so
  // that a flood cannot take the descriptors the device link needs.
  std::size_t maxConnections = 256;
  // Event loops, each run by a thread of its own during Run: the home loop
  // (the API and the router) and the others; all of them relay
  // connections. 0: one per hardware thread; at least 2.
  int loops = 0;
};

class ZELServer {
 public:
  // Creates the server, its loops and its router; ignores SIGPIPE and
  // raises the soft open-file limit to the hard one. Starts nothing.
  static std::unique_ptr<ZELServer> NewZELServer(int port);
  // The same with settings of the caller's choice (tests use short ones).
  static std::unique_ptr<ZELServer> NewZELServer(int port, ServerOptions options);

  // Stops nothing by itself: call after Run has returned (or when it was
  // never called).
  ~ZELServer();
  ZELServer(const ZELServer&) = delete;
  ZELServer& operator=(const ZELServer&) = delete;

  // Binds and listens on 127.0.0.1:Port (SO_REUSEADDR only, the system's
  // largest backlog). With Port 0 the system picks a port and Port is
  // updated. Listening again after success does nothing; after a failure
  // it tries again.
  Error Listen();
  // Whether the last Listen failed for want of descriptors (the process's
  // or the system's limit of open files): a hint that the port is taken
  // would mislead.
  bool OutOfDescriptors() const;

  // Serves until the server is stopped (returns no error) or its acceptor
  // fails for good (returns that error). Runs the clean-up in every case.
  // Called once.
  Error Run();

  // Asks the server to stop as /kill does, without an answer to write. Safe
  // from any thread, also before Run (which then returns after the
  // clean-up); stopping twice is stopping once.
  void Stop();

  int Port = 0;

 private:
  struct State;
  ZELServer();

  std::unique_ptr<State> s_;
};

}  // namespace zel::server
