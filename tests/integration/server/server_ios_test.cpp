// iOS links through the API: the shared usbmux endpoint (on a free port
// named by ZEL_USBMUXD_PORT, so that this runs beside a zel that holds
// 27015), several iOS devices at once named by their UDIDs, and the
// server's clean-up closing the endpoint.
#include <gtest/gtest.h>

#include "server_fixture.h"
#include "support/platform.h"
#include "support/process.h"

namespace zel::server::testing {
namespace {

TEST_F(ServerTest, IosLinksUnlinkAndCleanUp) {
  // Read by the router at the first iOS link.
  zel::testing::SetEnv("ZEL_USBMUXD_PORT", std::to_string(zel::testing::FreePort()));
  for (const auto& [token, udid] : {std::pair{"ios-token-first-0001", "UDID-FIRST"},
                                    std::pair{"ios-token-second-0002", "UDID-SECOND"}}) {
    farmsim::TokenConfig c;
    c.phoneType = 1;
    c.mode = farmsim::Mode::kUsbmux;
    c.udid = udid;
    ASSERT_TRUE(farm_->SetToken(token, c).ok());
  }
  auto linked = [this](const std::string& udid) {
    return R"({"local_serial":")" + udid + R"(","remote_addr":")" + farmAddr_ +
           R"(","phone_type":"IOS","token":"","ret":200,"msg":"connect ok"})";
  };
  const Answer first = Post("/connect", Connect("ios-token-first-0001", farmAddr_));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, linked("UDID-FIRST")) << "the local serial of an iOS device is its UDID";

  EXPECT_EQ(
      PostNoBody("/devices").body,
      R"({"devices":[{"local_serial":"UDID-FIRST","remote_addr":")" + farmAddr_ +
          R"(","phone_type":"iOS","token":"ios-token-first-0001"}],"ret":200,"msg":"list ok"})");

  const Answer second = Post("/connect", Connect("ios-token-second-0002", farmAddr_));
  EXPECT_EQ(second.status, 200) << "a second iOS device links beside the first";
  EXPECT_EQ(second.body, linked("UDID-SECOND"));

  EXPECT_EQ(
      Post("/disconnect", R"({"addr":"ios-token-first-0001"})").body,
      R"({"local_addr":"UDID-FIRST","phone_type":1,"unlinked":[{"local_addr":"UDID-FIRST","phone_type":1}],"ret":200,"msg":"disconnect ok"})");
  EXPECT_EQ(
      PostNoBody("/devices").body,
      R"({"devices":[{"local_serial":"UDID-SECOND","remote_addr":")" + farmAddr_ +
          R"(","phone_type":"iOS","token":"ios-token-second-0002"}],"ret":200,"msg":"list ok"})");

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
