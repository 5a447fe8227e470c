// iOS links through the API: the shared usbmux endpoint (on a free port
// named by ZEL_USBMUXD_PORT, so that this runs beside a zel that holds
// 27015), the one-device rule, and the server's clean-up closing the
// endpoint.
#include <gtest/gtest.h>

#include "server_fixture.h"
#include "support/platform.h"
#include "support/process.h"

namespace zel::server::testing {
namespace {

TEST_F(ServerTest, IosLinkRuleUnlinkAndCleanUp) {
  // Read by the router at the first iOS link.
  zel::testing::SetEnv("ZEL_USBMUXD_PORT", std::to_string(zel::testing::FreePort()));
  AddToken("ios-token-first-0001", 1);
  AddToken("ios-token-second-0002", 1);

  const std::string linked = R"({"local_serial":"","remote_addr":")" + farmAddr_ +
                             R"(","phone_type":"IOS","token":"","ret":200,"msg":"connect ok"})";
  const Answer first = Post("/connect", Connect("ios-token-first-0001", farmAddr_));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, linked);

  EXPECT_EQ(
      PostNoBody("/devices").body,
      R"({"devices":[{"local_serial":"","remote_addr":")" + farmAddr_ +
          R"(","phone_type":"iOS","token":"ios-token-first-0001"}],"ret":200,"msg":"list ok"})");

  const Answer second = Post("/connect", Connect("ios-token-second-0002", farmAddr_));
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(
      second.body,
      R"({"ret":400,"msg":"start debug failed:[只能链接一个iOS设备，请先执行zel disconnect [token]断开其他iOS设备]"})");

  EXPECT_EQ(
      Post("/disconnect", R"({"addr":"ios-token-first-0001"})").body,
      R"({"local_addr":"","phone_type":1,"unlinked":[{"local_addr":"","phone_type":1}],"ret":200,"msg":"disconnect ok"})");
  const Answer again = Post("/connect", Connect("ios-token-second-0002", farmAddr_));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, linked);

  EXPECT_EQ(PostNoBody("/kill").body, R"({"ret":200,"msg":"kill server ok"})");
  const auto result = WaitRun();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  const auto cleanStart = Lines("start to clean usbmuxd listener");
  const auto closed = Lines("close usbmuxd listener err:");
  ASSERT_EQ(cleanStart.size(), 1u);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed[0].find("close usbmuxd listener err:<nil>"), std::string::npos) << closed[0];
  // Both are plain lines.
  EXPECT_EQ(cleanStart[0].find("trace_id"), std::string::npos);
  EXPECT_EQ(closed[0].find("trace_id"), std::string::npos);
}

}  // namespace
}  // namespace zel::server::testing
