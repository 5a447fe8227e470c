// Every accepted connection gets a strand of its own: its connection task and
// both relay directions run on it, so the two directions never touch the
// sockets at the same time.
#include "proxy/accept_loop.h"
#include "base/error_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "proxy/socket_options.h"
#include "proxy/tcp.h"
#include "tracelog/log.h"

namespace zel::proxy {

namespace asio = boost::asio;

using asio::ip::tcp;
using tracelog::TraceError;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Back-off after a transient accept failure: short at first so that a brief
// descriptor shortage costs little, doubling up to a ceiling so that a
// lasting one does not spin.
constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// Failures that say "not now" rather than "never": the loop keeps going.
bool transientAcceptError(const boost::system::error_code& ec) {
  return isTransientAcceptError(ec);
}

// One accepted local connection: a fresh remote connection, its handshake,
// then the relay. Runs on clientConn's strand; targetConn is dialled on it.
asio::awaitable<void> connectionTask(Context ctx, std::shared_ptr<DeviceListener> listener,
                                     tcp::socket clientConn, ConnectionOptions options) {
  setNoDelay(clientConn);
  auto dialed = co_await dialRemote(listener->RemoteAddr, options.dialTimeout);
  if (!dialed.conn.ok()) {
    TraceError(ctx, "Listener dial dest addr err= {}", dialed.conn.error());
    closeConn(clientConn);
    co_return;
  }
  tcp::socket targetConn = std::move(dialed.conn).value();
  // Nothing is read from clientConn before the remote accepted the token.
  auto platform = co_await authConnection(ctx, listener->RemoteAddr, listener->Token, targetConn,
                                          options.authTimeout);
  if (!platform.ok()) {
    TraceError(ctx, "auth failed:{}", platform.error());
    closeConn(targetConn);
    closeConn(clientConn);
    co_return;
  }
  listener->SetPhoneTypeValue(platform.value());
  co_await copyConnection(clientConn, targetConn, options.relay);
  closeConn(targetConn);
  closeConn(clientConn);
}

}  // namespace

void stopAccept(DeviceListener& listener) {
  listener.Accept.stopped = true;
  listener.Accept.cancel.emit(asio::cancellation_type::terminal);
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
  AcceptHandoff* const handoff = listener->IosHandoff.get();
  auto& ioc = static_cast<asio::io_context&>(
      asio::query(acceptor->get_executor(), asio::execution::context));
  boost::system::error_code epEc;
  const std::string addr = endpointText(acceptor->local_endpoint(epEc));
  asio::steady_timer backoffTimer(co_await asio::this_coro::executor);
  std::chrono::milliseconds backoff{0};

  for (;;) {
    tcp::socket conn(ioc);
    boost::system::error_code ec;
    if (state.stopped) {
      ec = asio::error::operation_aborted;
    } else if (handoff && !handoff->parked.empty()) {
      conn = std::move(handoff->parked.front());
      handoff->parked.pop_front();
    } else {
      if (handoff) handoff->waiting = &state.cancel;
      const asio::any_io_executor connStrand = asio::make_strand(ioc);
      std::tie(ec, conn) = co_await acceptor->async_accept(
          connStrand, asio::bind_cancellation_slot(state.cancel.slot(), kAsTuple));
      if (handoff && handoff->waiting == &state.cancel) handoff->waiting = nullptr;
      if (!ec && state.stopped) {
        // Accepted just before this listener was cleared: the connection
        // belongs to whichever iOS listener runs next.
        if (handoff) {
          handoff->parked.push_back(std::move(conn));
          if (handoff->waiting) handoff->waiting->emit(asio::cancellation_type::terminal);
        } else {
          closeConn(conn);
        }
        ec = asio::error::operation_aborted;
      }
      // Woken by a stopped loop that parked a connection: go and take it.
      if (ec == asio::error::operation_aborted && !state.stopped && !state.listenerClosed &&
          acceptor->is_open())
        continue;
    }

    if (ec) {
      const bool closed =
          state.listenerClosed || !acceptor->is_open() || ec == asio::error::bad_descriptor;
      Error err(fmt::format("accept tcp {}: {}", addr,
                            closed ? std::string(kErrClosedConn) : ErrorCodeText(ec)));
      TraceError(ctx, "accept connection failed:{}", err);
      if (closed || state.stopped || !transientAcceptError(ec)) co_return;
      backoff =
          backoff.count() == 0 ? kAcceptBackoffFirst : std::min(backoff * 2, kAcceptBackoffMax);
      backoffTimer.expires_after(backoff);
      co_await backoffTimer.async_wait(asio::bind_cancellation_slot(state.cancel.slot(), kAsTuple));
      continue;
    }

    backoff = std::chrono::milliseconds{0};
    auto connExec = conn.get_executor();
    asio::co_spawn(connExec, connectionTask(ctx, listener, std::move(conn), options),
                   asio::detached);
  }
}

}  // namespace zel::proxy
