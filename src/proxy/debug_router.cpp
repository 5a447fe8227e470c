#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <cstdlib>
#include <type_traits>

#include "base/error_text.h"
#include "base/mask.h"
#include "base/render.h"
#include "net/asio_glue.h"
#include "proxy/accept_loop.h"
#include "proxy/debug_router_impl.h"
#include "proxy/handshake.h"
#include "proxy/tcp.h"
#include "proxy/usbmux_monitor.h"
#include "tracelog/log.h"

namespace zel::proxy {

namespace asio = boost::asio;

using asio::ip::tcp;
using tracelog::Errorf;
using tracelog::TraceError;
using tracelog::TraceInfo;

namespace {

using net::kAsTuple;

// Runs f() on ex (a strand); co_await the result. Make the awaitable in a
// statement of its own and co_await it in the next: g++ 12 destroys an
// aggregate temporary (a lambda among them) twice when the full expression
// that creates it contains a co_await.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> runOn(const asio::any_io_executor& ex, F f) {
  using R = std::invoke_result_t<F>;
  return asio::co_spawn(
      ex, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

// "%+v" of the iOS record (a reference), "<nil>" without one.
std::string iosRecordText(const std::shared_ptr<IosRemoteDevice>& ios) {
  if (!ios) return kNil;
  const IosRemoteDevice::Learned learned = ios->learned();
  return "&" + Record("IosRemoteDevice")
                   .Num("UsbmuxdDeviceId", static_cast<std::int64_t>(learned.UsbmuxdDeviceId))
                   .Text("DeviceSerial", learned.DeviceSerial)
                   .Nested("DeviceEntry", Record("DeviceEntry"))
                   .Num("RemoteUsbmuxdDeviceId", learned.RemoteUsbmuxdDeviceId)
                   .Text("Token", MaskToken(ios->Token))
                   .PlusV();
}

// A linked device as the router reports it; its figures are read only for
// the list that shows them.
LinkedDevice rowOf(const DeviceListener& l) {
  return LinkedDevice{l.GetLocalSerial(), l.RemoteAddr, l.Token, l.Platform};
}

}  // namespace

DebugRouterImpl::DebugRouterImpl(asio::io_context& ioc, RouterOptions options)
    : opts_(std::move(options)),
      maxTryTime_(std::max(1, opts_.maxTryTime)),
      ownLoops_(std::make_unique<net::LoopPool>(ioc)),
      loops_(*ownLoops_),
      ioc_(loops_.home()) {}

DebugRouterImpl::DebugRouterImpl(net::LoopPool& loops, RouterOptions options)
    : opts_(std::move(options)),
      maxTryTime_(std::max(1, opts_.maxTryTime)),
      loops_(loops),
      ioc_(loops_.home()) {}

DebugRouterImpl::~DebugRouterImpl() {
  // The acceptors must go before their loops do. Nothing runs the loops
  // any more (see the header), so no task touches the table.
  {
    std::lock_guard lock(tableMu_);
    deviceListenerMap_.clear();
  }
  // A linked iOS listener and the endpoint's route hold each other; when
  // the process stops before the endpoint's accept loop has unwound them,
  // only this breaks the cycle.
  if (auto endpoint = usbmuxd_.exchange(nullptr)) endpoint->Route->takeAll();
}

ConnectionOptions DebugRouterImpl::connectionOptions() const {
  ConnectionOptions c;
  c.dialTimeout = opts_.dialTimeout;
  c.authTimeout = opts_.authTimeout;
  c.relay.bufferSize = std::max<std::size_t>(1, opts_.relayBufferSize);
  c.relay.halfCloseIdle = opts_.halfCloseIdle;
  c.peerGate = opts_.peerGate;
  c.loops = &loops_;
  c.relayHook = opts_.relayHook;
  return c;
}

// --- table ---

std::shared_ptr<DeviceListener> DebugRouterImpl::getDeviceListener(const std::string& token) {
  std::lock_guard lock(tableMu_);
  auto it = deviceListenerMap_.find(token);
  return it == deviceListenerMap_.end() ? nullptr : it->second;
}

void DebugRouterImpl::deleteDeviceListener(const std::shared_ptr<DeviceListener>& listener) {
  std::lock_guard lock(tableMu_);
  auto it = deviceListenerMap_.find(listener->Token);
  if (it != deviceListenerMap_.end() && it->second == listener) deviceListenerMap_.erase(it);
}

std::vector<std::shared_ptr<DeviceListener>> DebugRouterImpl::snapshot() {
  std::lock_guard lock(tableMu_);
  std::vector<std::shared_ptr<DeviceListener>> out;
  out.reserve(deviceListenerMap_.size());
  for (const auto& [token, listener] : deviceListenerMap_) out.push_back(listener);
  return out;
}

std::shared_ptr<DeviceListener> DebugRouterImpl::storeNewListener(
    const std::shared_ptr<DeviceListener>& listener) {
  std::lock_guard lock(tableMu_);
  // Links are not serialised against each other; a link of the same token
  // may have been stored since our first look.
  if (auto it = deviceListenerMap_.find(listener->Token); it != deviceListenerMap_.end()) {
    return it->second;
  }
  deviceListenerMap_[listener->Token] = listener;
  return nullptr;
}

// --- link ---

asio::awaitable<Result<LinkedDevice>> DebugRouterImpl::StartDebug(Context ctx,
                                                                  std::string remoteAddr,
                                                                  std::string token) {
  // The link runs on a strand of the router's io_context whatever executor
  // awaits it. Result has no empty state, which co_spawn needs for its
  // exception path: the optional carries it. Built in statements of their
  // own (see runOn).
  auto link = [this, ctx = std::move(ctx), remoteAddr = std::move(remoteAddr),
               token = std::move(token)]() -> asio::awaitable<std::optional<Result<LinkedDevice>>> {
    co_return co_await startDebug(ctx, remoteAddr, token);
  };
  auto linked = asio::co_spawn(asio::make_strand(ioc_), std::move(link), asio::use_awaitable);
  co_return *co_await std::move(linked);
}

Result<std::shared_ptr<Usbmuxd>> DebugRouterImpl::ensureUsbmuxd() {
  std::unique_lock lock(mutex_);
  if (!UsbmuxdFlag) {
    // Read at every attempt, so that a failed link can be retried after
    // fixing the variable.
    auto port = opts_.usbmuxdPort ? Result<unsigned short>(*opts_.usbmuxdPort)
                                  : ParseUsbmuxdPort(std::getenv(kUsbmuxdPortEnv));
    auto made = port.ok() ? NewUsbmuxd(loops_.listenerLoop(), port.value(), opts_.listenHook,
                                       connectionOptions(), opts_.usbmuxLimits)
                          : Result<std::shared_ptr<Usbmuxd>>(port.error());
    if (!made.ok()) {
      Errorf("start usbmuxd failed:{}", made.error());
      return Error("start usbmuxd failed", made.error());
    }
    // The endpoint stopped accepting for good: each device on it is lost as
    // a port's device is when its port fails, and cleared.
    made.value()->Route->setLost([this](UsbmuxdRoute::Linked l, Error why) {
      TraceError(l.ctx, "accept connection failed:{}", why);
      asio::co_spawn(
          asio::make_strand(ioc_),
          [this, l = std::move(l), counted = deviceTasks_.hold()]() -> asio::awaitable<void> {
            co_await clearDeviceListener(l.ctx, l.listener);
          },
          net::LogEscaped{"usbmux endpoint loss"});
    });
    usbmuxd_.store(made.value());
    UsbmuxdFlag = true;
  }
  return usbmuxd_.load();
}

Error DebugRouterImpl::AllocFreePort(const Context& ctx, DeviceListener& listener) {
  std::unique_lock lock(mutex_);
  Error last;
  for (int i = 0; i < maxTryTime_; ++i) {
    if (opts_.listenHook) {
      if (Error injected = opts_.listenHook("127.0.0.1:0"); !injected.ok()) {
        last = injected;
        continue;
      }
    }
    auto acceptor = listenTcp(asio::make_strand(loops_.listenerLoop()), "127.0.0.1", 0);
    if (!acceptor.ok()) {
      last = acceptor.error();
      continue;
    }
    boost::system::error_code ec;
    const auto ep = acceptor.value()->local_endpoint(ec);
    if (ec) {
      last = Error(fmt::format("listen tcp 127.0.0.1:0: {}", ErrorCodeText(ec)));
      acceptor.value()->close(ec);
      continue;
    }
    listener.Listener = acceptor.value();
    listener.LocalPort = ep.port();
    TraceInfo(ctx, "assign port ok");
    return {};
  }
  return last;
}

asio::awaitable<Result<LinkedDevice>> DebugRouterImpl::startDebug(Context ctx,
                                                                  std::string remoteAddr,
                                                                  std::string token) {
  // Refused before anything else, a re-link of a stored token included: the
  // address goes into answers, rows and log lines.
  if (Error bad = checkRemoteAddr(remoteAddr); !bad.ok()) {
    TraceError(ctx, "Listener dial dest addr err= {}", bad);
    co_return bad;
  }
  if (auto stored = getDeviceListener(token)) {
    if (stored->RemoteAddr == remoteAddr) {
      // An iOS link still waiting for its farm's device list is not made
      // yet: this answer is the one that link gets.
      if (stored->IosRemote && !usbmuxLinkListed(stored->IosRemote->Monitor)) {
        Error first = co_await waitUsbmuxMonitorAnswer(stored, opts_.iosAnswerWait);
        if (!first.ok()) co_return first;
      }
      co_return rowOf(*stored);
    }
    // Answering with the stored link would report a link to the new
    // address that was never made; replacing it would cut the old one off
    // under whoever uses it. The user decides.
    Error linked(
        fmt::format("token {} is already linked to {}; to link it to {}, unlink it first "
                    "with `zel disconnect <token>`",
                    MaskToken(token), stored->RemoteAddr, remoteAddr));
    TraceError(ctx, "{}", linked);
    co_return linked;
  }

  auto dialed = co_await dialRemote(remoteAddr, opts_.dialTimeout);
  if (!dialed.conn.ok()) {
    TraceError(ctx, "Listener dial dest addr err= {}", dialed.conn.error());
    co_return dialed.conn.error();
  }
  tcp::socket probe = std::move(dialed.conn).value();
  // The probe only learns the platform; it is closed on every way out.
  struct ProbeCloser {
    tcp::socket& sock;
    ~ProbeCloser() { closeConn(sock); }
  } probeCloser{probe};

  auto platform = co_await authConnection(ctx, remoteAddr, token, probe, opts_.authTimeout);
  if (!platform.ok()) co_return platform.error();
  auto listener = DeviceListener::NewDeviceListener(remoteAddr, token, platform.value());

  if (listener->Platform == kPhoneIOS) {
    TraceInfo(ctx, "start debug in ios router");
    auto endpoint = ensureUsbmuxd();
    if (!endpoint.ok()) co_return endpoint.error();
    auto ios = std::make_shared<IosRemoteDevice>();
    ios->Token = token;
    ios->Monitor.strand = asio::make_strand(ioc_);
    listener->IosRemote = std::move(ios);
    listener->Listener = endpoint.value()->Listener;
    listener->IosRoute = endpoint.value()->Route;
  } else {
    TraceInfo(ctx, "start debug in android router");
    if (Error err = AllocFreePort(ctx, *listener); !err.ok())
      co_return Error("alloc free conn failed", err);
  }

  if (auto existing = storeNewListener(listener)) {
    // A concurrent link of this token won: answer as a re-link does. Our
    // port has no task yet, so nothing else can be using it.
    if (!listener->IosRemote) (void)closeListener(*listener);  // a fresh port closes cleanly
    co_return rowOf(*existing);
  }
  startDeviceTasks(ctx, listener);
  if (listener->IosRemote) {
    // The row names the device's UDID, which only the farm's usbmux daemon
    // knows; a UDID that another token links already is refused, or two
    // local ids would lead to one device; and a farm that lists nothing in
    // time has linked nothing a usbmux client could reach. Until then the
    // link is not listed, and a second link of the token waits for this one.
    Error refused = co_await waitUsbmuxMonitorAnswer(listener, opts_.iosAnswerWait);
    if (!refused.ok()) {
      TraceError(ctx, "{}", refused);
      co_await clearDeviceListener(ctx, listener);
      co_return refused;
    }
  }
  co_return rowOf(*listener);
}

void DebugRouterImpl::startDeviceTasks(const Context& ctx,
                                       const std::shared_ptr<DeviceListener>& listener) {
  // Each task holds its counts until it ends, by return or by a throw: the
  // router's, and its place among the device's tasks, which it gives up
  // when it clears the device itself (the clear waits for the others).
  // Captured after the place, so that the router's count is down by the
  // time an unlink's wait for the device's tasks ends.
  asio::co_spawn(
      asio::make_strand(ioc_),
      [this, ctx, listener, member = listener->Stop.join(), counted = deviceTasks_.hold()]() mutable
      -> asio::awaitable<void> { co_await checkTestStatus(ctx, listener, &member); },
      net::LogEscaped{"liveness watch"});
  if (listener->IosRemote) {
    // No loop of its own: the shared endpoint serves the device from here
    // until its unlink takes it out of the route.
    listener->IosRoute->add(UsbmuxdRoute::Linked{listener, ctx});
    MonitorOptions monitor;
    monitor.conn = connectionOptions();
    asio::co_spawn(
        listener->IosRemote->Monitor.strand,
        [ctx, listener, registry = usbmuxd_.load()->Registry, monitor,
         member = listener->Stop.join(), counted = deviceTasks_.hold()]() -> asio::awaitable<void> {
          co_await monitorUsbmux(ctx, listener, registry, monitor);
        },
        net::LogEscaped{"usbmux monitor"});
    return;
  }
  asio::co_spawn(
      listener->Listener->get_executor(),
      [this, ctx, listener, member = listener->Stop.join(),
       counted = deviceTasks_.hold()]() mutable -> asio::awaitable<void> {
        co_await waitForClientConn(ctx, listener, connectionOptions());
        co_await clearDeviceListener(ctx, listener, &member);
      },
      net::LogEscaped{"device listener task"});
}

// --- liveness watch ---

asio::awaitable<void> DebugRouterImpl::checkTestStatus(Context ctx,
                                                       std::shared_ptr<DeviceListener> listener,
                                                       net::StopSignal::Member* self) {
  const net::StopSignal& stop = listener->Stop;
  // Its own statement: see runOn.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  tcp::socket* current = nullptr;  // the check's connection, during its handshake
  // The unlink ends the interval's wait, or the handshake in progress (the
  // dial is given the stop itself): the token is no longer ours to check.
  const net::StopSignal::Waker waker(listener->Stop, ex, [&] {
    timer.cancel();
    if (current) closeConn(*current);
  });
  int failures = 0;
  for (;;) {
    if (stop.stopped()) co_return;
    bool passed = false;
    bool counts = true;
    std::string why;
    const auto started = std::chrono::steady_clock::now();
    auto dialed =
        co_await dialRemote(listener->RemoteAddr, opts_.dialTimeout, std::nullopt, &listener->Stop);
    if (stop.stopped()) {
      if (dialed.conn.ok()) closeConn(dialed.conn.value());
      co_return;
    }
    if (!dialed.conn.ok()) {
      TraceInfo(ctx, "dial remoteAddr failed in checkTestStatus,token:{},err:{}",
                MaskToken(listener->Token), dialed.conn.error());
      // Out of descriptors, buffers or memory here says nothing about the
      // remote test: try again at the next interval without counting.
      counts = !dialed.localShortage;
      why = dialed.conn.error().text();
    } else {
      tcp::socket conn = std::move(dialed.conn).value();
      current = &conn;
      auto platform = co_await authConnection(ctx, listener->RemoteAddr, listener->Token, conn,
                                              opts_.authTimeout);
      current = nullptr;
      closeConn(conn);
      if (stop.stopped()) co_return;  // what the handshake says no longer matters
      // A remote that now names another platform is not the device this
      // link's endpoint serves: the check fails as a refusal would.
      Error err = platform.ok() ? listener->checkPlatform(platform.value()) : platform.error();
      if (!err.ok()) {
        TraceInfo(ctx, "auth failed in checkTestStatus,token:{},err:{}", MaskToken(listener->Token),
                  err);
        why = err.text();
      } else {
        passed = true;
        listener->Stats.checkPassed(std::chrono::steady_clock::now() - started);
      }
    }
    if (passed) {
      failures = 0;
    } else if (counts && ++failures >= kMaxCheckFailures) {
      break;
    } else if (counts) {
      listener->Stats.checkFailed(failures, why);
    }
    timer.expires_after(opts_.checkInterval);
    co_await timer.async_wait(kAsTuple);
  }
  co_await clearDeviceListener(ctx, listener, self);
  TraceInfo(ctx, "test may be finished,token:{}", MaskToken(listener->Token));
}

// --- unlink ---

asio::awaitable<void> DebugRouterImpl::clearDeviceListener(Context ctx,
                                                           std::shared_ptr<DeviceListener> listener,
                                                           net::StopSignal::Member* self) {
  TraceInfo(ctx, "start to clean listener,remoteAddr=[{}],token=[{}],ios=[{}]",
            listener->RemoteAddr, MaskToken(listener->Token), iosRecordText(listener->IosRemote));
  // The device's tasks stop first; for iOS the monitor's registry change in
  // progress ends before this returns, and none is made after it.
  listener->Stop.stop();
  if (listener->IosRemote) {
    stopUsbmuxMonitor(listener);
    // The endpoint is shared and stays open: from here on it relays no new
    // connection to this device.
    listener->IosRoute->remove(*listener);
  } else if (listener->Listener) {
    // The awaitable is made in a statement of its own: see runOn.
    auto close =
        runOn(listener->Listener->get_executor(), [listener] { return closeListener(*listener); });
    Error err = co_await std::move(close);
    TraceInfo(ctx, "close device listener err:{}", err);
  } else {
    TraceInfo(ctx, "device listener is nil. need't to close");
  }
  // A task that clears its own device waits for the others, not for itself.
  if (self) self->release();
  if (!co_await listener->Stop.waitEnded(kDeviceTasksEndWait)) {
    TraceError(ctx, "device tasks still running {}ms after the unlink,token:{}",
               kDeviceTasksEndWait.count(), MaskToken(listener->Token));
  }
  if (listener->IosRemote) {
    if (auto endpoint = usbmuxd_.load()) endpoint->Registry->Retain(listener->Token, {});
  }
  deleteDeviceListener(listener);
}

asio::awaitable<Result<std::pair<std::string, PhoneType>>> DebugRouterImpl::clearAll(
    Context ctx, std::string token, std::vector<LinkedDevice>* unlinked) {
  using Answer = std::pair<std::string, PhoneType>;
  const auto note = [unlinked](const DeviceListener& l) {
    if (unlinked) {
      unlinked->push_back(rowOf(l));
    }
  };
  if (token.empty()) {
    // A snapshot: clearing must not hold the table's lock. Named, because
    // g++ 12 destroys a range-for's temporary twice across a co_await.
    const auto listeners = snapshot();
    for (const auto& listener : listeners) {
      // Noted before the clear, while its serial is still the one the
      // device tool was handed.
      note(*listener);
      co_await clearDeviceListener(ctx, listener);
    }
    co_return Answer{"", 0};
  }
  auto listener = getDeviceListener(token);
  if (!listener) co_return Error(fmt::format("no such remote device '{}'", token));
  note(*listener);
  co_await clearDeviceListener(ctx, listener);
  co_return Answer{listener->GetLocalSerial(), listener->Platform};
}

asio::awaitable<Result<std::pair<std::string, PhoneType>>> DebugRouterImpl::ClearAllDeviceListener(
    Context ctx, std::string token, std::vector<LinkedDevice>* unlinked) {
  using Answer = Result<std::pair<std::string, PhoneType>>;
  // On a strand of the router's io_context, as a link; see StartDebug. The
  // caller reads *unlinked only after this completes.
  auto unlink = [this, ctx = std::move(ctx), token = std::move(token),
                 unlinked]() -> asio::awaitable<std::optional<Answer>> {
    co_return co_await clearAll(ctx, token, unlinked);
  };
  auto cleared = asio::co_spawn(asio::make_strand(ioc_), std::move(unlink), asio::use_awaitable);
  co_return *co_await std::move(cleared);
}

asio::awaitable<std::vector<LinkedDevice>> DebugRouterImpl::RangeDeviceListener() {
  std::vector<LinkedDevice> rows;
  // Named, because g++ 12 destroys a range-for's temporary twice in a
  // coroutine.
  const auto listeners = snapshot();
  for (const auto& l : listeners) {
    if (l->IosRemote && !usbmuxLinkListed(l->IosRemote->Monitor)) continue;  // not made yet
    LinkedDevice row = rowOf(*l);
    row.Figures = l->Stats.read();
    rows.push_back(std::move(row));
  }
  co_return rows;
}

asio::awaitable<std::optional<Error>> DebugRouterImpl::CloseUsbmuxdListener() {
  auto endpoint = usbmuxd_.load();
  if (!endpoint) co_return std::nullopt;
  // Closed on the endpoint's own strand, where its accept loops run.
  auto close = runOn(endpoint->Listener->get_executor(), [endpoint] { return endpoint->Close(); });
  co_return co_await std::move(close);
}

std::shared_ptr<DebugRouter> NewDebugRoute(asio::io_context& ioc, RouterOptions options) {
  return std::make_shared<DebugRouterImpl>(ioc, std::move(options));
}

std::shared_ptr<DebugRouter> NewDebugRoute(net::LoopPool& loops, RouterOptions options) {
  return std::make_shared<DebugRouterImpl>(loops, std::move(options));
}

}  // namespace zel::proxy
