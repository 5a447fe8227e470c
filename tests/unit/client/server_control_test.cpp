// The exchange with the local server, the port choice, the liveness check,
// kill-server and the version text, against a scripted server.
#include <gtest/gtest.h>

#include <cctype>

#include "client/handler/base.h"
#include "client/handler/kill_server.h"
#include "client/handler/start_server.h"
#include "client/version.h"
#include "test_support.h"
#include "tracelog/log.h"

namespace zel::client {
namespace {

using zel::testing::FakeServer;
using zel::testing::LogTail;
using zel::testing::ScopedEnv;

class ServerControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tracelog::initLog(); }
  void SetUp() override { GPort = 0; }
  void TearDown() override { GPort = 0; }
};

struct PortCase {
  const char* name;
  int gport;
  const char* env;  // nullptr: unset
  int want;
};

class PortTest : public ServerControlTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTest, Resolves) {
  const PortCase& c = GetParam();
  ScopedEnv env(kServerPortEnv, c.env);
  GPort = c.gport;
  EXPECT_EQ(BaseHandler::GetZELServerPort(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortTest,
                         ::testing::Values(PortCase{"Default", 0, nullptr, 5038},
                                           PortCase{"Env", 0, "6001", 6001},
                                           PortCase{"OptionWins", 6002, "6001", 6002},
                                           PortCase{"OptionWithoutEnv", 6002, nullptr, 6002},
                                           PortCase{"EnvEmpty", 0, "", 5038},
                                           PortCase{"EnvNotNumber", 0, "abc", 5038},
                                           PortCase{"EnvLeadingBlank", 0, " 6001", 5038},
                                           PortCase{"EnvTrailingBlank", 0, "6001 ", 5038},
                                           PortCase{"EnvPlusSign", 0, "+6001", 6001},
                                           PortCase{"EnvNegativeNotRangeChecked", 0, "-1", -1},
                                           PortCase{"EnvTooLarge", 0, "99999999999", 5038},
                                           PortCase{"EnvHex", 0, "0x10", 5038}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerControlTest, RequestWithBodyAndDecodedAnswer) {
  FakeServer server;
  server.answer(
      "/connect", 200,
      R"({"local_serial":"127.0.0.1:5","remote_addr":"r:1","phone_type":"IOS","token":"",)"
      R"("ret":200,"msg":"connect ok"})");
  ScopedEnv env(kServerPortEnv, std::to_string(server.port()).c_str());
  bean::ConnectReq req{"tok", "r:1"};
  bean::ConnectResp resp;
  EXPECT_TRUE(BaseHandler::DoRequest("connect", &req, resp).ok());
  EXPECT_EQ(resp.Device.LocalSerial, "127.0.0.1:5");
  EXPECT_EQ(resp.Device.PhoneType, "IOS");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"token":"tok","addr":"r:1"})");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(seen[0].hasOrigin);
}

TEST_F(ServerControlTest, RequestWithoutBody) {
  FakeServer server;
  server.answer("/devices", 200, R"({"devices":[],"ret":200,"msg":"list ok"})");
  GPort = server.port();  // the option alone decides
  ScopedEnv env(kServerPortEnv, "1");
  bean::ListDevicesResp resp;
  EXPECT_TRUE(BaseHandler::DoRequest("devices", nullptr, resp).ok());
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/devices");
  EXPECT_EQ(seen[0].body, "");
}

struct FailureCase {
  const char* name;
  int status;
  const char* body;
  std::string error;    // the returned error's text
  std::string logLine;  // expected in the trace log (after the level)
  bool wholeLine;       // else the start of the line (a decoder's reason follows)
};

class RequestFailureTest : public ServerControlTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RequestFailureTest, ErrorTextAndLog) {
  const FailureCase& c = GetParam();
  FakeServer server;
  server.answer("/kill", c.status, c.body);
  ScopedEnv env(kServerPortEnv, std::to_string(server.port()).c_str());
  LogTail log;
  bean::CommonRsp rsp;
  Error err = BaseHandler::DoRequest("kill", nullptr, rsp);
  EXPECT_EQ(err.text(), c.error);
  EXPECT_NE(log.text().find("ERROR " + c.logLine + (c.wholeLine ? "\n" : "")), std::string::npos)
      << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFailureTest,
    ::testing::Values(
        FailureCase{"BadJsonOn200", 200, "not json", "parse zel server response failed",
                    "unmarshal resp failed:", false},
        FailureCase{"WrongKindOn200", 200, R"({"ret":"200"})", "parse zel server response failed",
                    "unmarshal resp failed:", false},
        FailureCase{"MsgOfNon200", 500, R"({"ret":200,"msg":"kill server timeout"})",
                    "kill server timeout", "resp code:500,resp err:kill server timeout", true},
        FailureCase{"Non200UndecodableBody", 400, R"({"msg":"half","ret":"x"})", "",
                    "resp code:400,resp err:", true},
        FailureCase{"NotFound", 404, "", "", "resp code:404,resp err:", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerControlTest, NothingListening) {
  int port;
  {
    FakeServer gone;
    port = gone.port();
  }
  ScopedEnv env(kServerPortEnv, std::to_string(port).c_str());
  LogTail log;
  bean::CommonRsp rsp;
  Error err = BaseHandler::DoRequest("ping", nullptr, rsp);
  EXPECT_TRUE(err.is(errStartConnection));
  EXPECT_EQ(err.text(), "cannot connect to zel server, ensure you have started");
  EXPECT_NE(log.text().find(fmt::format(
                "ERROR request to zel server [http://127.0.0.1:{}/ping] failed:", port)),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(StartServerHandler::checkZELServerAlive());
  EXPECT_NE(
      log.text().find(
          " INFO check zel server alive:cannot connect to zel server, ensure you have started\n"),
      std::string::npos)
      << log.text();
}

// The HTTP client's own default gives up reading after 5 s; the exchange
// must not (a /kill may answer after 5 s).
TEST_F(ServerControlTest, SlowAnswerIsWaitedFor) {
  FakeServer server;
  server.answer("/kill", 200, R"({"ret":200,"msg":"kill server ok"})", std::chrono::seconds(6));
  ScopedEnv env(kServerPortEnv, std::to_string(server.port()).c_str());
  bean::CommonRsp rsp;
  Error err = BaseHandler::DoRequest("kill", nullptr, rsp);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(rsp.Msg, "kill server ok");
}

TEST_F(ServerControlTest, AliveOnlyOnExactPong) {
  struct Case {
    int status;
    const char* body;
    bool alive;
  } cases[] = {
      {200, R"({"ret":200,"msg":"pong"})", true},
      {200, R"({"msg":"pong","ret":200,"extra":1})", true},
      {200, R"({"ret":200,"msg":"Pong"})", false},
      {200, R"({"ret":201,"msg":"pong"})", false},
      {200, "{}", false},
      {500, R"({"ret":200,"msg":"pong"})", false},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.answer("/ping", c.status, c.body);
    ScopedEnv env(kServerPortEnv, std::to_string(server.port()).c_str());
    EXPECT_EQ(StartServerHandler::checkZELServerAlive(), c.alive) << c.status << " " << c.body;
  }
}

TEST_F(ServerControlTest, KillServer) {
  FakeServer server;
  ScopedEnv env(kServerPortEnv, std::to_string(server.port()).c_str());
  cli::App app;
  auto kill = std::make_shared<KillServerHandler>();
  cli::Command cmd = kill->Command();
  cli::Context ctx(app, &cmd, {});

  server.answer("/kill", 200, R"({"ret":200,"msg":"kill server ok"})");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(kill->handle(ctx).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "nothing printed on success";

  server.answer("/kill", 500, R"({"ret":200,"msg":"kill server timeout"})");
  LogTail log;
  EXPECT_EQ(kill->handle(ctx).text(), "kill server timeout");
  EXPECT_NE(log.text().find(" WARN kill server failed:kill server timeout\n"), std::string::npos)
      << log.text();
}

TEST(Version, FourLines) {
  std::string v = getVersion();
  std::vector<std::string> lines;
  std::stringstream ss(v);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << v;
  EXPECT_EQ(lines[0], "Quelto Debug Bridge");
  EXPECT_EQ(lines[1], "Version: 1.2.0-beta ");
  // Time: YYYYMMDD.HHMMSS
  ASSERT_EQ(lines[2].size(), 21u) << lines[2];
  EXPECT_EQ(lines[2].substr(0, 6), "Time: ");
  for (std::size_t i = 6; i < 21; ++i) {
    if (i == 14) {
      EXPECT_EQ(lines[2][i], '.');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[2][i]))) << lines[2];
    }
  }
  EXPECT_EQ(lines[3], std::string("Toolchain: ") + buildToolchain);
  EXPECT_FALSE(std::string(buildToolchain).empty());
  EXPECT_NE(v.back(), '\n');
  std::ostringstream out;
  versionPrinter(out);
  EXPECT_EQ(out.str(), v + "\n");
}

}  // namespace
}  // namespace zel::client
