#include "proxy/usbmux_mux.h"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error_text.h"
#include "ioskit/registry.h"
#include "ioskit/usbmux.h"
#include "net/asio_glue.h"
#include "proxy/relay.h"
#include "proxy/tcp.h"
#include "proxy/usbmux_io.h"
#include "tracelog/log.h"

namespace zel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using ioskit::Plist;
using net::kAsTuple;
using tracelog::Errorf;
using tracelog::TraceError;

namespace {

asio::awaitable<bool> send(tcp::socket& conn, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(bytes), kAsTuple);
  co_return !ec;
}

asio::awaitable<bool> sendPlist(tcp::socket& conn, std::uint32_t tag, const Plist& dict) {
  co_return co_await send(conn, ioskit::UsbmuxPlistMessage(tag, dict));
}

// The farm's answer with the client's tag: the body as the farm wrote it.
std::string retagged(const UsbmuxMessage& answer, std::uint32_t tag) {
  ioskit::UsbmuxHeader head = answer.head;
  head.tag = tag;
  const auto bytes = ioskit::EncodeUsbmuxHeader(head);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) + answer.body;
}

// The Number of a Result answer, if that is what the farm sent.
std::optional<std::int64_t> resultNumber(const UsbmuxMessage& answer) {
  auto dict = ioskit::DecodeUsbmuxPlist(answer.body);
  if (!dict.ok()) return std::nullopt;
  auto type = ioskit::StringField(*dict, "MessageType");
  auto number = ioskit::IntegerField(*dict, "Number");
  if (!type.ok() || *type != "Result" || !number.ok()) return std::nullopt;
  return *number;
}

// A Listen subscriber: registry events queued by whoever changes the
// registry, sent by the session on its executor.
struct Subscription {
  explicit Subscription(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  std::mutex mu;
  std::deque<std::string> out;  // under mu
  asio::steady_timer wake;      // the session's executor only
  bool clientGone = false;      // the session's executor only
};

class Session {
 public:
  Session(tcp::socket conn, std::shared_ptr<UsbmuxdRoute> route,
          std::optional<net::SocketEnds> clientEnds)
      : conn_(std::move(conn)), route_(std::move(route)), clientEnds_(std::move(clientEnds)) {}

  asio::awaitable<void> run();

 private:
  // Logs why and closes the connection: the client sent what we cannot
  // read. Only this connection ends.
  void refuse(const std::string& why) {
    Errorf("usbmux client closed: {}", why);
    closeConn(conn_);
  }
  // The trace context of the link the request goes through, for its lines.
  Context ctxOf(const std::string& token) const {
    auto linked = route_->find(token);
    return linked ? linked->ctx : Context();
  }

  asio::awaitable<void> listen(std::uint32_t tag);
  // Forwards request to the farm of entry (its DeviceID rewritten to the
  // farm's id when present) and passes the answer back. With relayOnZero, a
  // Result 0 turns this connection into a relay to the farm connection.
  // False when this connection has ended.
  asio::awaitable<bool> forward(const ioskit::DeviceEntry& entry, Plist request, std::uint32_t tag,
                                bool relayOnZero);
  asio::awaitable<bool> forwardTo(const std::string& remoteAddr, const std::string& token,
                                  Plist request, std::uint32_t tag, bool relayOnZero);

  tcp::socket conn_;
  std::shared_ptr<UsbmuxdRoute> route_;
  std::optional<net::SocketEnds> clientEnds_;  // handed to the relay
  bool relayed_ = false;
};

asio::awaitable<void> Session::run() {
  setNoDelay(conn_);
  for (;;) {
    auto msg = co_await readUsbmuxMessage(conn_, std::chrono::milliseconds{0});
    if (!msg.ok()) {
      if (msg.error().text() == "EOF") {
        closeConn(conn_);
      } else {
        refuse(msg.error().text());
      }
      co_return;
    }
    const ioskit::UsbmuxHeader& head = msg->head;
    const std::uint32_t tag = head.tag;
    if (head.version == ioskit::kVersionBinary) {
      const auto linked = route_->linked();
      if (linked.size() == 1) {
        // The one device: relayed byte for byte, as a plain relay would.
        const auto bytes = ioskit::EncodeUsbmuxHeader(head);
        std::string prefix(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        prefix += msg->body;
        auto relay = connectionTask(linked.front().ctx, linked.front().listener, std::move(conn_),
                                    route_->options, std::move(prefix), clientEnds_);
        co_await std::move(relay);
        co_return;
      }
      co_await send(conn_, ioskit::UsbmuxBinaryResult(tag, ioskit::kResultBadVersion));
      refuse(fmt::format("binary protocol with {} iOS devices linked", linked.size()));
      co_return;
    }
    if (head.version != ioskit::kVersionPlist) {
      co_await sendPlist(conn_, tag, ioskit::UsbmuxResultDict(ioskit::kResultBadVersion));
      refuse(fmt::format("usbmux protocol version {}", head.version));
      co_return;
    }
    if (head.message != ioskit::kMsgPlist) {
      if (!co_await sendPlist(conn_, tag, ioskit::UsbmuxResultDict(ioskit::kResultBadCommand))) {
        co_return;
      }
      continue;
    }
    auto request = ioskit::DecodeUsbmuxPlist(msg->body);
    if (!request.ok()) {
      refuse(request.error().text());
      co_return;
    }
    auto type = ioskit::StringField(*request, "MessageType");
    if (!type.ok()) {
      refuse(type.error().text());
      co_return;
    }
    const ioskit::Registry& registry = *route_->registry;
    bool alive = true;
    if (*type == "ListDevices") {
      Plist list = Plist::Array();
      for (const auto& entry : registry.List()) list.items.push_back(ioskit::AttachedDict(entry));
      alive = co_await sendPlist(conn_, tag, Plist::Dict().set("DeviceList", std::move(list)));
    } else if (*type == "Listen") {
      co_await listen(tag);
      co_return;
    } else if (*type == "Connect") {
      auto id = ioskit::IntegerField(*request, "DeviceID");
      auto port = ioskit::IntegerField(*request, "PortNumber");
      if (!id.ok() || !port.ok()) {
        refuse((id.ok() ? port : id).error().text());
        co_return;
      }
      auto entry = *id > 0 ? registry.ById(static_cast<std::uint64_t>(*id)) : std::nullopt;
      if (!entry) {
        alive = co_await sendPlist(conn_, tag, ioskit::UsbmuxResultDict(ioskit::kResultBadDevice));
      } else {
        alive = co_await forward(*entry, std::move(request).value(), tag, true);
      }
    } else if (*type == "ReadPairRecord" || *type == "SavePairRecord" ||
               *type == "DeletePairRecord") {
      auto udid = ioskit::StringField(*request, "PairRecordID");
      if (!udid.ok()) {
        refuse(udid.error().text());
        co_return;
      }
      auto entry = registry.BySerial(*udid);
      if (!entry) {
        alive = co_await sendPlist(conn_, tag, ioskit::UsbmuxResultDict(ioskit::kResultBadDevice));
      } else {
        alive = co_await forward(*entry, std::move(request).value(), tag, false);
      }
    } else if (*type == "ReadBUID") {
      // The host id belongs to the farm that pairs the device: ask the first
      // linked one. With none linked (a race with an unlink) there is no
      // host to name: Result 2, as for a request about an absent device.
      const auto linked = route_->linked();
      if (linked.empty()) {
        alive = co_await sendPlist(conn_, tag, ioskit::UsbmuxResultDict(ioskit::kResultBadDevice));
      } else {
        const auto& l = *linked.front().listener;
        alive = co_await forwardTo(l.RemoteAddr, l.Token, std::move(request).value(), tag, false);
      }
    } else {
      alive = co_await sendPlist(conn_, tag, ioskit::UsbmuxResultDict(ioskit::kResultBadCommand));
    }
    if (!alive || relayed_) co_return;
  }
}

asio::awaitable<bool> Session::forward(const ioskit::DeviceEntry& entry, Plist request,
                                       std::uint32_t tag, bool relayOnZero) {
  if (request.find("DeviceID")) request.set("DeviceID", Plist::Integer(entry.RemoteDeviceId));
  co_return co_await forwardTo(entry.RemoteAddr, entry.Token, std::move(request), tag, relayOnZero);
}

asio::awaitable<bool> Session::forwardTo(const std::string& remoteAddr, const std::string& token,
                                         Plist request, std::uint32_t tag, bool relayOnZero) {
  const Context ctx = ctxOf(token);
  auto farm = co_await farmExchange(ctx, remoteAddr, token, request, tag, route_->options);
  if (!farm.ok()) {
    // The device cannot be reached now; the client may ask again.
    TraceError(ctx, "usbmux request to farm failed:{}", farm.error());
    co_return co_await sendPlist(conn_, tag, ioskit::UsbmuxResultDict(ioskit::kResultConnRefused));
  }
  tcp::socket farmConn = std::move(farm->conn);
  const bool sent = co_await send(conn_, retagged(farm->answer, tag));
  if (sent && relayOnZero && resultNumber(farm->answer) == ioskit::kResultOk) {
    relayed_ = true;
    co_await copyConnection(conn_, farmConn, route_->options.relay, clientEnds_);
    closeConn(farmConn);
    closeConn(conn_);
    co_return false;
  }
  closeConn(farmConn);
  co_return sent;
}

asio::awaitable<void> Session::listen(std::uint32_t tag) {
  auto sub = std::make_shared<Subscription>(conn_.get_executor());
  std::vector<ioskit::DeviceEntry> current;
  const std::uint64_t id = route_->registry->Subscribe(
      [sub](const ioskit::RegistryEvent& e) {
        {
          std::lock_guard lock(sub->mu);
          sub->out.push_back(
              ioskit::UsbmuxPlistMessage(0, e.attached ? ioskit::AttachedDict(e.entry)
                                                       : ioskit::DetachedDict(e.entry.DeviceId)));
        }
        // Runs on the session's executor: it wakes a session asleep, and a
        // session awake looks at the queue before it sleeps again.
        asio::post(sub->wake.get_executor(), [sub] { sub->wake.cancel(); });
      },
      current);
  struct Unsubscribe {
    ioskit::Registry& registry;
    std::uint64_t id;
    ~Unsubscribe() { registry.Unsubscribe(id); }
  } unsubscribe{*route_->registry, id};

  std::string first = ioskit::UsbmuxPlistMessage(tag, ioskit::UsbmuxResultDict(ioskit::kResultOk));
  for (const auto& entry : current)
    first += ioskit::UsbmuxPlistMessage(0, ioskit::AttachedDict(entry));
  if (!co_await send(conn_, std::move(first))) {
    closeConn(conn_);
    co_return;
  }
  // A subscriber sends nothing more; its end (or anything it sends, which
  // we drop) is watched on the side so that the session ends with it.
  asio::co_spawn(
      conn_.get_executor(),
      [this, sub]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 256> sink;
        for (;;) {
          auto [ec, n] = co_await conn_.async_read_some(asio::buffer(sink), kAsTuple);
          if (ec) break;
        }
        sub->clientGone = true;
        sub->wake.cancel();
      },
      asio::detached);
  for (;;) {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(sub->mu);
      batch.swap(sub->out);
    }
    bool failed = false;
    for (std::string& msg : batch) {
      if (!co_await send(conn_, std::move(msg))) {
        failed = true;
        break;
      }
    }
    if (failed || sub->clientGone) break;
    bool more = false;
    {
      std::lock_guard lock(sub->mu);
      more = !sub->out.empty();
    }
    if (more) continue;
    sub->wake.expires_at(asio::steady_timer::time_point::max());
    co_await sub->wake.async_wait(kAsTuple);
  }
  closeConn(conn_);
  // The reader uses conn_, which lives in this session: wait until it has
  // seen the close.
  while (!sub->clientGone) {
    sub->wake.expires_after(std::chrono::milliseconds(1));
    co_await sub->wake.async_wait(kAsTuple);
  }
}

}  // namespace

asio::awaitable<void> serveUsbmuxClient(tcp::socket conn, std::shared_ptr<UsbmuxdRoute> route,
                                        std::optional<net::SocketEnds> clientEnds) {
  Session session(std::move(conn), std::move(route), std::move(clientEnds));
  co_await session.run();
}

}  // namespace zel::proxy
