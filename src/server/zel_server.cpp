#include "server/zel_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error_text.h"
#include "base/os.h"
#include "net/asio_glue.h"
#include "net/backoff.h"
#include "net/loop_pool.h"
#include "net/peer_gate.h"
#include "net/socket_options.h"
#include "net/task.h"
#include "server/handler.h"
#include "server/http_session.h"
#include "tracelog/log.h"

namespace zel::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::LogEscaped;

namespace {

using net::kAsTuple;

// Reachable from this machine only; the client always addresses 127.0.0.1.
constexpr const char* kListenHost = "127.0.0.1";

// The API's answer to another user, written before its connection is
// closed, so that one person with two accounts sees why.
constexpr std::string_view kForbiddenBody = R"({"ret":403,"msg":"forbidden: another user"})";

// Unless the caller chose one, the server checks who connects as its
// environment says (ZEL_ALLOW_OTHER_USERS).
ServerOptions withPeerGate(ServerOptions o) {
  if (!o.router.peerGate) o.router.peerGate = net::PeerGate::FromEnvironment();
  return o;
}

// Writes the 403 answer in one try and closes. Nothing is read: a fresh
// connection's send buffer takes the whole answer, and if it does not, the
// peer gets less of an explanation, not more of our time.
template <typename Socket>
void answerForbidden(Socket& sock) {
  static const std::string answer = fmt::format(
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      kForbiddenBody.size(), kForbiddenBody);
  boost::system::error_code ignored;  // the peer may be gone already; closing is all that is left
  sock.non_blocking(true, ignored);
  sock.write_some(asio::buffer(answer), ignored);
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

}  // namespace

struct ZELServer::State {
  explicit State(ServerOptions o)
      : opts(withPeerGate(std::move(o))),
        loops(opts.loops),
        router(proxy::NewDebugRoute(loops, opts.router)),
        acceptStrand(asio::make_strand(loops.home())),
        acceptor(acceptStrand) {
    routes = newRouter(*router);
    if (!opts.router.peerGate->enforcing()) {
      tracelog::Warnf("{}=1: connections from other local users are served",
                      net::kAllowOtherUsersEnv);
    } else if (const EnvFlag allow = net::AllowOtherUsers(); !allow.warning.empty()) {
      tracelog::Warnf("{}", allow.warning);
    }
  }

  // The routing table: POST on exact paths, in this order.
  static std::vector<ApiRoute> newRouter(proxy::DebugRouter& r) {
    return {
        {"/devices", [&r](std::string body) { return HandlerListDevices(r, std::move(body)); }},
        {"/devices/long",
         [&r](std::string body) { return HandlerListDevicesLong(r, std::move(body)); }},
        {"/ping", HandlePing},
        {"/connect", [&r](std::string body) { return HandleConnect(r, std::move(body)); }},
        {"/disconnect", [&r](std::string body) { return HandleDisconnect(r, std::move(body)); }},
        {"/kill", HandleKill},
    };
  }

  SessionLimits limits() const {
    SessionLimits l;
    l.requestDeadline = opts.requestDeadline;
    return l;
  }

  // Releases what must not outlive the server: the usbmux endpoint.
  asio::awaitable<void> clean() {
    tracelog::Info("start to clean usbmuxd listener");
    auto close = router->CloseUsbmuxdListener();
    if (std::optional<Error> closed = co_await std::move(close)) {
      tracelog::Infof("close usbmuxd listener err:{}", *closed);
    }
  }

  // Every coroutine frame still pending goes first, while the router and
  // the acceptors it may refer to still exist; then the members, the loops
  // last.
  ~State() {
    loops.Stop();
    loops.Join();
    loops.Shutdown();
  }

  // The one stop: close the API acceptor (on its strand), clean up, stop
  // every loop. Whatever still waits on them (a dial, a handshake, a slow
  // sender, a relay) is abandoned.
  void requestStop(Error why) {
    if (stopping.exchange(true)) return;
    auto stop = [this, why]() -> asio::awaitable<void> {
      serveError = why;
      boost::system::error_code ignored;  // a failed close leaves nothing to do
      acceptor.close(ignored);
      try {
        co_await clean();
      } catch (const std::exception& e) {
        tracelog::Errorf("clean failed:{}", e.what());
      }
      loops.Stop();
    };
    asio::co_spawn(acceptStrand, std::move(stop), LogEscaped{"stop"});
  }

  asio::awaitable<void> acceptLoop(int port) {
    asio::steady_timer backoffTimer(acceptStrand);
    net::Backoff backoff = net::AcceptBackoff();
    bool atCap = false;
    net::RefusalLogLimit refusals;
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(loops.home()), kAsTuple);
      if (ec) {
        if (stopping.load() || ec == asio::error::operation_aborted) co_return;
        if (ec == asio::error::no_descriptors && reserve.is_open()) {
          // Linux takes the new descriptor before it looks for a waiting
          // client, so this comes with nobody waiting too: keep the reserve
          // until a client is there, or the device link takes it.
          auto [waitEc] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAsTuple);
          if (stopping.load() || waitEc == asio::error::operation_aborted) co_return;
          // The device link holds every other descriptor: give up the
          // reserved one to the waiting API client and accept at once.
          tracelog::Errorf("accept api connection failed:{}; using the reserved descriptor",
                           ErrorCodeText(ec));
          boost::system::error_code ignored;  // closing a plain socket leaves nothing to report
          reserve.close(ignored);
          continue;
        }
        if (net::isTransientAcceptError(ec)) {
          holdReserve();
          const std::chrono::milliseconds wait = backoff.next();
          tracelog::Errorf("accept api connection failed:{}; retrying in {} ms", ErrorCodeText(ec),
                           wait.count());
          backoffTimer.expires_after(wait);
          auto [waitEc] = co_await backoffTimer.async_wait(kAsTuple);
          (void)waitEc;  // only a stop cancels it, and the accept then says so
          continue;
        }
        tracelog::Errorf("accept api connection failed:{}", ErrorCodeText(ec));
        requestStop(
            Error(fmt::format("serve tcp {}:{}: {}", kListenHost, port, ErrorCodeText(ec))));
        co_return;
      }
      backoff.reset();
      if (std::optional<std::string> refusal = co_await opts.router.peerGate->Refusal(sock)) {
        if (refusals.Due()) tracelog::Warnf("{}", *refusal);
        answerForbidden(sock);
        continue;
      }
      if (open.load() >= opts.maxConnections) {
        if (!atCap) {
          tracelog::Warnf("{} api connections open, closing new ones", opts.maxConnections);
          atCap = true;
        }
        boost::system::error_code ignored;  // closing is all we want
        sock.close(ignored);
        continue;
      }
      atCap = false;
      ++open;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, session(std::move(sock)), LogEscaped{"api connection"});
    }
  }

  // One API connection, counted in `open` from its accept on.
  asio::awaitable<void> session(tcp::socket sock) {
    // Released when the session ends or, if the server stops first, when
    // the loops drop the frame.
    struct Slot {
      std::atomic<std::size_t>& open;
      ~Slot() { --open; }
    } slot{open};
    const bool stop = co_await serveApiConnection(std::move(sock), routes, limits());
    if (stop) requestStop(Error());
    // Its descriptor is free now: keep it back for the next API client
    // before the device link takes it.
    asio::post(acceptStrand, [this] { holdReserve(); });
  }

  // Keeps one descriptor back for the API (on the acceptor's strand), so
  // that /ping and /kill answer while the device link's connections hold
  // every other one. Without a free descriptor it stays given up until the
  // next try.
  void holdReserve() {
    if (reserve.is_open() || stopping.load()) return;
    boost::system::error_code ignored;  // no descriptor now: tried again later
    reserve.open(tcp::v4(), ignored);
  }

  const ServerOptions opts;
  // Declared before the loops: coroutine frames they destroy may still
  // touch them.
  std::atomic<std::size_t> open{0};
  std::atomic<bool> stopping{false};
  Error serveError;  // written on the acceptor's strand, read after the threads end
  bool listening = false;
  Error listenError;         // the failure of the last Listen; Run reports it unchanged
  bool listenShort = false;  // that failure was for want of descriptors
  std::vector<ApiRoute> routes;

  // Declared before the router and the acceptor, so destroyed after them.
  // Loop 0 runs the API and the router; see net/loop_pool.h.
  net::LoopPool loops;
  std::shared_ptr<proxy::DebugRouter> router;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  tcp::socket reserve{acceptStrand};  // see holdReserve(); on acceptStrand only
};

ZELServer::ZELServer() = default;

ZELServer::~ZELServer() = default;

std::unique_ptr<ZELServer> ZELServer::NewZELServer(int port) {
  return NewZELServer(port, ServerOptions{});
}

std::unique_ptr<ZELServer> ZELServer::NewZELServer(int port, ServerOptions options) {
  // A write to a client that went away must be an error, not the end of the
  // server.
  IgnoreBrokenPipe();
  RaiseOpenFileLimit();

  auto server = std::unique_ptr<ZELServer>(new ZELServer());
  server->Port = port;
  server->s_ = std::make_unique<State>(std::move(options));
  return server;
}

Error ZELServer::Listen() {
  State& s = *s_;
  if (s.listening) return {};
  boost::system::error_code ec;
  auto fail = [&] {
    boost::system::error_code ignored;  // the failure is what we report
    s.acceptor.close(ignored);
    s.listenError =
        Error(fmt::format("listen tcp {}:{}: {}", kListenHost, Port, ErrorCodeText(ec)));
    s.listenShort = ec == asio::error::no_descriptors ||
                    ec == boost::system::errc::too_many_files_open_in_system;
    return s.listenError;
  };
  const tcp::endpoint ep(asio::ip::make_address_v4(kListenHost), static_cast<unsigned short>(Port));
  // A second server must fail to listen rather than share the port; the
  // server starts no programs, but nothing should inherit the port either.
  // The user is told what failed, not at which step.
  if (net::openListener(s.acceptor, ep, ec)) return fail();
  const tcp::endpoint bound = s.acceptor.local_endpoint(ec);
  if (ec) return fail();
  Port = bound.port();
  s.listening = true;
  s.listenError = Error();
  return {};
}

bool ZELServer::OutOfDescriptors() const {
  return !s_->listenError.ok() && s_->listenShort;
}

Error ZELServer::Run() {
  State& s = *s_;
  // A Listen that failed is not tried again: the caller was told that this
  // server does not serve, so Run only cleans up.
  Error err = s.listenError.ok() ? Listen() : s.listenError;
  if (!err.ok()) {
    asio::co_spawn(s.loops.home(), s.clean(), [&s](const std::exception_ptr& escaped) {
      s.loops.Stop();
      LogEscaped{"clean"}(escaped);
    });
    s.loops.RunHome();  // until the clean-up is done: nothing else was started
    return err;
  }
  s.holdReserve();  // before any other thread runs
  asio::co_spawn(s.acceptStrand, s.acceptLoop(Port), LogEscaped{"api accept loop"});

  s.loops.Start();
  s.loops.RunHome();  // returns once the stop has run
  s.loops.Join();
  return s.serveError;
}

void ZELServer::Stop() {
  s_->requestStop(Error());
}

}  // namespace zel::server
