// The liveness watch against the farm simulator: which failures clear a
// device and which do not, that an unlinked device's watch ends, and a clear
// of a listener whose token has been linked again, and a later handshake
// that names another platform. Runs of failed checks are scripted in the
// simulator (RefuseNext, PlatformAfter), never raced against the interval.
// A shortage of descriptors is in shortage_test.cpp.
#include <functional>

#include "proxy_fixture.h"

namespace zel::proxy::testing {
namespace {

class WatchTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    opts_.checkInterval = 20ms;
  }
  // Waits until the counter of token reaches n.
  bool Reaches(const std::string& token, std::uint64_t farmsim::TokenStats::*counter,
               std::uint64_t n) {
    return WaitFor([&] { return sim_.Stats(token).*counter >= n; });
  }
};

TEST_F(WatchTest, FailuresThatAreNotThreeInARowNeverClear) {
  const std::string token = Token("flaky");
  AddToken(token, Platform(kPhoneAndroid));
  const int port = PortOf(Link(token));
  LogMark mark;
  using S = farmsim::TokenStats;
  ASSERT_TRUE(Reaches(token, &S::accepted, 2));  // the probe and the first check

  // fail, fail, succeed, fail, fail, succeed. A check already under way
  // when the refusals are set may still pass before them, so each round
  // waits for a check that passed after its refusals.
  for (std::uint64_t round = 1; round <= 2; ++round) {
    ASSERT_TRUE(sim_.RefuseNext(token, 2));
    ASSERT_TRUE(Reaches(token, &S::refused, 2 * round));
    ASSERT_TRUE(Reaches(token, &S::accepted, sim_.Stats(token).accepted + 1));
  }
  EXPECT_EQ(sim_.Stats(token).refused, 4u);
  EXPECT_EQ(mark.Count({"INFO auth failed in checkTestStatus,token:****5b1d,err:auth failed, test "
                        "may have already finished trace_id=link"}),
            4u);
  EXPECT_EQ(mark.Count({"test may be finished"}), 0u);
  EXPECT_EQ(mark.Count({"start to clean listener"}), 0u);
  EXPECT_EQ(router().RangeDeviceListener().size(), 1u);
  Client c = Client::Dial(port);
  EXPECT_TRUE(Echoes(c, "still linked"));
}

// Three failed checks in a row clear the device, whether the farm refuses
// the token or names another platform than the link's.
TEST_F(WatchTest, ThreeFailedChecksInARowClearTheDevice) {
  struct Case {
    std::string name;
    // Makes the checks from the next one on fail.
    std::function<bool(farmsim::FarmSim&, const std::string&)> failFromNow;
    std::string err;
    std::uint64_t refused;
  };
  const Case cases[] = {
      {"ended", [](farmsim::FarmSim& sim, const std::string& t) { return sim.RefuseNext(t, 3); },
       "auth failed, test may have already finished", 3},
      {"fickle",
       [](farmsim::FarmSim& sim, const std::string& t) {
         return sim.PlatformAfter(t, 0, kPhoneIOS);
       },
       "remote reports platform IOS, linked as ANDROID", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = Token(c.name);
    AddToken(token, Platform(kPhoneAndroid));
    const int port = PortOf(Link(token, TraceCtx("trace-watch")));
    ASSERT_TRUE(Reaches(token, &farmsim::TokenStats::accepted, 2));
    LogMark mark;

    ASSERT_TRUE(c.failFromNow(sim_, token));
    ASSERT_TRUE(WaitFor([&] { return mark.Count({"test may be finished"}) == 1; }));
    EXPECT_EQ(mark.Count({"INFO test may be finished,token:****5b1d trace_id=trace-watch"}), 1u);
    EXPECT_EQ(mark.Count({"INFO auth failed in checkTestStatus,token:****5b1d,err:" + c.err +
                          " trace_id=trace-watch"}),
              3u);
    EXPECT_EQ(sim_.Stats(token).refused, c.refused);
    EXPECT_TRUE(router().RangeDeviceListener().empty());
    EXPECT_FALSE(Client::Dial(port).valid());
    EXPECT_TRUE(NoDeviceTasks()) << "the watch and the accept loop have ended";
  }
}

// An unlinked device's watch ends with the unlink: it never handshakes with
// that token again, and a link of the same token runs one watch only.
TEST_F(WatchTest, UnlinkEndsTheWatch) {
  const std::string token = Token("after-unlink");
  AddToken(token, Platform(kPhoneAndroid));
  Link(token);
  ASSERT_TRUE(Reaches(token, &farmsim::TokenStats::accepted, 3)) << "the watch checks";
  ASSERT_TRUE(router().ClearAllDeviceListener(TraceCtx("unlink"), token).ok());
  ASSERT_TRUE(NoDeviceTasks()) << "neither the accept loop nor the watch runs";

  const auto handshakes = sim_.Stats(token).handshakes;
  // Another device's watch runs on the same interval: while it checks its
  // token five times, a watch left behind would have checked this one too,
  // however slow the machine.
  const std::string witness = Token("witness");
  AddToken(witness, Platform(kPhoneAndroid));
  Link(witness);
  ASSERT_TRUE(Reaches(witness, &farmsim::TokenStats::accepted, 1 + 5));
  EXPECT_EQ(sim_.Stats(token).handshakes, handshakes) << "nothing checks the token any more";
  ASSERT_TRUE(router().ClearAllDeviceListener(TraceCtx("unlink-witness"), witness).ok());
  ASSERT_TRUE(NoDeviceTasks());

  // Linked again: the new link's watch checks, and no other one.
  Link(token);
  EXPECT_EQ(router().runningDeviceTasks(), 2);
  ASSERT_TRUE(Reaches(token, &farmsim::TokenStats::accepted, handshakes + 3));
  ASSERT_TRUE(router().ClearAllDeviceListener(TraceCtx("unlink-again"), "").ok());
  EXPECT_TRUE(NoDeviceTasks());
}

// A clear of a listener whose token has been linked again meanwhile leaves
// the new listener in the table.
TEST_F(WatchTest, StaleClearLeavesTheReLinkedListener) {
  farmsim::FarmSim old;
  ASSERT_TRUE(old.start().ok());
  const std::string token = Token("stale");
  ASSERT_TRUE(old.SetToken(token, Platform(kPhoneAndroid)).ok());
  const std::string oldAddr = "127.0.0.1:" + std::to_string(old.port());
  auto first = router().StartDebug(TraceCtx("trace-old"), oldAddr, token);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(router().ClearAllDeviceListener(TraceCtx("unlink"), token).ok());
  AddToken(token, Platform(kPhoneAndroid));
  const auto second = Link(token, TraceCtx("trace-new"));

  // The old listener's accept loop ends and clears it a second time,
  // before or after the new link was stored: the new listener stays.
  ASSERT_TRUE(WaitFor([&] { return router().runningDeviceTasks() == 2; }));
  const auto rows = router().RangeDeviceListener();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].LocalSerial, second.LocalSerial);
  EXPECT_EQ(rows[0].RemoteAddr, addr_);
  Client c = Client::Dial(PortOf(second));
  EXPECT_TRUE(Echoes(c, "the new link relays"));
}

// The platform is the link's: a farm that later names another one for the
// token changes neither the listed device nor its endpoint. The watch's
// check fails, and a local connection is closed without being relayed, for
// its remote would speak another device's protocol.
class LaterPlatformTest : public RouterTest {};  // one check a minute: only the first runs

TEST_F(LaterPlatformTest, AnotherPlatformFailsTheCheckAndIsNotRelayed) {
  const std::string token = Token("fickle");
  AddToken(token, Platform(kPhoneAndroid));
  ASSERT_TRUE(sim_.PlatformAfter(token, 1, kPhoneIOS));  // only the link's probe hears Android
  LogMark mark;
  const LinkedDevice linked = Link(token, TraceCtx("trace-fickle"));
  EXPECT_EQ(linked.Type, kPhoneAndroid);
  const int port = PortOf(linked);
  ASSERT_NE(port, 0);

  EXPECT_TRUE(WaitFor([&] { return mark.Count({"in checkTestStatus"}) == 1; }));
  EXPECT_EQ(mark.Count({"INFO auth failed in checkTestStatus,token:****5b1d,err:remote reports "
                        "platform IOS, linked as ANDROID trace_id=trace-fickle"}),
            1u);
  auto rows = router().RangeDeviceListener();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Type, kPhoneAndroid);
  EXPECT_EQ(rows[0].LocalSerial, "127.0.0.1:" + std::to_string(port));

  Client c = Client::Dial(port);
  ASSERT_TRUE(c.valid());
  ASSERT_TRUE(c.Send("for the Android device"));
  std::string got;
  EXPECT_TRUE(c.WaitClosed(5s, &got));
  EXPECT_EQ(got, "") << "relayed to a remote that names another platform";
  EXPECT_TRUE(WaitFor([&] { return sim_.OpenConnections() == 0; }));
  EXPECT_EQ(sim_.Stats(token).received, 0u);
  EXPECT_EQ(mark.Count({"ERROR auth failed:remote reports platform IOS, linked as ANDROID "
                        "trace_id=trace-fickle"}),
            1u);

  // The loop goes on, and the record is the link's still.
  AddToken(token, Platform(kPhoneAndroid));
  Client again = Client::Dial(port);
  EXPECT_TRUE(Echoes(again, "relayed again"));
  rows = router().RangeDeviceListener();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Type, kPhoneAndroid);
  EXPECT_EQ(rows[0].LocalSerial, "127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace zel::proxy::testing
