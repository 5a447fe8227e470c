// Linking against addresses that must not be dialled as they are, or that
// never answer: the link fails with the dial's error, stores nothing and
// leaves no task behind.
#include "net_helpers.h"
#include "proxy_fixture.h"

namespace zel::proxy::testing {
namespace {

class LinkTest : public RouterTest {};

TEST_F(LinkTest, AnAddressThatNeverAnswersFailsAtTheDialBound) {
  opts_.dialTimeout = 200ms;
  FullBacklog silent;
  ASSERT_TRUE(silent.ok());
  const std::string token = Token("silent-address");
  AddToken(token, Platform(kPhoneAndroid));
  LogMark mark;

  auto row = router().StartDebug(TraceCtx("t"), silent.addr(), token);
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().text(), "dial tcp " + silent.addr() + ": i/o timeout");
  EXPECT_EQ(mark.Count({"ERROR Listener dial dest addr err= dial tcp " + silent.addr() +
                        ": i/o timeout trace_id=t"}),
            1u);
  EXPECT_TRUE(router().RangeDeviceListener().empty());
  EXPECT_EQ(router().runningDeviceTasks(), 0);
}

// An address with control characters is refused before anything is dialled
// or looked up, a token already linked included, and its one log line stays
// one line.
TEST_F(LinkTest, AnAddressWithControlCharactersIsRefused) {
  const std::string token = Token("hostile-address");
  AddToken(token, Platform(kPhoneAndroid));
  const std::string hostile =
      "127.0.0.1\n[2024-05-06T10:11:12Z]  INFO forged\x1b[2J:" + std::to_string(sim_.port());
  for (bool linkedBefore : {false, true}) {
    SCOPED_TRACE(linkedBefore ? "token linked before" : "token not linked");
    if (linkedBefore) {
      Link(token);
      // The probe and the watch's first check are done.
      ASSERT_TRUE(WaitFor([&] { return sim_.Stats(token).accepted == 2; }));
    }
    const auto connections = sim_.Connections();
    LogMark mark;
    auto row = router().StartDebug(TraceCtx("t"), hostile, token);
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.error().text(),
              "dial tcp " + hostile + ": host holds a character that is not printable");
    const auto lines = mark.Matching({"forged"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0],
        "ERROR Listener dial dest addr err= dial tcp 127.0.0.1\\n[2024-05-06T10:11:12Z]  INFO "
        "forged\\x1b[2J:" +
            std::to_string(sim_.port()) +
            ": host holds a character that is not printable trace_id=t");
    EXPECT_EQ(sim_.Connections(), connections) << "nothing was dialled";
    EXPECT_EQ(router().RangeDeviceListener().size(), linkedBefore ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zel::proxy::testing
