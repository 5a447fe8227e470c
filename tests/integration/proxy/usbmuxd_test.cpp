// iOS devices on the shared usbmux endpoint: the endpoint made once and
// kept, a cleared listener's loop stopping without disturbing the next one,
// no connection kept for a device that is not linked, the endpoint's address
// taken, and its port chosen by ZEL_USBMUXD_PORT. Every router here listens
// on a free port, so the tests run beside a zel that holds 27015.
#include <future>
#include <vector>

#include "net/socket_options.h"
#include "net_helpers.h"
#include "proxy_fixture.h"
#include "support/platform.h"
#include "usbmux_client.h"

namespace zel::proxy::testing {
namespace {

using farmsim::Mode;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

class UsbmuxdTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    opts_.usbmuxdPort = static_cast<unsigned short>(port_);
  }
  std::string EndpointAddr() const { return "127.0.0.1:" + std::to_string(port_); }

  // An iOS device whose farm's usbmux daemon names it UDID-<name>.
  static farmsim::TokenConfig IosDevice(const std::string& name) {
    return UsbmuxDevice("UDID-" + name);
  }
  // The devices a new local connection to the endpoint is offered, by
  // serial; "closed" when the endpoint closes it unanswered.
  std::string DevicesOfNewConnection() const {
    auto list = ListDevices(port_);
    if (!list) return "closed";
    std::string out;
    for (const auto& d : *list) out += (out.empty() ? "" : " ") + d.serial;
    return out;
  }
  // A new connection tunnelled to the device with serial: it echoes.
  MuxClient Tunnel(const std::string& serial) {
    MuxClient c(port_);
    const std::int64_t id = IdOf(port_, serial);
    EXPECT_NE(id, 0) << serial << " is not listed";
    EXPECT_EQ(c.Result(MuxConnect(id)), 0) << serial;
    return c;
  }
  int port_ = FreePort();
};

// Both farms' daemons call their device 1; the endpoint gives each a local
// id of its own and sends each Connect to the right farm.
TEST_F(UsbmuxdTest, SeveralIosDevicesEachReachedThroughItsOwnFarm) {
  const std::string a = Token("ios-a");
  const std::string b = Token("ios-b");
  AddToken(a, IosDevice("A"));
  AddToken(b, IosDevice("B"));
  LogMark mark;

  const auto rowA = Link(a, TraceCtx("link-a"));
  EXPECT_EQ(rowA.LocalSerial, "UDID-A") << "the row names the UDID";
  EXPECT_EQ(rowA.Type, kPhoneIOS);
  EXPECT_EQ(rowA.RemoteAddr, addr_);
  EXPECT_EQ(mark.Count({"INFO start debug in ios router trace_id=link-a"}), 1u);
  ASSERT_NE(router().usbmuxd(), nullptr);
  EXPECT_EQ(router().usbmuxd()->Address, EndpointAddr());
  MuxClient tunnelA = Tunnel("UDID-A");
  EXPECT_TRUE(Echoes(tunnelA.raw(), "usbmux bytes"));

  const auto rowB = Link(b, TraceCtx("link-b"));
  EXPECT_EQ(rowB.LocalSerial, "UDID-B");
  auto list = ListDevices(port_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_NE((*list)[0].id, (*list)[1].id) << "remote ids collide, local ids do not";
  EXPECT_EQ(router().runningDeviceTasks(), 4) << "a watch and a monitor each, no accept loop";

  const auto connectsA = sim_.Stats(a).connects;
  MuxClient tunnelB = Tunnel("UDID-B");
  EXPECT_EQ(sim_.Stats(b).connects, 1u) << "B's Connect went to B's farm";
  EXPECT_EQ(sim_.Stats(a).connects, connectsA) << "and not to A's";
  const std::string bulk(100000, 'x');
  EXPECT_TRUE(Echoes(tunnelB.raw(), bulk)) << "bytes intact through the tunnel";
  EXPECT_TRUE(Echoes(tunnelA.raw(), "the first tunnel goes on"));

  auto rows = router().RangeDeviceListener();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(router().ClearAllDeviceListener(TraceCtx("unlink-a"), a).ok());
  EXPECT_EQ(DevicesOfNewConnection(), "UDID-B") << "A's device left the list";
}

// Two tokens whose farms report the same UDID would give one device two
// local ids: the second link is refused and leaves nothing behind.
TEST_F(UsbmuxdTest, ASecondLinkOfTheSameUdidIsRefused) {
  const std::string a = Token("ios-a");
  const std::string b = Token("ios-b");
  AddToken(a, UsbmuxDevice("UDID-SAME"));
  AddToken(b, UsbmuxDevice("UDID-SAME"));
  Link(a, TraceCtx("link-a"));

  auto second = router().StartDebug(TraceCtx("link-b"), addr_, b);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "iOS device UDID-SAME is linked already through another token");
  const auto rows = router().RangeDeviceListener();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Token, a);
  EXPECT_TRUE(WaitFor([&] { return router().runningDeviceTasks() == 2; }))
      << "nothing runs for the refused link";
  EXPECT_EQ(DevicesOfNewConnection(), "UDID-SAME");
  EXPECT_EQ(IdOf(port_, "UDID-SAME"), 1);
}

// A farm that answers the handshake and then never lists its devices (its
// usbmux daemon reads and says nothing) has linked nothing a usbmux client
// could reach: the link fails once its wait is over, naming why, and leaves
// nothing behind. While it waits the link is not listed, and a second link
// of the same token gets the first one's answer, not a row.
TEST_F(UsbmuxdTest, AFarmThatNeverListsItsDeviceLinksNothing) {
  opts_.iosAnswerWait = 1500ms;
  opts_.authTimeout = 500ms;  // each of the monitor's sessions gives up sooner
  const std::string a = Token("never-lists");
  AddToken(a, Platform(kPhoneIOS, farmsim::Mode::kSink));
  LogMark mark;

  auto first = std::async(std::launch::async,
                          [&] { return router().StartDebug(TraceCtx("link-1"), addr_, a); });
  ASSERT_TRUE(WaitFor([&] { return sim_.Stats(a).accepted >= 2; })) << "the monitor's session";
  EXPECT_TRUE(router().RangeDeviceListener().empty()) << "listed before it is made";
  auto second = router().StartDebug(TraceCtx("link-2"), addr_, a);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto firstResult = first.get();

  const std::string want =
      "no device list from the farm's usbmux daemon within 1500ms (read device list: timeout)";
  ASSERT_FALSE(firstResult.ok());
  EXPECT_EQ(firstResult.error().text(), want);
  ASSERT_FALSE(second.ok()) << "answered with a row for a link that was then refused";
  EXPECT_EQ(second.error().text(), want);
  EXPECT_EQ(mark.Count({"ERROR " + want}), 1u);
  EXPECT_TRUE(router().RangeDeviceListener().empty());
  EXPECT_TRUE(NoDeviceTasks());
  EXPECT_EQ(router().usbmuxd()->Registry->Size(), 0u);
  EXPECT_TRUE(WaitFor([&] { return sim_.OpenConnections() == 0; })) << "every farm connection";
}

TEST_F(UsbmuxdTest, UnlinkThenLinkAgainReusesTheEndpointAndTakesEveryNewConnection) {
  const std::string a = Token("ios-a");
  const std::string b = Token("ios-b");
  AddToken(a, IosDevice("A"));
  AddToken(b, IosDevice("B"));
  Link(a, TraceCtx("link-a"));
  const auto endpoint = router().usbmuxd();
  LogMark mark;

  auto cleared = router().ClearAllDeviceListener(TraceCtx("unlink-a"), a);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->first, "UDID-A") << "the local serial of an iOS device is its UDID";
  EXPECT_EQ(cleared->second, kPhoneIOS);
  EXPECT_EQ(router().runningDeviceTasks(), 0) << "the unlink waited for A's watch and monitor";
  const std::string clean =
      "INFO start to clean listener,remoteAddr=[" + addr_ +
      "],token=[****5b1d],ios=[&{UsbmuxdDeviceId:1 DeviceSerial:UDID-A DeviceEntry:{} "
      "RemoteUsbmuxdDeviceId:1 Token:****5b1d}] trace_id=";
  // An ordinary unlink: its clean-up lines once, and no error.
  EXPECT_EQ(mark.Count({clean + "unlink-a"}), 1u);
  EXPECT_EQ(mark.Count({"start to clean listener"}), 1u) << "nothing clears it a second time";
  EXPECT_EQ(mark.Count({"ERROR"}), 0u);
  EXPECT_EQ(mark.Count({"close device listener"}), 0u) << "the shared endpoint is not closed";

  Link(b, TraceCtx("link-b"));
  EXPECT_EQ(router().usbmuxd(), endpoint) << "the same endpoint, not listened again";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DevicesOfNewConnection(), "UDID-B") << "connection " << i;
  EXPECT_EQ(IdOf(port_, "UDID-B"), 2) << "local ids are never reused";
}

// With no iOS device linked the endpoint still listens, but a connection
// made then is closed at once: it must neither wait for a device that may
// never come nor be handed, with the bytes it sent meanwhile, to whichever
// iOS device is linked next. A relay accepted for the device before its
// unlink stays with that device.
TEST_F(UsbmuxdTest, NoConnectionWaitsForADeviceThatIsNotLinked) {
  const std::string a = Token("ios-a");
  const std::string b = Token("ios-b");
  AddToken(a, IosDevice("A"));
  AddToken(b, IosDevice("B"));
  Link(a, TraceCtx("link-a"));
  MuxClient ofA = Tunnel("UDID-A");
  ASSERT_TRUE(router().ClearAllDeviceListener(TraceCtx("unlink-a"), a).ok());
  ASSERT_TRUE(NoDeviceTasks());

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Client orphan = Client::Dial(port_);
    ASSERT_TRUE(orphan.valid()) << "the endpoint keeps its port";
    EXPECT_TRUE(orphan.Send("meant for A"));
    std::string got;
    EXPECT_TRUE(orphan.WaitClosed(2s, &got)) << "closed at once, not parked";
    EXPECT_EQ(got, "");
  }
  const auto receivedA = sim_.Stats(a).received;
  Link(b, TraceCtx("link-b"));
  EXPECT_EQ(DevicesOfNewConnection(), "UDID-B");
  EXPECT_TRUE(Echoes(ofA.raw(), "still A")) << "the relay accepted for A goes on with A";
  EXPECT_EQ(sim_.Stats(a).received, receivedA + 7);
  EXPECT_EQ(sim_.Stats(b).connects, 0u) << "nothing meant for A reached B";
}

// Link A, unlink A, link B: nothing of A's outlives its unlink to clear
// anything later (a stale clear of A's must not stop B), and A's watch
// ended with the unlink, so A's test ending later clears nothing either.
TEST_F(UsbmuxdTest, AStaleClearOfTheOldIosListenerLeavesTheCurrentOne) {
  opts_.checkInterval = 20ms;
  farmsim::FarmSim old;
  ASSERT_TRUE(old.start().ok());
  const std::string a = Token("ios-a");
  ASSERT_TRUE(old.SetToken(a, IosDevice("A")).ok());
  auto linkedA =
      router().StartDebug(TraceCtx("link-a"), "127.0.0.1:" + std::to_string(old.port()), a);
  ASSERT_TRUE(linkedA.ok()) << linkedA.error().text();
  ASSERT_TRUE(router().ClearAllDeviceListener(TraceCtx("unlink-a"), a).ok());
  const std::string b = Token("ios-b");
  AddToken(b, IosDevice("B"));
  Link(b, TraceCtx("link-b"));
  ASSERT_TRUE(WaitFor([&] { return router().runningDeviceTasks() == 2; })) << "B's tasks only";
  LogMark mark;

  old.EndTest(a);
  const auto handshakes = old.Stats(a).handshakes;
  // B's watch runs on the same interval: while it checks B five times, a
  // watch of A would have checked A too, however slow the machine.
  const auto checksOfB = sim_.Stats(b).accepted;
  ASSERT_TRUE(WaitFor([&] { return sim_.Stats(b).accepted >= checksOfB + 5; }));
  EXPECT_EQ(old.Stats(a).handshakes, handshakes) << "A's watch no longer checks";
  EXPECT_EQ(mark.Count({"test may be finished"}), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(DevicesOfNewConnection(), "UDID-B") << "connection " << i;
  const auto rows = router().RangeDeviceListener();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Token, b);
}

// The farm answers the monitor's Listen with an Attached notice for its
// device, which reaches the monitor's strand while an unlink made right
// after the link runs on another thread. Once the unlink has returned and
// the monitor has ended, none of that link's devices may be listed.
TEST_F(UsbmuxdTest, AnUnlinkRacingTheFarmsAttachedNoticeLeavesNoGhost) {
  const std::string a = Token("ios-a");
  AddToken(a, IosDevice("A"));
  constexpr int kTries = 1000;
  int ghosts = 0;
  for (int i = 0; i < kTries; ++i) {
    auto linked = router().StartDebug(TraceCtx("link"), addr_, a);
    ASSERT_TRUE(linked.ok()) << i << ": " << linked.error().text();
    ASSERT_TRUE(router().ClearAllDeviceListener(TraceCtx("unlink"), a).ok());
    ASSERT_TRUE(NoDeviceTasks()) << i;
    if (router().usbmuxd()->Registry->Size() != 0) {
      ++ghosts;
      // The next link starts from a clean list, so each try counts alone.
      router().usbmuxd()->Registry->Retain(a, {});
    }
  }
  EXPECT_EQ(ghosts, 0) << "of " << kTries << " unlinks";
}

TEST_F(UsbmuxdTest, EndpointAddressTakenFailsTheLinkAndTheNextLinkTriesAgain) {
  const std::string a = Token("ios-a");
  AddToken(a, IosDevice("A"));
  Client holder(sock::ListenLoopback(port_, 1, nullptr));
  ASSERT_TRUE(holder.valid());
  LogMark mark;

  // Where another well-known program may hold the port, the error names it.
  const std::string hint = net::usbmuxdPortTakenHint();
  const std::string listenError = "listen tcp " + EndpointAddr() +
                                  ": bind: " + SystemText(asio::error::address_in_use) +
                                  (hint.empty() ? "" : " (" + hint + ")");
  auto failed = router().StartDebug(TraceCtx("link-a"), addr_, a);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "start usbmuxd failed: " + listenError);
  const auto lines = mark.Matching({"start usbmuxd failed:"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR start usbmuxd failed:" + listenError);
  EXPECT_EQ(router().usbmuxd(), nullptr);
  EXPECT_TRUE(router().RangeDeviceListener().empty());
  EXPECT_EQ(router().runningDeviceTasks(), 0);
  EXPECT_TRUE(WaitFor([&] { return sim_.OpenConnections() == 0; })) << "the probe is closed";

  holder.Close();
  Link(a, TraceCtx("link-a-again"));
  EXPECT_NE(router().usbmuxd(), nullptr);
  EXPECT_EQ(DevicesOfNewConnection(), "UDID-A");
}

// The server's clean-up closes the endpoint: the iOS loop ends, the device
// is cleared, and a second close reports the closed listener.
TEST_F(UsbmuxdTest, ClosingTheEndpointEndsTheIosLoop) {
  const std::string a = Token("ios-a");
  AddToken(a, IosDevice("A"));
  Link(a, TraceCtx("link-a"));
  LogMark mark;

  auto closed = router().CloseUsbmuxdListener();
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->ok()) << closed->text();
  ASSERT_TRUE(WaitFor([&] { return router().RangeDeviceListener().empty(); }));
  EXPECT_EQ(mark.Count({"ERROR accept connection failed:accept tcp " + EndpointAddr() +
                        ": use of closed network connection trace_id=link-a"}),
            1u);
  EXPECT_FALSE(Client::Dial(port_).valid()) << "the endpoint no longer listens";
  auto again = router().CloseUsbmuxdListener();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text(), "close tcp " + EndpointAddr() + ": use of closed network connection");
}

// A server that stops with an iOS device linked may end its io_context
// before the endpoint's accept loop has let go of the linked listener; the
// router going away must still free the endpoint's route and that listener.
TEST_F(UsbmuxdTest, ARouterGoneWithAnIosDeviceLinkedLeavesNothingBehind) {
  const std::string a = Token("ios-a");
  AddToken(a, IosDevice("A"));
  Link(a, TraceCtx("link-a"));
  ASSERT_NE(router().usbmuxd(), nullptr);
  const std::weak_ptr<UsbmuxdRoute> route = router().usbmuxd()->Route;

  router_.reset();
  EXPECT_TRUE(route.expired()) << "the route and its linked listener are leaked";
}

// Without a port in the options the endpoint's port comes from
// ZEL_USBMUXD_PORT; a value that is no port fails the iOS link and says why.
TEST_F(UsbmuxdTest, ThePortComesFromZelUsbmuxdPort) {
  opts_.usbmuxdPort.reset();
  const std::string a = Token("ios-a");
  AddToken(a, IosDevice("A"));
  std::vector<const char*> bads = {"70000", "0", "27015x"};
  // The C runtime of Windows removes a variable set to the empty text.
  if (!kWindows) bads.push_back("");
  for (const char* bad : bads) {
    SCOPED_TRACE(bad);
    zel::testing::SetEnv("ZEL_USBMUXD_PORT", bad);
    auto failed = router().StartDebug(TraceCtx("bad-port"), addr_, a);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(),
              std::string("start usbmuxd failed: invalid ZEL_USBMUXD_PORT '") + bad +
                  "': want a port number from 1 to 65535");
    EXPECT_EQ(router().usbmuxd(), nullptr);
  }
  zel::testing::SetEnv("ZEL_USBMUXD_PORT", std::to_string(port_));
  Link(a, TraceCtx("env-port"));
  zel::testing::UnsetEnv("ZEL_USBMUXD_PORT");
  ASSERT_NE(router().usbmuxd(), nullptr);
  EXPECT_EQ(router().usbmuxd()->Address, EndpointAddr());
  EXPECT_EQ(DevicesOfNewConnection(), "UDID-A");
}

TEST(UsbmuxdPort, ParsedFromTheVariable) {
  EXPECT_EQ(ParseUsbmuxdPort(nullptr).value(), 27015) << "unset: the usual port";
  EXPECT_EQ(ParseUsbmuxdPort("1").value(), 1);
  EXPECT_EQ(ParseUsbmuxdPort("65535").value(), 65535);
  for (const char* bad : {"", "0", "65536", "-1", " 80", "80 ", "0x50", "99999999999"}) {
    auto p = ParseUsbmuxdPort(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().text(), std::string("invalid ZEL_USBMUXD_PORT '") + bad +
                                    "': want a port number from 1 to 65535");
  }
}

}  // namespace
}  // namespace zel::proxy::testing
