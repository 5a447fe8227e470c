#include "proxy/usbmux_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "base/mask.h"
#include "ioskit/device_entry.h"
#include "ioskit/usbmux.h"
#include "net/asio_glue.h"
#include "net/backoff.h"
#include "proxy/handshake.h"
#include "proxy/tcp.h"
#include "proxy/usbmux_io.h"
#include "tracelog/log.h"

namespace zel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using ioskit::Plist;
using net::kAsTuple;
using tracelog::TraceError;
using tracelog::TraceInfo;

namespace {

// Tags of the monitor's own requests.
constexpr std::uint32_t kTagList = 1;
constexpr std::uint32_t kTagListen = 2;

Plist request(const char* type) {
  return Plist::Dict()
      .set("MessageType", Plist::String(type))
      .set("ProgName", Plist::String("zel"))
      .set("ClientVersionString", Plist::String("zel"))
      .set("kLibUSBMuxVersion", Plist::Integer(3));
}

using Answer = UsbmuxMonitorState::Answer;

// Marks the first answer and wakes the links waiting for it.
void answer(UsbmuxMonitorState& m, Answer a, std::string duplicate = {}) {
  std::lock_guard lock(m.mu);
  if (m.answer != Answer::kNone) return;
  m.answer = a;
  if (a == Answer::kGaveUp) {
    m.refusal = std::move(duplicate);
  } else {
    m.duplicateSerial = std::move(duplicate);
  }
  for (auto& t : m.waiters) {
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
  m.waiters.clear();
}

struct Device {
  std::int64_t remoteId = 0;
  ioskit::DeviceProperties properties;
};

// An Attached dict's device, checked, or why it is none.
Result<Device> attachedDevice(const Plist& dict) {
  if (!dict.isDict()) return Error("device entry: want a dict");
  auto id = ioskit::IntegerField(dict, "DeviceID");
  if (!id.ok()) return id.error();
  const Plist* props = dict.find("Properties");
  if (!props) return Error("field Properties: missing");
  auto checked = ioskit::CheckDeviceProperties(*props);
  if (!checked.ok()) return checked.error();
  return Device{*id, std::move(checked).value()};
}

class Monitor {
 public:
  Monitor(Context ctx, std::shared_ptr<DeviceListener> listener,
          std::shared_ptr<ioskit::Registry> registry, MonitorOptions options)
      : ctx_(std::move(ctx)),
        listener_(std::move(listener)),
        ios_(*listener_->IosRemote),
        state_(ios_.Monitor),
        registry_(std::move(registry)),
        options_(std::move(options)) {}

  asio::awaitable<void> run();

 private:
  // One connection's life: false when the device turned out to be another
  // link's (the monitor then ends).
  asio::awaitable<Error> session(tcp::socket& conn, bool& refused);
  // Runs f (a registry change) unless the link is unlinked; false if it was.
  template <typename F>
  bool edit(F f);
  // Records the link's device; false when its UDID is another link's.
  bool attach(const Device& d);
  // An entry of the farm's that is not offered: one line per link and kind,
  // however many the farm sends.
  void ignore(bool& logged, const std::string& what);
  void learnFirst();

  Context ctx_;
  std::shared_ptr<DeviceListener> listener_;
  IosRemoteDevice& ios_;
  UsbmuxMonitorState& state_;
  std::shared_ptr<ioskit::Registry> registry_;
  MonitorOptions options_;
  // The UDID of the one device this link offers, while the farm reports it.
  std::optional<std::string> held_;
  bool loggedOther_ = false;
  bool loggedBad_ = false;
};

template <typename F>
bool Monitor::edit(F f) {
  return listener_->Stop.unlessStopped(std::move(f));
}

bool Monitor::attach(const Device& d) {
  ioskit::Registry::Attached got;
  // Unlinked meanwhile: nothing is added, and the session ends at its next
  // read, which the stop has cut.
  if (!edit([&] {
        got = registry_->Attach(listener_->Token, listener_->RemoteAddr, d.remoteId, d.properties);
      })) {
    return true;
  }
  if (got.kind != ioskit::Registry::Attached::Kind::kDuplicateSerial) {
    held_ = d.properties.Serial;
    return true;
  }
  TraceError(ctx_, "usbmux monitor: device {} is linked through another token already",
             d.properties.Serial);
  answer(state_, Answer::kDuplicate, d.properties.Serial);
  return false;
}

void Monitor::ignore(bool& logged, const std::string& what) {
  if (logged) return;
  logged = true;
  TraceError(ctx_, "usbmux monitor: {} ignored (logged once per link),token:{}", what,
             MaskToken(listener_->Token));
}

// The link's row names the first device the farm reports.
void Monitor::learnFirst() {
  for (const auto& e : registry_->List()) {
    if (e.Token != listener_->Token) continue;
    ios_.learn(IosRemoteDevice::Learned{e.DeviceId, e.Serial, e.RemoteDeviceId});
    return;
  }
  // None attached now: keep the UDID learned before, with no local id.
  auto l = ios_.learned();
  l.UsbmuxdDeviceId = 0;
  ios_.learn(std::move(l));
}

asio::awaitable<Error> Monitor::session(tcp::socket& conn, bool& refused) {
  const std::chrono::milliseconds bound = options_.conn.authTimeout;
  // The whole device list first: it is complete, so it settles what the
  // registry holds for this farm and answers the link at once.
  const std::string list = ioskit::UsbmuxPlistMessage(kTagList, request("ListDevices"));
  if (auto [ec, n] = co_await asio::async_write(conn, asio::buffer(list), kAsTuple); ec) {
    co_return Error("send ListDevices", Error(ec.message()));
  }
  auto listed = co_await readUsbmuxMessage(conn, bound);
  if (!listed.ok()) co_return Error("read device list", listed.error());
  auto dict = ioskit::DecodeUsbmuxPlist(listed->body);
  if (!dict.ok()) co_return Error("read device list", dict.error());
  const Plist* devices = dict->find("DeviceList");
  if (!devices || devices->kind != Plist::Kind::kArray) {
    co_return Error("read device list: field DeviceList: want an array");
  }
  // The link's device: the one it holds when the farm still reports it,
  // else the first well-formed one (a farm restarted with another device:
  // the old one is detached first). The rest are not this token's to offer.
  std::optional<Device> chosen;
  std::size_t others = 0;
  for (const Plist& item : devices->items) {
    auto d = attachedDevice(item);
    if (!d.ok()) {
      ignore(loggedBad_, fmt::format("bad device entry ({})", d.error().text()));
      continue;
    }
    if (!chosen ||
        (held_ && d->properties.Serial == *held_ && chosen->properties.Serial != *held_)) {
      if (chosen) ++others;
      chosen = std::move(d).value();
    } else {
      ++others;
    }
  }
  if (others > 0) ignore(loggedOther_, "devices other than the token's one");
  if (chosen) {
    if (!attach(*chosen)) {
      refused = true;
      co_return Error();
    }
  } else {
    edit([&] { registry_->Retain(listener_->Token, {}); });
    held_.reset();
  }
  learnFirst();
  answer(state_, Answer::kListed);

  const std::string listen = ioskit::UsbmuxPlistMessage(kTagListen, request("Listen"));
  if (auto [ec, n] = co_await asio::async_write(conn, asio::buffer(listen), kAsTuple); ec) {
    co_return Error("send Listen", Error(ec.message()));
  }
  for (bool first = true;; first = false) {
    // The Result comes at once; notices whenever a device comes or goes.
    // A notice may be long in coming, but once begun it must be whole soon.
    // (Two statements: g++ 12 miscompiles co_await in a conditional.)
    const auto completeBy = first ? std::chrono::steady_clock::now() + bound
                                  : std::chrono::steady_clock::time_point::max();
    auto msg = co_await readUsbmuxMessage(conn, completeBy, bound);
    if (!msg.ok()) co_return Error("read usbmux notice", msg.error());
    auto notice = ioskit::DecodeUsbmuxPlist(msg->body);
    if (!notice.ok()) co_return Error("read usbmux notice", notice.error());
    auto type = ioskit::StringField(*notice, "MessageType");
    if (!type.ok()) co_return Error("read usbmux notice", type.error());
    if (*type == "Result") {
      auto number = ioskit::IntegerField(*notice, "Number");
      if (!number.ok() || *number != ioskit::kResultOk) {
        co_return Error(fmt::format("farm refused Listen: Result {}", number.ok() ? *number : -1));
      }
    } else if (*type == "Attached") {
      auto d = attachedDevice(*notice);
      if (!d.ok()) {
        ignore(loggedBad_, fmt::format("bad device entry ({})", d.error().text()));
        continue;
      }
      if (held_ && d->properties.Serial != *held_) {
        ignore(loggedOther_, "devices other than the token's one");
        continue;
      }
      if (!attach(*d)) continue;  // not ours to offer; the link stands
      learnFirst();
    } else if (*type == "Detached") {
      auto id = ioskit::IntegerField(*notice, "DeviceID");
      if (!id.ok()) co_return Error("read usbmux notice", id.error());
      bool gone = false;
      edit([&] { gone = registry_->Detach(listener_->Token, *id); });
      if (gone) held_.reset();
      learnFirst();
    }
    // Other notices (Paired) change nothing here.
  }
}

asio::awaitable<void> Monitor::run() {
  const net::StopSignal& stop = listener_->Stop;
  // Its own statement: g++ 12 destroys a temporary (the waker's lambda)
  // twice when the full expression that makes it holds a co_await.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer backoffTimer(ex);
  tcp::socket* current = nullptr;  // the farm connection, while there is one
  const net::StopSignal::Waker waker(listener_->Stop, ex, [&] {
    if (current) closeConn(*current);
    backoffTimer.cancel();
  });
  net::Backoff backoff(options_.backoffFirst, options_.backoffMax);
  while (!stop.stopped()) {
    bool shortage = false;
    Error err;
    bool refused = false;
    auto dialed = co_await dialRemote(listener_->RemoteAddr, options_.conn.dialTimeout,
                                      std::nullopt, &listener_->Stop);
    if (!dialed.conn.ok()) {
      err = dialed.conn.error();
      shortage = dialed.localShortage;
    } else if (!stop.stopped()) {
      tcp::socket conn = std::move(dialed.conn).value();
      current = &conn;
      auto platform = co_await authConnection(ctx_, listener_->RemoteAddr, listener_->Token, conn,
                                              options_.conn.authTimeout);
      err = platform.ok() ? listener_->checkPlatform(platform.value()) : platform.error();
      if (err.ok() && !stop.stopped()) {
        // Only a session that lasted starts the back-off afresh: a farm
        // that answers the handshake and then fails every session must not
        // be dialled again at once, each time.
        const auto began = std::chrono::steady_clock::now();
        err = co_await session(conn, refused);
        if (std::chrono::steady_clock::now() - began >= options_.healthySession) {
          backoff.reset();
        }
      }
      current = nullptr;
      closeConn(conn);
    }
    if (refused || stop.stopped()) break;
    {
      // For a link still waiting for the first list: why there is none.
      std::lock_guard lock(state_.mu);
      state_.lastError = err.text();
    }
    TraceInfo(ctx_, "usbmux monitor connection ended,token:{},err:{}", MaskToken(listener_->Token),
              err);
    // A shortage of our own says nothing of the farm: it does not lengthen
    // the wait.
    backoffTimer.expires_after(shortage ? backoff.again() : backoff.next());
    co_await backoffTimer.async_wait(kAsTuple);
  }
  answer(state_, Answer::kStopped);
}

}  // namespace

asio::awaitable<void> monitorUsbmux(Context ctx, std::shared_ptr<DeviceListener> listener,
                                    std::shared_ptr<ioskit::Registry> registry,
                                    MonitorOptions options) {
  Monitor m(std::move(ctx), std::move(listener), std::move(registry), std::move(options));
  co_await m.run();
}

void stopUsbmuxMonitor(const std::shared_ptr<DeviceListener>& listener) {
  // Waits for a registry change the monitor is making right now (see
  // Monitor::edit), so that the unlink's clear of the registry comes after.
  listener->Stop.stop();
  if (listener->IosRemote) answer(listener->IosRemote->Monitor, Answer::kStopped);
}

Error usbmuxLinkError(const UsbmuxMonitorState& m, std::chrono::milliseconds waited) {
  std::lock_guard lock(m.mu);
  switch (m.answer) {
    case Answer::kListed:
      return {};
    case Answer::kDuplicate:
      return Error(
          fmt::format("iOS device {} is linked already through another token", m.duplicateSerial));
    case Answer::kStopped:
      return Error("the link was undone before the farm listed its device");
    case Answer::kGaveUp:
      return Error(m.refusal);
    case Answer::kNone:
      break;
  }
  const std::string why = m.lastError.empty() ? "no answer" : m.lastError;
  const std::string bound = waited.count() % 1000 == 0 ? fmt::format("{}s", waited.count() / 1000)
                                                       : fmt::format("{}ms", waited.count());
  return Error(
      fmt::format("no device list from the farm's usbmux daemon within {} ({})", bound, why));
}

bool usbmuxLinkListed(const UsbmuxMonitorState& m) {
  std::lock_guard lock(m.mu);
  return m.answer == Answer::kListed;
}

asio::awaitable<Error> waitUsbmuxMonitorAnswer(std::shared_ptr<DeviceListener> listener,
                                               std::chrono::milliseconds timeout) {
  UsbmuxMonitorState& m = listener->IosRemote->Monitor;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  timer->expires_after(timeout);
  bool wait = false;
  {
    std::lock_guard lock(m.mu);
    if (m.answer == Answer::kNone) {
      m.waiters.push_back(timer);
      wait = true;
    }
  }
  if (wait) {
    co_await timer->async_wait(kAsTuple);
    std::lock_guard lock(m.mu);
    std::erase(m.waiters, timer);
  }
  Error verdict = usbmuxLinkError(m, timeout);
  // No answer in time is an answer too: whoever else waits gets this one.
  if (!verdict.ok()) answer(m, Answer::kGaveUp, verdict.text());
  co_return verdict;
}

}  // namespace zel::proxy
