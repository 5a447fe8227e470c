// Every accepted connection gets an executor of its own (a loop run by one
// thread, or a strand): its connection task, its remote connection and both
// relay directions run on it, so the two directions never touch the sockets
// at the same time and no completion of it crosses threads.
#include "proxy/accept_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error_text.h"
#include "net/asio_glue.h"
#include "net/backoff.h"
#include "net/socket_options.h"
#include "net/task.h"
#include "proxy/tcp.h"
#include "proxy/usbmux_mux.h"
#include "tracelog/log.h"

namespace zel::proxy {

namespace asio = boost::asio;

using asio::ip::tcp;
using tracelog::Errorf;
using tracelog::TraceError;

namespace {

using net::kAsTuple;

// Where a connection accepted on acceptor lives; see ConnectionOptions.
asio::any_io_executor connectionExecutor(const ConnectionOptions& options,
                                         tcp::acceptor& acceptor) {
  if (options.loops) return options.loops->connectionExecutor();
  auto& ioc = static_cast<asio::io_context&>(
      asio::query(acceptor.get_executor(), asio::execution::context));
  return asio::make_strand(ioc);
}

}  // namespace

asio::awaitable<void> connectionTask(Context ctx, std::shared_ptr<DeviceListener> listener,
                                     tcp::socket clientConn, ConnectionOptions options,
                                     std::string prefix, std::optional<net::SocketEnds> clientEnds,
                                     std::optional<tcp::socket> dialSock) {
  // Open from here to the task's end, whichever way it ends.
  const LinkStats::OpenConnection counted(listener->Stats);
  setNoDelay(clientConn);
  auto dialed = co_await dialRemote(listener->RemoteAddr, options.dialTimeout, std::move(dialSock));
  if (!dialed.conn.ok()) {
    TraceError(ctx, "Listener dial dest addr err= {}", dialed.conn.error());
    closeConn(clientConn);
    co_return;
  }
  tcp::socket targetConn = std::move(dialed.conn).value();
  // Nothing is read from clientConn before the remote accepted the token.
  auto platform = co_await authConnection(ctx, listener->RemoteAddr, listener->Token, targetConn,
                                          options.authTimeout);
  // A remote that now names another platform would speak another device's
  // protocol to a tool that came to this endpoint for this one.
  Error err = platform.ok() ? listener->checkPlatform(platform.value()) : platform.error();
  if (!err.ok()) {
    TraceError(ctx, "auth failed:{}", err);
    closeConn(targetConn);
    closeConn(clientConn);
    co_return;
  }
  if (!prefix.empty()) {
    auto [ec, n] = co_await asio::async_write(targetConn, asio::buffer(prefix), kAsTuple);
    if (ec) {
      TraceError(ctx, "Listener dial dest addr err= {}", Error(ErrorCodeText(ec)));
      closeConn(targetConn);
      closeConn(clientConn);
      co_return;
    }
  }
  if (options.relayHook) options.relayHook(listener->Token);
  RelayOptions relay = options.relay;
  relay.movedUp = &listener->Stats.bytesUpCounter();
  relay.movedDown = &listener->Stats.bytesDownCounter();
  co_await copyConnection(clientConn, targetConn, relay, clientEnds);
  closeConn(targetConn);
  closeConn(clientConn);
}

namespace {

// The owner check, made right after accept: a refused connection never gets
// a task, so nothing is dialled or read for it. Closes conn when refused.
// Leaves conn's addresses in *ends when it read them.
// Runs on the accepting loop, whose own look-up it waits for.
asio::awaitable<bool> refusedByGate(const Context& ctx, const ConnectionOptions& options,
                                    tcp::socket& conn, net::RefusalLogLimit& refusals,
                                    std::optional<net::SocketEnds>* ends = nullptr) {
  if (!options.peerGate) co_return false;
  std::optional<std::string> refusal = co_await options.peerGate->Refusal(conn, ends);
  if (!refusal) co_return false;
  if (refusals.Due()) tracelog::TraceWarn(ctx, "{}", *refusal);
  closeConn(conn);
  co_return true;
}

}  // namespace

void UsbmuxdRoute::add(Linked linked) {
  std::lock_guard lock(mu_);
  linked_.push_back(std::move(linked));
}

bool UsbmuxdRoute::remove(const DeviceListener& listener) {
  std::lock_guard lock(mu_);
  return std::erase_if(linked_, [&](const Linked& l) { return l.listener.get() == &listener; }) > 0;
}

std::vector<UsbmuxdRoute::Linked> UsbmuxdRoute::takeAll() {
  std::lock_guard lock(mu_);
  return std::exchange(linked_, {});
}

std::vector<UsbmuxdRoute::Linked> UsbmuxdRoute::linked() const {
  std::lock_guard lock(mu_);
  return linked_;
}

std::optional<UsbmuxdRoute::Linked> UsbmuxdRoute::find(const std::string& token) const {
  std::lock_guard lock(mu_);
  for (const Linked& l : linked_) {
    if (l.listener->Token == token) return l;
  }
  return std::nullopt;
}

std::size_t UsbmuxdRoute::size() const {
  std::lock_guard lock(mu_);
  return linked_.size();
}

void UsbmuxdRoute::setLost(std::function<void(Linked, Error)> lost) {
  std::lock_guard lock(mu_);
  lost_ = std::move(lost);
}

void UsbmuxdRoute::loseAll(const Error& why) {
  std::function<void(Linked, Error)> lost;
  std::vector<Linked> all;
  {
    std::lock_guard lock(mu_);
    lost = lost_;
    all = std::exchange(linked_, {});
  }
  for (auto& l : all) {
    if (lost) lost(std::move(l), why);
  }
}

asio::awaitable<void> serveUsbmuxd(std::shared_ptr<tcp::acceptor> acceptor,
                                   std::shared_ptr<UsbmuxdRoute> route) {
  boost::system::error_code epEc;
  const std::string addr = net::endpointText(acceptor->local_endpoint(epEc));
  asio::steady_timer backoffTimer(co_await asio::this_coro::executor);
  net::Backoff backoff = net::AcceptBackoff();
  net::RefusalLogLimit refusals;
  for (;;) {
    const asio::any_io_executor connExec = connectionExecutor(route->options, *acceptor);
    auto [ec, conn] = co_await acceptor->async_accept(connExec, kAsTuple);
    const auto linked = route->linked();
    if (!ec) {
      backoff.reset();
      if (linked.empty()) {
        // No iOS device linked: nothing to serve, and holding the
        // connection would park it for a device that may never come.
        closeConn(conn);
        continue;
      }
      std::optional<net::SocketEnds> ends;
      if (co_await refusedByGate(linked.front().ctx, route->options, conn, refusals, &ends)) {
        continue;
      }
      asio::co_spawn(connExec, serveUsbmuxClient(std::move(conn), route, ends),
                     net::LogEscaped{"usbmux session"});
      continue;
    }
    const bool closed = !acceptor->is_open() || ec == asio::error::bad_descriptor;
    if (closed || !net::isTransientAcceptError(ec)) {
      // The linked devices lose their endpoint as a port listener's device
      // loses its port: each logs why, and the router clears it.
      if (!linked.empty()) {
        route->loseAll(Error(fmt::format(
            "accept tcp {}: {}", addr, closed ? std::string(kErrClosedConn) : ErrorCodeText(ec))));
      } else if (!closed) {
        Errorf("accept connection failed:{}",
               Error(fmt::format("accept tcp {}: {}", addr, ErrorCodeText(ec))));
      }
      if (closed) co_return;
    } else {
      Error err(fmt::format("accept tcp {}: {}", addr, ErrorCodeText(ec)));
      if (!linked.empty()) {
        TraceError(linked.front().ctx, "accept connection failed:{}", err);
      } else {
        Errorf("accept connection failed:{}", err);
      }
    }
    backoffTimer.expires_after(backoff.next());
    co_await backoffTimer.async_wait(kAsTuple);
  }
}

Error closeListener(DeviceListener& listener) {
  const std::string addr = fmt::format("127.0.0.1:{}", listener.LocalPort);
  if (!listener.Listener || listener.Accept.listenerClosed)
    return Error(fmt::format("close tcp {}: {}", addr, kErrClosedConn));
  listener.Accept.listenerClosed = true;
  // Wakes a loop that sits in its back-off wait; a pending accept is
  // cancelled by the close itself.
  listener.Accept.cancel.emit(asio::cancellation_type::terminal);
  boost::system::error_code ec;
  listener.Listener->close(ec);
  if (ec) return Error(fmt::format("close tcp {}: {}", addr, ErrorCodeText(ec)));
  return {};
}

asio::awaitable<void> waitForClientConn(Context ctx, std::shared_ptr<DeviceListener> listener,
                                        ConnectionOptions options) {
  const std::shared_ptr<tcp::acceptor> acceptor = listener->Listener;
  AcceptState& state = listener->Accept;
  boost::system::error_code epEc;
  const std::string addr = net::endpointText(acceptor->local_endpoint(epEc));
  asio::steady_timer backoffTimer(co_await asio::this_coro::executor);
  net::Backoff backoff = net::AcceptBackoff();
  net::RefusalLogLimit refusals;

  for (;;) {
    const asio::any_io_executor connExec = connectionExecutor(options, *acceptor);
    auto [ec, conn] = co_await acceptor->async_accept(
        connExec, asio::bind_cancellation_slot(state.cancel.slot(), kAsTuple));

    if (ec) {
      const bool closed =
          state.listenerClosed || !acceptor->is_open() || ec == asio::error::bad_descriptor;
      Error err(fmt::format("accept tcp {}: {}", addr,
                            closed ? std::string(kErrClosedConn) : ErrorCodeText(ec)));
      TraceError(ctx, "accept connection failed:{}", err);
      if (closed || !net::isTransientAcceptError(ec)) co_return;
      backoffTimer.expires_after(backoff.next());
      co_await backoffTimer.async_wait(asio::bind_cancellation_slot(state.cancel.slot(), kAsTuple));
      continue;
    }

    backoff.reset();
    std::optional<net::SocketEnds> ends;
    if (co_await refusedByGate(ctx, options, conn, refusals, &ends)) continue;
    // The remote connection's descriptor is taken here, on the listener's
    // turn: the connection lives on another loop, and were its dial to find
    // no descriptor there, every connection accepted meanwhile would hold
    // one while waiting for another. Out of descriptors, the listener holds
    // this connection and accepts nothing more (the kernel's backlog keeps
    // the rest) until one frees; nothing accepted is thrown away.
    tcp::socket dialSock(connExec);
    bool shortageLogged = false;
    for (;;) {
      const boost::system::error_code openEc = openDialSocket(dialSock, listener->RemoteAddr);
      if (!openEc || !net::isLocalShortage(openEc) || state.listenerClosed) break;
      if (!shortageLogged) {
        shortageLogged = true;
        TraceError(ctx, "Listener dial dest addr err= {}",
                   Error(fmt::format("dial tcp {}: socket: {}", listener->RemoteAddr,
                                     ErrorCodeText(openEc))));
      }
      backoffTimer.expires_after(backoff.next());
      co_await backoffTimer.async_wait(asio::bind_cancellation_slot(state.cancel.slot(), kAsTuple));
    }
    backoff.reset();
    if (state.listenerClosed) {
      closeConn(conn);
      closeConn(dialSock);
      continue;  // the loop ends at the top
    }
    std::optional<tcp::socket> opened;
    if (dialSock.is_open()) opened.emplace(std::move(dialSock));
    asio::co_spawn(
        connExec,
        connectionTask(ctx, listener, std::move(conn), options, {}, ends, std::move(opened)),
        net::LogEscaped{"connection task"});
  }
}

}  // namespace zel::proxy
