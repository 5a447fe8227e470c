// The liveness watch against the farm simulator: which failures clear a
// device and which do not, that an unlinked device's watch ends, and a clear
// of a listener whose token has been linked again. Runs of failed checks are
// scripted in the simulator (RefuseNext), never raced against the interval.
// A shortage of descriptors is in shortage_test.cpp.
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

  // fail, fail, succeed, fail, fail, succeed
  for (std::uint64_t round = 1; round <= 2; ++round) {
    ASSERT_TRUE(sim_.RefuseNext(token, 2));
    ASSERT_TRUE(Reaches(token, &S::refused, 2 * round));
    ASSERT_TRUE(Reaches(token, &S::accepted, 2 + round));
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

TEST_F(WatchTest, ThreeFailedChecksInARowClearTheDevice) {
  const std::string token = Token("ended");
  AddToken(token, Platform(kPhoneAndroid));
  const int port = PortOf(Link(token, TraceCtx("trace-watch")));
  ASSERT_TRUE(Reaches(token, &farmsim::TokenStats::accepted, 2));
  LogMark mark;

  ASSERT_TRUE(sim_.RefuseNext(token, 3));
  ASSERT_TRUE(WaitFor([&] { return mark.Count({"test may be finished"}) == 1; }));
  EXPECT_EQ(mark.Count({"INFO test may be finished,token:****5b1d trace_id=trace-watch"}), 1u);
  EXPECT_EQ(mark.Count({"INFO auth failed in checkTestStatus,token:****5b1d,err:auth failed, test "
                        "may have already finished trace_id=trace-watch"}),
            3u);
  EXPECT_EQ(sim_.Stats(token).refused, 3u);
  EXPECT_TRUE(router().RangeDeviceListener().empty());
  EXPECT_FALSE(Client::Dial(port).valid());
  EXPECT_TRUE(NoDeviceTasks()) << "the watch and the accept loop have ended";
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
  std::this_thread::sleep_for(10 * opts_.checkInterval);  // ten intervals
  EXPECT_EQ(sim_.Stats(token).handshakes, handshakes) << "nothing checks the token any more";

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

}  // namespace
}  // namespace zel::proxy::testing
