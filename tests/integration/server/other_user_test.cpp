// Another local user (a child that dropped to uid 65534) against every
// endpoint of a server run by this process's user: the API, a device port
// and the usbmux endpoint close on it before anything else happens, while
// the owner's connections still relay. Needs root to play the other user.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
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

// The check on whatever the environment says (the Wine suite turns it off
// for its other servers): the owner's connections to the API and to a
// device port are looked up on their real accept and served. Each client
// sends its first byte as soon as it is connected, as the clients zel
// serves do. Under Wine the test is limited: Wine names no process for a
// socket before its process has sent or received on it, so a connection
// whose first byte comes after the server read the TCP table is refused as
// of an unknown user (about half of them on a loaded machine). There a
// refusal for that reason, and for no other, is followed by a new
// connection, as a user would retry; Linux and Windows never give it.
class OwnerCheckOnTest : public ServerTest {
 protected:
  ServerOptions Options() const override {
    ServerOptions o = ServerTest::Options();
    o.router.checkInterval = std::chrono::hours(1);
    o.router.peerGate = std::make_shared<net::PeerGate>(true);
    return o;
  }

  // Tries up to 20 connections until `once` is served; the tries it took.
  template <typename Once>
  static int attemptsUntilServed(Once once) {
    for (int attempt = 1; attempt <= 20; ++attempt) {
      if (once()) return attempt;
    }
    return 0;
  }
};

TEST_F(OwnerCheckOnTest, OwnersConnectionsAreServed) {
  const std::string token = "owner-check-on-0001";
  AddToken(token, 0);
  Answer linked;
  ASSERT_GT(attemptsUntilServed([&] {
              linked = Post("/connect", Connect(token, farmAddr_));
              return linked.status != 403;
            }),
            0);
  ASSERT_EQ(linked.status, 200) << linked.body;
  bean::ConnectResp resp;
  ASSERT_TRUE(bean::FromJson(linked.body, resp).ok()) << linked.body;
  const int devicePort = PortOfSerial(resp.Device.LocalSerial);
  int retries = 0;
  // Each connection is looked up on its own accept.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const int api = attemptsUntilServed([&] {
      const Answer ping = Post("/ping");
      EXPECT_TRUE(ping.status == 200 || ping.status == 403) << ping.status << " " << ping.body;
      return ping.status == 200;
    });
    EXPECT_GT(api, 0) << "the owner was never served by the API";
    const int device = attemptsUntilServed([&] {
      Client owner = Client::Dial(devicePort);
      return owner.valid() && owner.Send("echo") && owner.Read(4, 5s) == "echo";
    });
    EXPECT_GT(device, 0) << "the owner was never served by the device port";
    retries += std::max(api, 1) - 1 + std::max(device, 1) - 1;
  }
  for (const std::string& line : Lines("refused a connection")) {
    EXPECT_NE(line.find(": its user is unknown: the system names no process for the peer's socket"),
              std::string::npos)
        << line;
  }
  std::cout << "owner connections refused and tried again: " << retries << " of " << 10 + retries
            << '\n';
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
