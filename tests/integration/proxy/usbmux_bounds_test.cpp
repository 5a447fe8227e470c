// What a local usbmux client can hold of the endpoint: a connection that
// never completes a request, a request that never ends, a Listen client
// that never reads, and a Listen client that asks for more.
#include <array>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "net_helpers.h"
#include "proxy_fixture.h"
#include "usbmux_client.h"

namespace zel::proxy::testing {
namespace {

using Clock = std::chrono::steady_clock;

class UsbmuxBoundsTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    opts_.usbmuxdPort = static_cast<unsigned short>(port_);
  }
  // A router of its own for each case of a table: the bounds are the
  // endpoint's, made with it.
  void FreshRouter() {
    if (router_) {
      (void)router_->ClearAllDeviceListener(TraceCtx("next-case"), "");
      (void)router_->CloseUsbmuxdListener();
      router_.reset();
    }
    port_ = FreePort();
    opts_.usbmuxdPort = static_cast<unsigned short>(port_);
  }
  // One device linked, so that the endpoint serves its connections.
  void LinkOne() {
    token_ = Token("bounds");
    AddToken(token_, UsbmuxDevice("UDID-BOUNDS"));
    Link(token_);
  }
  static std::string Header(std::uint32_t length) {
    const auto h = ioskit::EncodeUsbmuxHeader({length, 1, 8, 4});
    return std::string(reinterpret_cast<const char*>(h.data()), h.size());
  }
  int port_ = FreePort();
  std::string token_;
};

// Each client is closed by the bound the case names, long before the other
// one would close it, with one line that says why.
TEST_F(UsbmuxBoundsTest, ClientsThatNeverCompleteARequestAreClosed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds request;
    std::string sent;      // written at once
    bool trickle = false;  // then one more byte every 50 ms
    bool answeredFirst = false;
  };
  const std::vector<Case> cases = {
      {"sends nothing", 300ms, 30s, ""},
      {"header announcing 1 MiB, then nothing", 30s, 300ms, Header(1u << 20)},
      {"half a header, then nothing", 30s, 300ms, Header(100).substr(0, 7)},
      {"a byte at a time, never done", 600ms, 30s, Header(1u << 20), true},
      {"nothing after an answer", 300ms, 30s, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRouter();
    opts_.usbmuxLimits.idle = c.idle;
    opts_.usbmuxLimits.request = c.request;
    LinkOne();
    LogMark mark;
    MuxClient client(port_);
    ASSERT_TRUE(client.valid());
    if (c.answeredFirst) {
      ASSERT_TRUE(ListDevices(client));
    }
    ASSERT_TRUE(client.raw().Send(c.sent));
    const auto start = Clock::now();
    bool closed = false;
    if (c.trickle) {
      // The completion bound counts from the accept: bytes that keep coming
      // do not extend it.
      while (!closed && Clock::now() - start < 10s) {
        client.raw().Send("x");
        closed = client.raw().WaitClosed(50ms);
      }
    } else {
      closed = client.raw().WaitClosed(10s);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, 10s) << "closed by the shorter bound";
    EXPECT_TRUE(WaitFor(
        [&] { return mark.Count({"usbmux client closed: no complete request in time"}) == 1u; }));
  }
}

// A client that keeps asking within the bound is served for as long as it
// likes: the bound counts from the last answer, not from the accept.
TEST_F(UsbmuxBoundsTest, AClientThatKeepsAskingIsServedPastTheIdleBound) {
  opts_.usbmuxLimits.idle = 1s;
  LinkOne();
  MuxClient client(port_);
  const auto start = Clock::now();
  int answers = 0;
  while (Clock::now() - start < 4s) {
    auto list = ListDevices(client);
    ASSERT_TRUE(list) << "after " << answers << " answers";
    ++answers;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(answers, 5);
}

// After Listen the connection only carries notices: anything the client
// sends then has no answer, so the connection is closed rather than left
// silent.
TEST_F(UsbmuxBoundsTest, ARequestAfterListenClosesTheConnection) {
  LinkOne();
  MuxClient client(port_);
  ASSERT_EQ(client.Result(MuxRequest("Listen")), 0);
  ASSERT_TRUE(client.Read()) << "the device's Attached";
  LogMark mark;
  ASSERT_TRUE(client.Send(MuxRequest("ListDevices")));
  EXPECT_TRUE(client.raw().WaitClosed(5s));
  EXPECT_TRUE(
      WaitFor([&] { return mark.Count({"usbmux client closed: request after Listen"}) == 1u; }));
  EXPECT_TRUE(ListDevices(port_)) << "others are served";
}

// A Listen client that never reads while devices come and go: once the
// kernel's buffers are full, its queue grows to its bound and no further;
// then the client is closed with one line and the queue is freed.
TEST_F(UsbmuxBoundsTest, AListenClientThatNeverReadsIsClosedAtItsQueuesBound) {
  struct Case {
    const char* name;
    std::size_t notices;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"by notices", 1'000, 1u << 20},
      {"by bytes", 1'000'000, 64u << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRouter();
    opts_.usbmuxLimits.feedNotices = c.notices;
    opts_.usbmuxLimits.feedBytes = c.bytes;
    LinkOne();
    auto endpoint = router().usbmuxd();
    const UsbmuxFeedStats& feeds = endpoint->Route->feeds;
    MuxClient sleeper(port_);
    ASSERT_TRUE(sleeper.Send(MuxRequest("Listen")));
    ASSERT_TRUE(WaitFor([&] { return endpoint->Registry->Subscribers() == 1; }));
    LogMark mark;
    // Devices of another farm coming and going, as fast as the registry
    // takes them; each cycle is two notices of some 700 bytes.
    ioskit::DeviceProperties props;
    props.Serial = "UDID-CYCLE";
    int cycles = 0;
    for (; cycles < 100'000 && feeds.overflowed.load() == 0; ++cycles) {
      endpoint->Registry->Attach("other-farm", "127.0.0.1:1", 7, props);
      endpoint->Registry->Detach("other-farm", 7);
    }
    EXPECT_EQ(feeds.overflowed.load(), 1u) << "after " << cycles << " cycles";
    EXPECT_LE(feeds.peakNotices.load(), c.notices);
    EXPECT_LE(feeds.peakBytes.load(), c.bytes);
    EXPECT_TRUE(sleeper.raw().WaitClosed(30s)) << "the client is closed";
    EXPECT_TRUE(WaitFor([&] { return feeds.queuedNotices.load() == 0; }));
    EXPECT_EQ(feeds.queuedBytes.load(), 0u);
    EXPECT_EQ(mark.Count({"usbmux Listen client closed:"}), 1u);
    // More cycles hold nothing for the closed client.
    for (int i = 0; i < 100; ++i) {
      endpoint->Registry->Attach("other-farm", "127.0.0.1:1", 7, props);
      endpoint->Registry->Detach("other-farm", 7);
    }
    EXPECT_EQ(feeds.queuedNotices.load(), 0u);
    EXPECT_TRUE(ListDevices(port_)) << "the endpoint serves on";
  }
}

}  // namespace
}  // namespace zel::proxy::testing

// --- the farm side ---

namespace zel::proxy::testing {
namespace {

class UsbmuxFarmBoundsTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    opts_.usbmuxdPort = static_cast<unsigned short>(port_);
  }
  // The raw body of a ListDevices answer on a new connection ("" when none
  // came).
  std::string RawDeviceList() const {
    Client c = Client::Dial(port_);
    if (!c.Send(ioskit::UsbmuxPlistMessage(1, MuxRequest("ListDevices")))) return "";
    const std::string head = c.Read(ioskit::kUsbmuxHeaderLen);
    if (head.size() != ioskit::kUsbmuxHeaderLen) return "";
    std::array<std::uint8_t, ioskit::kUsbmuxHeaderLen> bytes{};
    std::copy(head.begin(), head.end(), bytes.begin());
    const auto h = ioskit::DecodeUsbmuxHeader(bytes);
    return c.Read(h.length - ioskit::kUsbmuxHeaderLen);
  }
  int port_ = FreePort();
};

// When each of the monitor's sessions ended, from the log's own times
// (seconds of the day), for the lines written after offset.
std::vector<double> SessionEnds(std::size_t offset) {
  const std::string log = ReadLog();
  std::vector<double> out;
  std::istringstream in(offset < log.size() ? log.substr(offset) : std::string());
  for (std::string line; std::getline(in, line);) {
    if (line.find("usbmux monitor connection ended") == std::string::npos) continue;
    // [YYYY-MM-DDTHH:MM:SS.fffffffffZ]
    const auto t = line.find('T');
    if (t == std::string::npos || line.size() < t + 19) continue;
    out.push_back(std::stoi(line.substr(t + 1, 2)) * 3600.0 +
                  std::stoi(line.substr(t + 4, 2)) * 60.0 + std::stod(line.substr(t + 7, 12)));
  }
  return out;
}

// A farm that answers the handshake and then fails every usbmux session
// after the first (here: ends it at once) is a failing farm: its monitor backs off as from
// a farm that cannot be dialled, 50 ms doubling, instead of dialling again
// every 50 ms. The timers give lower bounds, which a slow machine only
// lengthens.
TEST_F(UsbmuxFarmBoundsTest, AFarmThatFailsEverySessionIsRedialledLessAndLessOften) {
  const std::string a = Token("fails-sessions");
  AddToken(a, UsbmuxDevice("UDID-FAILS"));
  Link(a);
  // From here on every session ends at once, from the one that ends now.
  farmsim::TokenConfig cfg = Platform(kPhoneIOS, farmsim::Mode::kSource);
  cfg.sourceBytes = 0;
  AddToken(a, cfg);
  const std::size_t offset = ReadLog().size();
  ASSERT_TRUE(WaitFor([&] { return sim_.DropListeners(a) == 1; })) << "the monitor's Listen";
  ASSERT_TRUE(WaitFor([&] { return SessionEnds(offset).size() >= 6; }, 30s))
      << "the monitor goes on trying";
  const auto ends = SessionEnds(offset);
  double wait = 0.050;
  for (std::size_t i = 1; i < 6; ++i, wait *= 2) {
    EXPECT_GE(ends[i] - ends[i - 1], wait * 0.99)
        << "between the sessions " << i << " and " << i + 1;
  }
}

// A token rents one device: a farm that offers a thousand more has them
// ignored, with one line for the link.
TEST_F(UsbmuxFarmBoundsTest, AFarmThatFloodsOtherDevicesRegistersOne) {
  const std::string a = Token("floods");
  farmsim::TokenConfig cfg = UsbmuxDevice("UDID-RENTED");
  for (int i = 0; i < 1000; ++i) cfg.otherUdids.push_back("UDID-OTHER-" + std::to_string(i));
  AddToken(a, cfg);
  LogMark mark;
  EXPECT_EQ(Link(a).LocalSerial, "UDID-RENTED");
  const std::int64_t first = IdOf(port_, "UDID-RENTED");
  ASSERT_NE(first, 0);
  // The Listen answer announced all of them again; unplugging the device
  // comes after them on the same connection, and leaves nothing listed
  // unless one of them took the rented device's place.
  ASSERT_TRUE(WaitFor([&] { return sim_.Stats(a).listens == 1; }));
  ASSERT_TRUE(sim_.SetAttached(a, false));
  EXPECT_TRUE(WaitFor([&] { return ListDevices(port_)->empty(); }, 5s))
      << "another device stands in the rented one's place";
  ASSERT_TRUE(sim_.SetAttached(a, true));
  ASSERT_TRUE(WaitFor([&] { return IdOf(port_, "UDID-RENTED") > first; }));
  auto list = ListDevices(port_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(router().usbmuxd()->Registry->Size(), 1u);
  EXPECT_EQ(mark.Count({"usbmux monitor: devices other than the token's one ignored"}), 1u);
}

// A farm restarted with another device behind the same token: the old
// local id is detached before the new device is offered, and never leads
// to the new device.
TEST_F(UsbmuxFarmBoundsTest, AnotherUdidBehindTheSameTokenDetachesTheOldDeviceFirst) {
  const std::string a = Token("swapped");
  AddToken(a, UsbmuxDevice("UDID-BEFORE"));
  Link(a);
  const std::int64_t old = IdOf(port_, "UDID-BEFORE");
  ASSERT_NE(old, 0);
  MuxClient listener(port_);
  ASSERT_EQ(listener.Result(MuxRequest("Listen")), 0);
  auto next = [&listener] {
    auto m = listener.Read();
    if (!m) return std::string("nothing");
    const std::string type = ioskit::StringField(m->dict, "MessageType").value();
    if (type == "Attached") {
      return "+" + ioskit::StringField(*m->dict.find("Properties"), "SerialNumber").value();
    }
    return "-" + std::to_string(ioskit::IntegerField(m->dict, "DeviceID").value());
  };
  ASSERT_EQ(next(), "+UDID-BEFORE");

  AddToken(a, UsbmuxDevice("UDID-AFTER"));
  ASSERT_TRUE(WaitFor([&] { return sim_.DropListeners(a) == 1; })) << "the monitor's Listen";
  EXPECT_EQ(next(), "-" + std::to_string(old));
  EXPECT_EQ(next(), "+UDID-AFTER");
  MuxClient c(port_);
  EXPECT_EQ(c.Result(MuxConnect(old)), ioskit::kResultBadDevice) << "the old id leads nowhere";
  EXPECT_GT(IdOf(port_, "UDID-AFTER"), old);
}

// One farm's bad entry must not spoil the list of the others: a device
// whose UDID is no clean text is not offered; one with fields missing or
// of the wrong kind is offered with the fields a client needs. The answer
// is valid UTF-8 whatever the farm sent.
TEST_F(UsbmuxFarmBoundsTest, AFarmsBadEntryLeavesTheOtherFarmsDevicesListed) {
  const std::string healthy = Token("healthy");
  AddToken(healthy, UsbmuxDevice("UDID-HEALTHY"));
  Link(healthy);
  const Plist good = Plist::Dict()
                         .set("ConnectionType", Plist::String("USB"))
                         .set("DeviceID", Plist::Integer(1))
                         .set("ProductID", Plist::Integer(4776))
                         .set("SerialNumber", Plist::String("UDID-BAD"));
  auto with = [&](const char* key, std::optional<Plist> value) {
    Plist p = good;
    if (value) {
      p.set(key, *value);
    } else {
      p.erase(key);
    }
    return p;
  };
  struct Case {
    const char* name;
    Plist properties;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"UDID not UTF-8", with("SerialNumber", Plist::String("UDID-\xff\xfe")), false},
      {"UDID with an escape sequence", with("SerialNumber", Plist::String("UDID\x1b[2J")), false},
      {"UDID with a line feed", with("SerialNumber", Plist::String("UDID\nX")), false},
      {"no UDID", with("SerialNumber", std::nullopt), false},
      {"Properties not a dict", Plist::Array(), false},
      {"no ConnectionType", with("ConnectionType", std::nullopt), true},
      {"ConnectionType not a string", with("ConnectionType", Plist::Integer(1)), true},
      {"ProductID a string", with("ProductID", Plist::String("x")), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = Token("bad-" + std::to_string(n++));
    farmsim::TokenConfig cfg = UsbmuxDevice("UDID-BAD");
    cfg.properties = c.properties;
    AddToken(bad, cfg);
    LogMark mark;
    Link(bad);
    const std::string raw = RawDeviceList();
    EXPECT_TRUE(ValidUtf8(raw));
    auto dict = ioskit::DecodeUsbmuxPlist(raw);
    ASSERT_TRUE(dict.ok()) << dict.error().text();
    std::vector<std::string> serials;
    for (const Plist& d : dict->find("DeviceList")->items) {
      const Plist& props = *d.find("Properties");
      serials.push_back(ioskit::StringField(props, "SerialNumber").value());
      EXPECT_EQ(ioskit::StringField(props, "ConnectionType").value(), "USB") << serials.back();
      EXPECT_TRUE(ioskit::IntegerField(props, "ProductID").ok()) << serials.back();
      EXPECT_EQ(ioskit::IntegerField(props, "DeviceID").value(),
                ioskit::IntegerField(d, "DeviceID").value());
    }
    const std::vector<std::string> want = c.offered
                                              ? std::vector<std::string>{"UDID-HEALTHY", "UDID-BAD"}
                                              : std::vector<std::string>{"UDID-HEALTHY"};
    EXPECT_EQ(serials, want);
    EXPECT_EQ(mark.Count({"usbmux monitor: bad device entry"}), c.offered ? 0u : 1u);
    ASSERT_TRUE(router().ClearAllDeviceListener(TraceCtx("unlink"), bad).ok());
  }
}

}  // namespace
}  // namespace zel::proxy::testing
