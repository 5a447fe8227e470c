#include "proxy/usbmux_mux.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error_text.h"
#include "ioskit/registry.h"
#include "ioskit/usbmux.h"
#include "net/asio_glue.h"
#include "proxy/link_stats.h"
#include "proxy/relay.h"
#include "proxy/tcp.h"
#include "proxy/usbmux_io.h"
#include "tracelog/log.h"

namespace zel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using ioskit::Plist;
using net::kAsTuple;
using namespace asio::experimental::awaitable_operators;
using tracelog::Errorf;
using tracelog::TraceError;

namespace {

// The farm's answer with the client's tag: the body as the farm wrote it.
std::string retagged(const UsbmuxMessage& answer, std::uint32_t tag) {
  ioskit::UsbmuxHeader head = answer.head;
  head.tag = tag;
  return ioskit::EncodeUsbmuxMessage(head, answer.body);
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

// A registry event's rough cost in a feed's queue: its text is written
// only when it is sent.
std::size_t weight(const ioskit::RegistryEvent& e) {
  if (!e.attached) return 256;
  const ioskit::DeviceProperties& p = e.entry.Props;
  return 768 + p.Serial.size() + p.DeviceName.value_or("").size() +
         p.EscapedFullServiceName.value_or("").size() + p.NetworkAddress.value_or("").size() * 2;
}

void raiseTo(std::atomic<std::size_t>& peak, std::size_t v) {
  std::size_t seen = peak.load();
  while (seen < v && !peak.compare_exchange_weak(seen, v)) {
  }
}

// A Listen subscriber's feed: registry events queued as they are by
// whoever changes the registry (under the registry's lock: nothing is
// formatted there), written by the session on its executor. A queue past
// its bounds is dropped whole and the session told to close.
struct Feed : std::enable_shared_from_this<Feed> {
  Feed(const asio::any_io_executor& ex, const UsbmuxLimits& limits, UsbmuxFeedStats& stats)
      : limits(limits),
        stats(stats),
        wake(ex, asio::steady_timer::time_point::max()),
        stop(ex, asio::steady_timer::time_point::max()) {}
  // Called by the registry under its lock.
  void push(const ioskit::RegistryEvent& e) {
    const std::size_t w = weight(e);
    bool post = false;
    {
      std::lock_guard lock(mu);
      if (overflow || closed) return;
      if (out.size() + 1 > limits.feedNotices || bytes + w > limits.feedBytes) {
        overflow = true;
        unsentNotices = out.size() + 1;
        unsentBytes = bytes + w;
        stats.queuedNotices -= out.size();
        stats.queuedBytes -= bytes;
        ++stats.overflowed;
        std::deque<ioskit::RegistryEvent>().swap(out);
        bytes = 0;
      } else {
        out.push_back(e);
        bytes += w;
        stats.queuedNotices += 1;
        stats.queuedBytes += w;
        raiseTo(stats.peakNotices, out.size());
        raiseTo(stats.peakBytes, bytes);
      }
      post = !wakePosted;
      wakePosted = true;
    }
    // One wake in flight at a time: a flood of events posts once. It finds
    // the session asleep, or awake and about to look at the queue again.
    if (post) {
      asio::post(wake.get_executor(), [self = shared_from_this()] {
        bool over = false;
        {
          std::lock_guard lock(self->mu);
          self->wakePosted = false;
          over = self->overflow;
        }
        self->wake.cancel();
        if (over) self->stop.cancel();
      });
    }
  }

  // What is queued now; the flag says the feed has overflowed.
  std::deque<ioskit::RegistryEvent> take(bool& over) {
    std::lock_guard lock(mu);
    over = overflow;
    stats.queuedNotices -= out.size();
    stats.queuedBytes -= bytes;
    bytes = 0;
    return std::exchange(out, {});
  }
  bool empty() {
    std::lock_guard lock(mu);
    return out.empty() && !overflow;
  }
  // The session is over: nothing more is queued or counted.
  void forget() {
    std::lock_guard lock(mu);
    closed = true;
    stats.queuedNotices -= out.size();
    stats.queuedBytes -= bytes;
    out.clear();
    bytes = 0;
  }

  const UsbmuxLimits limits;
  UsbmuxFeedStats& stats;
  std::mutex mu;
  std::deque<ioskit::RegistryEvent> out;  // under mu
  std::size_t bytes = 0;                  // under mu
  bool overflow = false;                  // under mu
  bool wakePosted = false;                // under mu
  bool closed = false;                    // under mu
  std::size_t unsentNotices = 0;          // under mu: what the overflow dropped
  std::size_t unsentBytes = 0;            // under mu
  asio::steady_timer wake;                // the session's executor only
  asio::steady_timer stop;                // the session's executor only
};

// How a Listen session ended.
enum class FeedEnd { kClientGone, kRequestAfterListen, kWriteFailed, kOverflow };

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
  // Writes bytes, bounded as an answer is: a client that does not read its
  // answers holds nothing for long. False when the connection failed.
  asio::awaitable<bool> send(std::string bytes);
  asio::awaitable<bool> sendPlist(std::uint32_t tag, const Plist& dict) {
    co_return co_await send(ioskit::UsbmuxPlistMessage(tag, dict));
  }

  asio::awaitable<void> listen(std::uint32_t tag);
  asio::awaitable<FeedEnd> feedReader();
  asio::awaitable<FeedEnd> feedWriter(std::shared_ptr<Feed> feed, std::string first);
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

asio::awaitable<bool> Session::send(std::string bytes) {
  asio::steady_timer deadline(conn_.get_executor(), route_->limits.idle);
  auto outcome = co_await (asio::async_write(conn_, asio::buffer(bytes), kAsTuple) ||
                           deadline.async_wait(kAsTuple));
  if (outcome.index() == 1) {
    refuse("answer not read in time");
    co_return false;
  }
  auto [ec, n] = std::get<0>(outcome);
  co_return !ec;
}

asio::awaitable<void> Session::run() {
  setNoDelay(conn_);
  for (;;) {
    // Counted from the accept, then from each answer: a client that sends
    // nothing, or a request that never ends, holds its descriptor that long.
    const auto completeBy = std::chrono::steady_clock::now() + route_->limits.idle;
    auto msg = co_await readUsbmuxMessage(conn_, completeBy, route_->limits.request);
    if (!msg.ok()) {
      if (msg.error().is(errEndOfStream)) {
        closeConn(conn_);
      } else if (msg.error().is(errReadTimeout)) {
        refuse("no complete request in time");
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
        std::string prefix = ioskit::EncodeUsbmuxMessage(head, msg->body);
        auto relay = connectionTask(linked.front().ctx, linked.front().listener, std::move(conn_),
                                    route_->options, std::move(prefix), clientEnds_);
        co_await std::move(relay);
        co_return;
      }
      co_await send(ioskit::UsbmuxBinaryResult(tag, ioskit::kResultBadVersion));
      refuse(fmt::format("binary protocol with {} iOS devices linked", linked.size()));
      co_return;
    }
    if (head.version != ioskit::kVersionPlist) {
      co_await sendPlist(tag, ioskit::UsbmuxResultDict(ioskit::kResultBadVersion));
      refuse(fmt::format("usbmux protocol version {}", head.version));
      co_return;
    }
    if (head.message != ioskit::kMsgPlist) {
      if (!co_await sendPlist(tag, ioskit::UsbmuxResultDict(ioskit::kResultBadCommand))) {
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
      alive = co_await sendPlist(tag, Plist::Dict().set("DeviceList", std::move(list)));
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
        alive = co_await sendPlist(tag, ioskit::UsbmuxResultDict(ioskit::kResultBadDevice));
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
        alive = co_await sendPlist(tag, ioskit::UsbmuxResultDict(ioskit::kResultBadDevice));
      } else {
        alive = co_await forward(*entry, std::move(request).value(), tag, false);
      }
    } else if (*type == "ReadBUID") {
      // The host id belongs to the farm that pairs the device: ask the first
      // linked one. With none linked (a race with an unlink) there is no
      // host to name: Result 2, as for a request about an absent device.
      const auto linked = route_->linked();
      if (linked.empty()) {
        alive = co_await sendPlist(tag, ioskit::UsbmuxResultDict(ioskit::kResultBadDevice));
      } else {
        const auto& l = *linked.front().listener;
        alive = co_await forwardTo(l.RemoteAddr, l.Token, std::move(request).value(), tag, false);
      }
    } else {
      alive = co_await sendPlist(tag, ioskit::UsbmuxResultDict(ioskit::kResultBadCommand));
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
    co_return co_await sendPlist(tag, ioskit::UsbmuxResultDict(ioskit::kResultConnRefused));
  }
  tcp::socket farmConn = std::move(farm->conn);
  const bool sent = co_await send(retagged(farm->answer, tag));
  if (sent && relayOnZero && resultNumber(farm->answer) == ioskit::kResultOk) {
    relayed_ = true;
    if (route_->options.relayHook) route_->options.relayHook(token);
    RelayOptions relay = route_->options.relay;
    // The device's figures; an unlink meanwhile leaves nobody to count for.
    const auto linked = route_->find(token);
    std::optional<LinkStats::OpenConnection> open;
    if (linked) {
      LinkStats& stats = linked->listener->Stats;
      open.emplace(stats);
      relay.movedUp = &stats.bytesUpCounter();
      relay.movedDown = &stats.bytesDownCounter();
    }
    co_await copyConnection(conn_, farmConn, relay, clientEnds_);
    closeConn(farmConn);
    closeConn(conn_);
    co_return false;
  }
  closeConn(farmConn);
  co_return sent;
}

asio::awaitable<void> Session::listen(std::uint32_t tag) {
  auto feed = std::make_shared<Feed>(conn_.get_executor(), route_->limits, route_->feeds);
  std::vector<ioskit::DeviceEntry> current;
  const std::uint64_t id = route_->registry->Subscribe(
      [feed](const ioskit::RegistryEvent& e) { feed->push(e); }, current);
  struct Unsubscribe {
    ioskit::Registry& registry;
    std::uint64_t id;
    ~Unsubscribe() { registry.Unsubscribe(id); }
  } unsubscribe{*route_->registry, id};

  std::string first = ioskit::UsbmuxPlistMessage(tag, ioskit::UsbmuxResultDict(ioskit::kResultOk));
  for (const auto& entry : current)
    first += ioskit::UsbmuxPlistMessage(0, ioskit::AttachedDict(entry));
  // Whichever ends first ends the other: the client's close (or a request
  // it should not send now), a failed write, or the queue's overflow. Made
  // in statements of their own (g++ 12 and co_await in one expression).
  auto reader = feedReader();
  auto writer = feedWriter(feed, std::move(first));
  auto ended = co_await (std::move(reader) || std::move(writer));
  const FeedEnd why = std::visit([](FeedEnd e) { return e; }, ended);
  if (why == FeedEnd::kRequestAfterListen) {
    Errorf("usbmux client closed: request after Listen");
  } else if (why == FeedEnd::kOverflow) {
    std::lock_guard lock(feed->mu);
    Errorf(
        "usbmux Listen client closed: {} notices ({} bytes) not read, over the bound of {} or {} "
        "bytes",
        feed->unsentNotices, feed->unsentBytes, route_->limits.feedNotices,
        route_->limits.feedBytes);
  }
  closeConn(conn_);
  feed->forget();
}

asio::awaitable<FeedEnd> Session::feedReader() {
  // A subscriber sends nothing more; what it sends would have no answer.
  std::array<std::uint8_t, 64> sink;
  auto [ec, n] = co_await conn_.async_read_some(asio::buffer(sink), kAsTuple);
  co_return ec ? FeedEnd::kClientGone : FeedEnd::kRequestAfterListen;
}

asio::awaitable<FeedEnd> Session::feedWriter(std::shared_ptr<Feed> feed, std::string first) {
  // Each write races the feed's stop: a client that never reads blocks it,
  // and its overflow must still end the session.
  auto write = [this, &feed](const std::string& bytes) -> asio::awaitable<std::optional<FeedEnd>> {
    auto outcome = co_await (asio::async_write(conn_, asio::buffer(bytes), kAsTuple) ||
                             feed->stop.async_wait(kAsTuple));
    if (outcome.index() == 1) co_return FeedEnd::kOverflow;
    auto [ec, n] = std::get<0>(outcome);
    if (ec) co_return FeedEnd::kWriteFailed;
    co_return std::nullopt;
  };
  if (auto e = co_await write(first)) co_return *e;
  for (;;) {
    bool over = false;
    std::deque<ioskit::RegistryEvent> batch = feed->take(over);
    if (over) co_return FeedEnd::kOverflow;
    std::string bytes;
    for (const auto& e : batch) {
      bytes += ioskit::UsbmuxPlistMessage(
          0, e.attached ? ioskit::AttachedDict(e.entry) : ioskit::DetachedDict(e.entry.DeviceId));
    }
    batch.clear();
    if (!bytes.empty()) {
      if (auto e = co_await write(bytes)) co_return *e;
      continue;
    }
    if (!feed->empty()) continue;
    feed->wake.expires_at(asio::steady_timer::time_point::max());
    co_await feed->wake.async_wait(kAsTuple);
  }
}

}  // namespace

asio::awaitable<void> serveUsbmuxClient(tcp::socket conn, std::shared_ptr<UsbmuxdRoute> route,
                                        std::optional<net::SocketEnds> clientEnds) {
  Session session(std::move(conn), std::move(route), std::move(clientEnds));
  co_await session.run();
}

}  // namespace zel::proxy
