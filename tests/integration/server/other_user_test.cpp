// Another local user (a child that dropped to uid 65534) against every
// endpoint of a server run by this process's user: the API, a device port
// and the usbmux endpoint close on it before anything else happens, while
// the owner's connections still relay. Needs root to play the other user.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ioskit/usbmux.h"
#include "net/peer_gate.h"
#include "server_fixture.h"
#include "support/platform.h"
#include "support/process.h"

namespace zel::server::testing {
namespace {

int PortOfSerial(const std::string& serial) {
  return std::stoi(serial.substr(serial.rfind(':') + 1));
}

// What the other user receives from 127.0.0.1:port after sending request,
// until the server closes (bounded).
std::string AsOtherUser(int port, const std::string& request) {
  std::string why;
  const std::optional<std::string> got = zel::testing::ExchangeAsOtherUser(port, request, &why);
  EXPECT_TRUE(got.has_value()) << why;
  return got.value_or("<failed>");
}

// The liveness watch would handshake on its own: out of the way, so that
// the farm's handshake count tells every relayed connection.
class OtherUserTest : public ServerTest {
 protected:
  ServerOptions Options() const override {
    ServerOptions o = ServerTest::Options();
    o.router.checkInterval = std::chrono::hours(1);
    return o;
  }
};

TEST_F(OtherUserTest, IsRefusedOnEveryEndpoint) {
  std::string why;
  if (!zel::testing::CanActAsOtherUser(&why)) GTEST_SKIP() << why;
  const int usbmuxPort = zel::testing::FreePort();
  zel::testing::SetEnv("ZEL_USBMUXD_PORT", std::to_string(usbmuxPort));
  const std::string android = "other-user-android-0001";
  const std::string ios = "other-user-ios-0002";
  AddToken(android, 0);
  farmsim::TokenConfig iosFarm;
  iosFarm.phoneType = 1;
  iosFarm.mode = farmsim::Mode::kUsbmux;
  iosFarm.udid = "UDID-OTHER-USER";
  ASSERT_TRUE(farm_->SetToken(ios, iosFarm).ok());
  bean::ConnectResp linked;
  const Answer a = Post("/connect", Connect(android, farmAddr_));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(bean::FromJson(a.body, linked).ok());
  const int devicePort = PortOfSerial(linked.Device.LocalSerial);
  ASSERT_EQ(Post("/connect", Connect(ios, farmAddr_)).status, 200);
  // The link's own handshake and the watch's first, which starts at once;
  // for iOS the usbmux monitor's too.
  ASSERT_TRUE(WaitFor([&] { return farm_->Stats(android).handshakes == 2; }));
  ASSERT_TRUE(WaitFor([&] { return farm_->Stats(ios).handshakes == 3; }));
  const auto androidSeen = farm_->Stats(android).handshakes;
  const auto iosSeen = farm_->Stats(ios).handshakes;

  const Answer api = ParseAnswer(AsOtherUser(port_, HttpRequest("POST", "/devices", "")));
  EXPECT_EQ(api.status, 403);
  EXPECT_EQ(api.body, R"({"ret":403,"msg":"forbidden: another user"})");
  EXPECT_EQ(AsOtherUser(devicePort, "to the device"), "");
  EXPECT_EQ(AsOtherUser(usbmuxPort, "to the device"), "");
  EXPECT_EQ(farm_->Stats(android).handshakes, androidSeen) << "the farm saw the other user";
  EXPECT_EQ(farm_->Stats(ios).handshakes, iosSeen) << "the farm saw the other user";

  // One line per listener, naming the user and the local endpoint.
  for (const int port : {port_, devicePort, usbmuxPort}) {
    const std::string where = "refused a connection on 127.0.0.1:" + std::to_string(port) + " ";
    const auto lines = Lines(where);
    ASSERT_EQ(lines.size(), 1u) << where;
    EXPECT_NE(lines[0].find(": another user (uid 65534)"), std::string::npos) << lines[0];
  }

  // The owner is served as before.
  EXPECT_EQ(Devices().size(), 2u);
  {
    Client owner = Client::Dial(devicePort);
    ASSERT_TRUE(owner.valid());
    ASSERT_TRUE(owner.Send("echo"));
    EXPECT_EQ(owner.Read(4, 5s), "echo");
  }
  EXPECT_EQ(farm_->Stats(android).handshakes, androidSeen + 1);
  const Socket muxFd = DialLoopback(usbmuxPort);
  ASSERT_GE(muxFd, 0);
  // A request that only the farm can answer.
  ASSERT_TRUE(SendAll(
      muxFd, ioskit::UsbmuxPlistMessage(
                 1, ioskit::Plist::Dict().set("MessageType", ioskit::Plist::String("ReadBUID")))));
  EXPECT_TRUE(WaitFor([&] { return farm_->Stats(ios).handshakes == iosSeen + 1; }, 5s))
      << "the owner's usbmux connection reached no farm";
  sock::Close(muxFd);
}

// ZEL_ALLOW_OTHER_USERS=1 in the server's environment turns the check off,
// and the server says so once.
class AllowOtherUsersTest : public ServerTest {
 protected:
  ServerOptions Options() const override {
    zel::testing::SetEnv(net::kAllowOtherUsersEnv, "1");
    return ServerTest::Options();
  }
  void TearDown() override {
    ServerTest::TearDown();
    zel::testing::UnsetEnv(net::kAllowOtherUsersEnv);
  }
};

TEST_F(AllowOtherUsersTest, ServesEveryoneAndSaysSoOnce) {
  EXPECT_EQ(Lines("ZEL_ALLOW_OTHER_USERS=1: connections from other local users are served").size(),
            1u);
  std::string why;
  if (!zel::testing::CanActAsOtherUser(&why)) GTEST_SKIP() << why;
  const Answer api = ParseAnswer(AsOtherUser(port_, HttpRequest("POST", "/ping", "")));
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body, R"({"ret":200,"msg":"pong"})");
}

}  // namespace
}  // namespace zel::server::testing
