// iOS devices on the shared usbmux endpoint 127.0.0.1:27015: one at a time,
// the endpoint made once and kept, a cleared listener's loop stopping
// without disturbing the next one, and the endpoint's address taken.
#include "proxy_fixture.h"

namespace zel::proxy::testing {
namespace {

using farmsim::Mode;

constexpr int kUsbmuxdPortNumber = 27015;

class UsbmuxdTest : public RouterTest {
 protected:
  // An iOS device that greets every relayed connection with its name.
  static farmsim::TokenConfig IosDevice(const std::string& greeting) {
    auto cfg = Platform(kPhoneIOS, Mode::kPushThenEcho);
    cfg.pushBytes = greeting;
    return cfg;
  }
  // Which device a new local connection to the endpoint reaches.
  static std::string Greeting(Client& c) { return c.Read(2); }
  static std::string GreetingOfNewConnection() {
    Client c = Client::Dial(kUsbmuxdPortNumber);
    return c.valid() ? Greeting(c) : "refused";
  }
};

TEST_F(UsbmuxdTest, OneIosDeviceAtATimeTheSecondIsRefused) {
  const std::string a = Token("ios-a");
  const std::string b = Token("ios-b");
  AddToken(a, IosDevice("A:"));
  AddToken(b, IosDevice("B:"));
  LogMark mark;

  const auto row = Link(a, TraceCtx("link-a"));
  EXPECT_EQ(row.LocalSerial, "");
  EXPECT_EQ(row.Type, kPhoneIOS);
  EXPECT_EQ(row.RemoteAddr, addr_);
  EXPECT_EQ(mark.Count({"INFO start debug in ios router trace_id=link-a"}), 1u);
  ASSERT_NE(router().usbmuxd(), nullptr);
  EXPECT_EQ(router().usbmuxd()->Address, "127.0.0.1:27015");
  Client c = Client::Dial(kUsbmuxdPortNumber);
  ASSERT_TRUE(c.valid());
  EXPECT_EQ(Greeting(c), "A:");
  EXPECT_TRUE(Echoes(c, "usbmux bytes"));

  auto second = router().StartDebug(TraceCtx("link-b"), addr_, b);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(),
            "只能链接一个iOS设备，请先执行zel disconnect [token]断开其他iOS设备");
  const auto rows = router().RangeDeviceListener();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Token, a);
  EXPECT_EQ(rows[0].Type, kPhoneIOS);
  EXPECT_EQ(rows[0].LocalSerial, "");
  EXPECT_EQ(router().runningDeviceTasks(), 2) << "no watch for the refused device";
  EXPECT_EQ(GreetingOfNewConnection(), "A:");
  EXPECT_TRUE(Echoes(c, "the first relay goes on"));
}

TEST_F(UsbmuxdTest, UnlinkThenLinkAgainReusesTheEndpointAndTakesEveryNewConnection) {
  const std::string a = Token("ios-a");
  const std::string b = Token("ios-b");
  AddToken(a, IosDevice("A:"));
  AddToken(b, IosDevice("B:"));
  Link(a, TraceCtx("link-a"));
  const auto endpoint = router().usbmuxd();
  LogMark mark;

  auto cleared = router().ClearAllDeviceListener(TraceCtx("unlink-a"), a);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->first, "");
  EXPECT_EQ(cleared->second, kPhoneIOS);
  ASSERT_TRUE(WaitFor([&] { return router().runningDeviceTasks() == 1; }))
      << "A's loop ends; its watch goes on";
  const std::string clean =
      "INFO start to clean listener,remoteAddr=[" + addr_ +
      "],token=[****5b1d],ios=[&{UsbmuxdDeviceId:0 DeviceSerial: DeviceEntry:{} "
      "RemoteUsbmuxdDeviceId:0 Token:****5b1d}] trace_id=";
  EXPECT_EQ(mark.Count({clean + "unlink-a"}), 1u);
  EXPECT_EQ(mark.Count(
                {"ERROR accept connection failed:accept tcp 127.0.0.1:27015: ", "trace_id=link-a"}),
            1u);
  EXPECT_EQ(mark.Count({clean + "link-a"}), 1u) << "the listener task clears once more";
  EXPECT_EQ(mark.Count({"close device listener"}), 0u) << "the shared endpoint is not closed";

  // The endpoint still listens; a connection made now waits for the next
  // iOS link, which gets it and every later one.
  Client early = Client::Dial(kUsbmuxdPortNumber);
  ASSERT_TRUE(early.valid());
  Link(b, TraceCtx("link-b"));
  EXPECT_EQ(router().usbmuxd(), endpoint) << "the same endpoint, not listened again";
  EXPECT_EQ(Greeting(early), "B:");
  EXPECT_EQ(GreetingOfNewConnection(), "B:");
}

// Link A, unlink A, link B, and let A's watch fail three times: its clear
// is stale and must not stop B's loop.
TEST_F(UsbmuxdTest, AStaleClearOfTheOldIosListenerLeavesTheCurrentOne) {
  opts_.checkInterval = 50ms;
  farmsim::FarmSim old;
  ASSERT_TRUE(old.start().ok());
  const std::string a = Token("ios-a");
  ASSERT_TRUE(old.SetToken(a, IosDevice("A:")).ok());
  auto linkedA =
      router().StartDebug(TraceCtx("link-a"), "127.0.0.1:" + std::to_string(old.port()), a);
  ASSERT_TRUE(linkedA.ok()) << linkedA.error().text();
  ASSERT_TRUE(router().ClearAllDeviceListener(TraceCtx("unlink-a"), a).ok());
  const std::string b = Token("ios-b");
  AddToken(b, IosDevice("B:"));
  Link(b, TraceCtx("link-b"));
  LogMark mark;

  old.EndTest(a);
  ASSERT_TRUE(WaitFor([&] { return mark.Count({"test may be finished"}) == 1; }));
  EXPECT_EQ(mark.Count({"INFO test may be finished,token:****5b1d trace_id=link-a"}), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GreetingOfNewConnection(), "B:") << "connection " << i;
  const auto rows = router().RangeDeviceListener();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Token, b);
}

TEST_F(UsbmuxdTest, EndpointAddressTakenFailsTheLinkAndTheNextLinkTriesAgain) {
  const std::string a = Token("ios-a");
  AddToken(a, IosDevice("A:"));
  Client holder = Client::Unconnected();
  {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kUsbmuxdPortNumber);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder.fd(), 1), 0);
  }
  LogMark mark;

  auto failed = router().StartDebug(TraceCtx("link-a"), addr_, a);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(),
            "start usbmuxd failed: listen tcp 127.0.0.1:27015: bind: Address already in use");
  const auto lines = mark.Matching({"start usbmuxd failed:"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "ERROR start usbmuxd failed:listen tcp 127.0.0.1:27015: bind: Address already in use");
  EXPECT_EQ(router().usbmuxd(), nullptr);
  EXPECT_TRUE(router().RangeDeviceListener().empty());
  EXPECT_EQ(router().runningDeviceTasks(), 0);
  EXPECT_TRUE(WaitFor([&] { return sim_.OpenConnections() == 0; })) << "the probe is closed";

  holder.Close();
  Link(a, TraceCtx("link-a-again"));
  EXPECT_NE(router().usbmuxd(), nullptr);
  EXPECT_EQ(GreetingOfNewConnection(), "A:");
}

// The server's clean-up closes the endpoint: the iOS loop ends, the device
// is cleared, and a second close reports the closed listener.
TEST_F(UsbmuxdTest, ClosingTheEndpointEndsTheIosLoop) {
  const std::string a = Token("ios-a");
  AddToken(a, IosDevice("A:"));
  Link(a, TraceCtx("link-a"));
  LogMark mark;

  auto closed = router().CloseUsbmuxdListener();
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->ok()) << closed->text();
  ASSERT_TRUE(WaitFor([&] { return router().RangeDeviceListener().empty(); }));
  EXPECT_EQ(mark.Count(
                {"ERROR accept connection failed:accept tcp 127.0.0.1:27015: use of closed network "
                 "connection trace_id=link-a"}),
            1u);
  EXPECT_EQ(GreetingOfNewConnection(), "refused");
  auto again = router().CloseUsbmuxdListener();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text(), "close tcp 127.0.0.1:27015: use of closed network connection");
}

}  // namespace
}  // namespace zel::proxy::testing
