#include "server/zel_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "server/handler.h"
#include "server/interrupt.h"
#include "server/worker_pool.h"
#include "tracelog/log.h"

namespace zel::server {

namespace {

using Clock = std::chrono::steady_clock;

// Reachable from this machine only; the client always addresses 127.0.0.1.
constexpr const char* kListenHost = "127.0.0.1";

// Ceiling of concurrently served connections. Link requests can each block
// for as long as a dial takes; the pool grows on demand so that dozens of
// them leave room for /ping and /kill.
constexpr std::size_t kMaxWorkers = 64;

// Read and write time-outs of one connection, in seconds; also how long an
// opened connection may wait before sending its request.
constexpr time_t kConnectionIoTimeoutSec = 5;

// How often Run looks for a serving failure while it waits for the stop
// signal.
constexpr std::chrono::milliseconds kServingCheck{20};

// On a stop: how long the /kill answers get to reach their clients, and then
// how long the requests still running get before Run returns without them.
constexpr std::chrono::milliseconds kDeliveryBound{5000};
constexpr std::chrono::milliseconds kDrainBound{1000};

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Ignored on purpose: the server still works with the lower limit.
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

// Only SO_REUSEADDR (a restart may bind over connections in TIME_WAIT): the
// library's default adds SO_REUSEPORT, with which a second server would bind
// the same port and share its requests instead of failing to listen.
void listenerOptions(int sock) {
  int yes = 1;
  (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The server starts no programs, but nothing should inherit the port.
  (void)fcntl(sock, F_SETFD, FD_CLOEXEC);
}

// The routing table: exact paths, POST only, in this order. Anything else
// gets the library's own 404 and reaches no handler.
void newRouter(httplib::Server& http) {
  http.Post("/devices", HandlerListDevices);
  http.Post("/ping", HandlePing);
  http.Post("/connect", HandleConnect);
  http.Post("/disconnect", HandleDisconnect);
  http.Post("/kill", HandleKill);
}

}  // namespace

// What the serving thread shares with Run. Held by both, so that a serving
// thread Run had to leave behind (a request stuck in a dial) never touches a
// destroyed server.
struct ZELServer::Serving {
  httplib::Server http;
  std::shared_ptr<Deliveries> deliveries = std::make_shared<Deliveries>();
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // the serving thread's accept loop has returned

  bool hasEnded() {
    std::lock_guard<std::mutex> lock(mu);
    return ended;
  }
};

std::unique_ptr<ZELServer> ZELServer::NewZELServer(int port) {
  return NewZELServer(port, proxy::RouterOptions{});
}

std::unique_ptr<ZELServer> ZELServer::NewZELServer(int port, proxy::RouterOptions options) {
  // A write to a client that went away must be an error, not the end of the
  // server.
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  auto server = std::unique_ptr<ZELServer>(new ZELServer());
  server->Port = port;
  server->debugRouter_ = proxy::NewDebugRoute(options);
  proxy::SetDebugRouter(server->debugRouter_);

  auto serving = std::make_shared<Serving>();
  httplib::Server& http = serving->http;
  // The library writes nothing to the console and has no access log unless
  // given a logger: none is set, so the server is quiet.
  http.new_task_queue = [deliveries = serving->deliveries] {
    return new WorkerPool(kMaxWorkers, deliveries);
  };
  http.set_socket_options(listenerOptions);
  http.set_pre_routing_handler(guardLocalRequest);
  // Refuses bodies without a length (chunked) once they grow past the cap.
  http.set_payload_max_length(kMaxBodyBytes);
  // One request per connection: our client sends one, and a refused body
  // that was never read must not be taken for a next request.
  http.set_keep_alive_max_count(1);
  http.set_keep_alive_timeout(kConnectionIoTimeoutSec);
  http.set_read_timeout(kConnectionIoTimeoutSec, 0);
  http.set_write_timeout(kConnectionIoTimeoutSec, 0);
  newRouter(http);
  server->serving_ = std::move(serving);
  return server;
}

ZELServer::~ZELServer() = default;

Error ZELServer::Listen() {
  httplib::Server& http = serving_->http;
  errno = 0;
  bool ok = false;
  if (Port == 0) {
    const int chosen = http.bind_to_any_port(kListenHost);
    ok = chosen > 0;
    if (ok) Port = chosen;
  } else {
    ok = http.bind_to_port(kListenHost, Port);
  }
  if (!ok) {
    const int err = errno;
    const std::string reason =
        err != 0 ? std::system_category().message(err) : std::string("cannot bind");
    return Error(fmt::format("listen tcp {}:{}: {}", kListenHost, Port, reason));
  }
  bound_ = true;
  return {};
}

Error ZELServer::Run() {
  if (!bound_) {
    if (Error err = Listen()) {
      clean();
      return err;
    }
  }

  std::shared_ptr<Serving> s = serving_;
  std::thread serveThread([s] {
    (void)s->http.listen_after_bind();  // how it ended is read from the flag
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->ended = true;
    }
    s->cv.notify_all();
  });

  Error result;
  for (;;) {
    if (Interrupt.TakeFor(kServingCheck)) break;
    if (s->hasEnded()) {
      result = Error(fmt::format("serve tcp {}:{}: accept failed", kListenHost, Port));
      break;
    }
  }

  clean();

  // Stop accepting. The library drops a stop that comes before its accept
  // loop runs, so wait for the loop first.
  const auto start = Clock::now();
  while (!s->hasEnded() && !s->http.is_running() && Clock::now() < start + kDeliveryBound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!s->hasEnded()) s->http.stop();

  // The kill answer was marked before its signal was offered, so it is
  // counted here; it is written, and its connection closed, before the mark
  // goes away.
  (void)s->deliveries->waitAllWritten(start + kDeliveryBound);

  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    ended = s->cv.wait_for(lock, kDrainBound, [&] { return s->ended; });
  }
  if (ended) {
    serveThread.join();
  } else {
    // A request is still blocked in the device link; the process ends
    // without it.
    serveThread.detach();
  }
  return result;
}

void ZELServer::clean() {
  tracelog::Info("start to clean usbmuxd listener");
  if (!debugRouter_) return;
  if (std::optional<Error> closed = debugRouter_->CloseUsbmuxdListener()) {
    tracelog::Infof("close usbmuxd listener err:{}", *closed);
  }
}

}  // namespace zel::server
