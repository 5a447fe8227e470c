// The local JSON API end to end in one process: exact answers, the request
// guard, concurrency of /ping with hanging links, the stop, the log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "bean/bean.h"
#include "server/handler.h"
#include "server_fixture.h"

namespace zel::server::testing {
namespace {

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// "127.0.0.1:<port>"
bool IsLocalSerial(const std::string& s) {
  return s.rfind("127.0.0.1:", 0) == 0 && AllDigits(s.substr(10));
}

// An RFC 4122 version 4 UUID in lower-case canonical form.
bool IsUuidV4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : std::string("0123456789abcdef").find(s[i]) == std::string::npos)
      return false;
  }
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

// The local serial of a /connect answer, or "" when the answer is no link.
std::string LocalSerialOf(const Answer& a) {
  bean::ConnectResp rsp;
  if (a.status != 200 || bean::FromJson(a.body, rsp)) return {};
  return rsp.Device.LocalSerial;
}

std::string ConnectOk(const std::string& serial, const std::string& addr,
                      const std::string& phoneType) {
  return R"({"local_serial":")" + serial + R"(","remote_addr":")" + addr + R"(","phone_type":")" +
         phoneType + R"(","token":"","ret":200,"msg":"connect ok"})";
}

bool CanConnect(const std::string& serial) {
  const auto colon = serial.rfind(':');
  httplib::Client c("127.0.0.1", std::stoi(serial.substr(colon + 1)));
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(0, 200000);
  auto r = c.Get("/");  // any traffic: only whether the port accepts matters
  return r || r.error() != httplib::Error::Connection;
}

// ---------------------------------------------------------------------------
// Answers that do not depend on a linked device.

struct FixedCase {
  const char* name;
  std::string path;
  std::string body;
  bool noBody;
  int status;
  std::string answer;
};

class FixedAnswers : public ServerTest, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(FixedAnswers, ExactJson) {
  const FixedCase& c = GetParam();
  const Answer a = c.noBody ? PostNoBody(c.path) : Post(c.path, c.body);
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.body, c.answer);
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  EXPECT_TRUE(proxy::GetDebugRouter()->RangeDeviceListener().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Api, FixedAnswers,
    ::testing::Values(
        FixedCase{"Ping", "/ping", "", true, 200, R"({"ret":200,"msg":"pong"})"},
        FixedCase{"PingIgnoresBody", "/ping", "not json", false, 200,
                  R"({"ret":200,"msg":"pong"})"},
        FixedCase{"DevicesEmpty", "/devices", "", true, 200,
                  R"({"devices":[],"ret":200,"msg":"list ok"})"},
        FixedCase{"ConnectNotJson", "/connect", "token=abc", false, 400,
                  R"({"ret":400,"msg":"start debug failed"})"},
        FixedCase{"ConnectNull", "/connect", "null", false, 400,
                  R"({"ret":400,"msg":"start debug failed"})"},
        FixedCase{"ConnectArray", "/connect", "[]", false, 400,
                  R"({"ret":400,"msg":"start debug failed"})"},
        FixedCase{"ConnectTokenNotText", "/connect", R"({"token":5,"addr":"x"})", false, 400,
                  R"({"ret":400,"msg":"start debug failed"})"},
        FixedCase{"ConnectNoBody", "/connect", "", true, 400,
                  R"({"ret":400,"msg":"start debug failed"})"},
        FixedCase{"DisconnectNotJson", "/disconnect", "{", false, 400,
                  R"({"ret":400,"msg":"disconnect failed"})"},
        FixedCase{"DisconnectNull", "/disconnect", "null", false, 400,
                  R"({"ret":400,"msg":"disconnect failed"})"},
        FixedCase{"DisconnectAllOnEmptyTable", "/disconnect", R"({"addr":""})", false, 200,
                  R"({"local_addr":"","phone_type":0,"ret":200,"msg":"disconnect ok"})"},
        FixedCase{"DisconnectMissingKeyMeansAll", "/disconnect", "{}", false, 200,
                  R"({"local_addr":"","phone_type":0,"ret":200,"msg":"disconnect ok"})"},
        FixedCase{"DisconnectUnknownToken", "/disconnect", R"({"addr":"no-such-token-4711"})",
                  false, 400, R"({"ret":400,"msg":"no such remote device 'no-such-token-4711'"})"}),
    [](const ::testing::TestParamInfo<FixedCase>& info) { return std::string(info.param.name); });

// Other methods and paths get the library's 404 and reach no handler (a
// handler would have answered JSON).
TEST_F(ServerTest, UnroutedRequestsGet404) {
  auto c = Client();
  struct {
    const char* what;
    httplib::Result r;
  } cases[] = {
      {"GET /ping", c->Get("/ping")},
      {"GET /kill", c->Get("/kill")},
      {"PUT /ping", c->Put("/ping", "", "application/json")},
      {"POST /", c->Post("/")},
      {"POST /pings", c->Post("/pings")},
      {"POST /ping/", c->Post("/ping/")},
      {"POST /Ping", c->Post("/Ping")},
      {"POST /v1/ping", c->Post("/v1/ping")},
  };
  for (auto& k : cases) {
    ASSERT_TRUE(k.r) << k.what;
    EXPECT_EQ(k.r->status, 404) << k.what;
    EXPECT_EQ(k.r->body.find("\"ret\""), std::string::npos) << k.what;
  }
  EXPECT_FALSE(Interrupt.TakeFor(0ms).has_value()) << "GET /kill reached the kill handler";
}

// ---------------------------------------------------------------------------
// Linking, listing, unlinking.

TEST_F(ServerTest, LinkListAndUnlinkByPlatform) {
  AddToken("android-token-0001", 0);
  AddToken("harmony-token-0002", 9);
  AddToken("numbered-token-0003", 42);

  const Answer android = Post("/connect", Connect("android-token-0001", farmAddr_));
  const std::string androidSerial = LocalSerialOf(android);
  ASSERT_TRUE(IsLocalSerial(androidSerial)) << android.body;
  EXPECT_EQ(android.body, ConnectOk(androidSerial, farmAddr_, "ANDROID"));

  const Answer harmony = Post("/connect", Connect("harmony-token-0002", farmAddr_));
  const std::string harmonySerial = LocalSerialOf(harmony);
  ASSERT_TRUE(IsLocalSerial(harmonySerial)) << harmony.body;
  EXPECT_EQ(harmony.body, ConnectOk(harmonySerial, farmAddr_, "HarmonyOSNext"));

  // A number outside the enumeration: its digits here, "Android" in the list.
  const Answer numbered = Post("/connect", Connect("numbered-token-0003", farmAddr_));
  const std::string numberedSerial = LocalSerialOf(numbered);
  EXPECT_EQ(numbered.body, ConnectOk(numberedSerial, farmAddr_, "42"));
  EXPECT_NE(androidSerial, harmonySerial);

  bean::ListDevicesResp list;
  const Answer listed = PostNoBody("/devices");
  ASSERT_EQ(listed.status, 200);
  ASSERT_FALSE(bean::FromJson(listed.body, list));
  std::sort(list.Devices.begin(), list.Devices.end(),
            [](const auto& a, const auto& b) { return a.Token < b.Token; });
  std::vector<std::string> rows;
  for (const auto& d : list.Devices) {
    rows.push_back(d.LocalSerial + " " + d.RemoteAddr + " " + d.Token + " " + d.PhoneType);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      androidSerial + " " + farmAddr_ + " android-token-0001 Android",
                      harmonySerial + " " + farmAddr_ + " harmony-token-0002 HarmonyOSNext",
                      numberedSerial + " " + farmAddr_ + " numbered-token-0003 Android",
                  }));
  EXPECT_EQ(list.Common.Ret, 200);
  EXPECT_EQ(list.Common.Msg, "list ok");

  EXPECT_EQ(Post("/disconnect", R"({"addr":"harmony-token-0002"})").body,
            R"({"local_addr":")" + harmonySerial +
                R"(","phone_type":9,"ret":200,"msg":"disconnect ok"})");
  EXPECT_EQ(Post("/disconnect", R"({"addr":"android-token-0001"})").body,
            R"({"local_addr":")" + androidSerial +
                R"(","phone_type":0,"ret":200,"msg":"disconnect ok"})");
  // The unlinked port is closed at once.
  EXPECT_FALSE(CanConnect(androidSerial));
  EXPECT_EQ(Post("/disconnect", R"({"addr":"android-token-0001"})").body,
            R"({"ret":400,"msg":"no such remote device 'android-token-0001'"})");

  // Unlink all takes the rest.
  EXPECT_EQ(Post("/disconnect", R"({"addr":""})").body,
            R"({"local_addr":"","phone_type":0,"ret":200,"msg":"disconnect ok"})");
  EXPECT_EQ(PostNoBody("/devices").body, R"({"devices":[],"ret":200,"msg":"list ok"})");
}

// A linked token answers from the table: no dial (the new address listens
// nowhere), the stored serial, the request's address, no token.
TEST_F(ServerTest, RelinkOfLinkedTokenAnswersFromTable) {
  AddToken("relink-token-000001", 0);
  const std::string serial =
      LocalSerialOf(Post("/connect", Connect("relink-token-000001", farmAddr_)));
  ASSERT_FALSE(serial.empty());
  const std::string elsewhere = "127.0.0.1:1";
  const Answer again = Post("/connect", Connect("relink-token-000001", elsewhere));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, ConnectOk(serial, elsewhere, "ANDROID"));
  // The table keeps the first address.
  const auto rows = proxy::GetDebugRouter()->RangeDeviceListener();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].RemoteAddr, farmAddr_);
}

TEST_F(ServerTest, FailedLinksAnswer400WithTheReason) {
  AddToken("ended-token-00000001", 0);
  ASSERT_TRUE(farm_->EndTest("ended-token-00000001"));

  const Answer emptyAddr = Post("/connect", Connect("some-token-000000001", ""));
  EXPECT_EQ(emptyAddr.status, 400);
  EXPECT_EQ(emptyAddr.body.rfind(R"({"ret":400,"msg":"start debug failed:[)", 0), 0u)
      << emptyAddr.body;
  EXPECT_GT(emptyAddr.body.size(),
            std::string(R"({"ret":400,"msg":"start debug failed:[]"})").size())
      << "the dial error is missing: " << emptyAddr.body;

  const Answer refused = Post("/connect", Connect("ended-token-00000001", farmAddr_));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.rfind(R"({"ret":400,"msg":"start debug failed:[)", 0), 0u) << refused.body;
  EXPECT_EQ(refused.body.substr(refused.body.size() - 3), "]\"}");

  EXPECT_TRUE(proxy::GetDebugRouter()->RangeDeviceListener().empty());
  // The failure lines are there, with the token masked.
  EXPECT_FALSE(Lines("start debug failed:").empty());
  EXPECT_EQ(ReadLog().find("ended-token-00000001"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The request guard.

TEST_F(ServerTest, ForeignHostOrOriginIsRefusedBeforeAnyHandler) {
  AddToken("guard-token-00000001", 0);
  const std::string port = std::to_string(port_);
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  const Case refused[] = {
      {"foreign host", {{"Host", "evil.example"}}},
      {"foreign host with our port", {{"Host", "evil.example:" + port}}},
      {"loopback lookalike", {{"Host", "127.0.0.1.evil.example"}}},
      {"other loopback address", {{"Host", "127.0.0.2:" + port}}},
      {"port not a number", {{"Host", "localhost:x"}}},
      {"origin of a web page", {{"Origin", "http://evil.example"}}},
      {"origin naming ourselves", {{"Origin", "http://127.0.0.1:" + port}}},
  };
  for (const auto& c : refused) {
    // Had they got through, /connect would link the device and /kill would
    // stop the server.
    for (const char* path : {"/connect", "/kill", "/ping"}) {
      const Answer a = Post(path, Connect("guard-token-00000001", farmAddr_), c.headers);
      EXPECT_EQ(a.status, 403) << c.name << " " << path;
      EXPECT_EQ(a.body, R"({"ret":403,"msg":"forbidden"})") << c.name << " " << path;
      EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    }
  }
  EXPECT_TRUE(proxy::GetDebugRouter()->RangeDeviceListener().empty());
  EXPECT_FALSE(Interrupt.TakeFor(0ms).has_value());
  EXPECT_TRUE(Lines("start debug,remoteAddr").empty());

  const Case allowed[] = {
      {"localhost", {{"Host", "localhost:" + port}}},
      {"LOCALHOST", {{"Host", "LOCALHOST"}}},
      {"ipv6 loopback", {{"Host", "[::1]:" + port}}},
      {"ipv4 loopback", {{"Host", "127.0.0.1"}}},
  };
  for (const auto& c : allowed) {
    const Answer a = Post("/ping", "", c.headers);
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, R"({"ret":200,"msg":"pong"})") << c.name;
  }
}

// The body is refused on its announced length, before it is sent at all.
TEST_F(ServerTest, OversizedBodyIsRefusedUnread) {
  const std::string reply =
      RawExchange(port_,
                  "POST /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                      std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\n"
                       R"({"ret":413,"msg":"request body too large"})"),
            std::string::npos)
      << reply;

  // A body of the largest allowed size is read and handled.
  const Answer big = Post("/connect", std::string(kMaxBodyBytes, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, R"({"ret":400,"msg":"start debug failed"})");
}

// ---------------------------------------------------------------------------
// Concurrency: link requests stuck on a remote that never answers the
// handshake leave /ping answering.

// Handshake waits long enough that the links surely still hang when the
// ping is made, however slow the machine.
class LongHandshakeTest : public ServerTest {
 protected:
  proxy::RouterOptions RouterOptions() const override {
    proxy::RouterOptions o = ServerTest::RouterOptions();
    o.authTimeout = 60s;
    return o;
  }
};

TEST_F(LongHandshakeTest, PingAnswersWhileLinksHang) {
  AddToken("silent-token-0000001", 0, farmsim::Behaviour::kSilent);
  // More than a fixed pool of a few threads could hold.
  constexpr int kHanging = 12;
  std::vector<std::future<Answer>> links;
  for (int i = 0; i < kHanging; ++i) {
    links.push_back(std::async(std::launch::async, [this] {
      return Post("/connect", Connect("silent-token-0000001", farmAddr_));
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return farm_->Stats("silent-token-0000001").handshakes == kHanging; }))
      << "not every link reached the handshake";

  const Answer ping = PostNoBody("/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"ret":200,"msg":"pong"})");
  int stillHanging = 0;
  for (auto& l : links) stillHanging += l.wait_for(0s) != std::future_status::ready;
  EXPECT_EQ(stillHanging, kHanging) << "the links did not hang during the ping";

  // Closing the remote ends fails every handshake at once.
  farm_->stop();
  for (auto& l : links) {
    ASSERT_EQ(l.wait_for(30s), std::future_status::ready);
    const Answer a = l.get();
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.rfind(R"({"ret":400,"msg":"start debug failed:[)", 0), 0u) << a.body;
  }
}

// ---------------------------------------------------------------------------
// The stop.

TEST_F(ServerTest, KillAnswersThenRunReturns) {
  const Answer a = PostNoBody("/kill");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ret":200,"msg":"kill server ok"})");
  const auto result = WaitRun();
  ASSERT_TRUE(result.has_value()) << "Run did not return after /kill";
  EXPECT_TRUE(result->ok()) << result->text();
  EXPECT_EQ(Lines("start to clean usbmuxd listener").size(), 1u);
  // No iOS device was ever linked: nothing to close.
  EXPECT_TRUE(Lines("close usbmuxd listener err:").empty());
  // The port is closed.
  EXPECT_EQ(PostNoBody("/ping").status, 0);
}

// The kill answer is written before Run returns, also when a link is stuck.
TEST_F(ServerTest, KillWhileALinkHangs) {
  AddToken("silent-token-0000002", 0, farmsim::Behaviour::kSilent);
  auto hanging = std::async(std::launch::async, [this] {
    return Post("/connect", Connect("silent-token-0000002", farmAddr_));
  });
  ASSERT_TRUE(WaitFor([&] { return farm_->Stats("silent-token-0000002").handshakes == 1; }));
  const Answer a = PostNoBody("/kill");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ret":200,"msg":"kill server ok"})");
  const auto result = WaitRun();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  // The stuck link still gets its answer before its worker ends.
  ASSERT_EQ(hanging.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(hanging.get().status, 400);
}

// With the slot taken and nobody taking it, /kill gives up after 5 s.
TEST(KillHandler, TimesOutWhenTheSlotStaysTaken) {
  Interrupt.Clear();
  ASSERT_TRUE(Interrupt.Offer(1, 0ms));
  httplib::Request req;
  httplib::Response res;
  const auto t0 = std::chrono::steady_clock::now();
  HandleKill(req, res);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"ret":200,"msg":"kill server timeout"})");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
  Interrupt.Clear();
}

TEST(OneSlot, HoldsExactlyOneValue) {
  OneSlotQueue q;
  EXPECT_TRUE(q.Offer(1, 0ms));
  EXPECT_FALSE(q.Offer(1, 20ms));
  EXPECT_EQ(q.TakeFor(0ms), 1);
  EXPECT_FALSE(q.TakeFor(20ms).has_value());
  // An offer waits for a taker to free the slot.
  ASSERT_TRUE(q.Offer(1, 0ms));
  auto taker = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    return q.TakeFor(1s);
  });
  EXPECT_TRUE(q.Offer(2, 5s));
  EXPECT_EQ(taker.get(), 1);
  EXPECT_EQ(q.TakeFor(0ms), 2);
}

// A port held by another socket, even one that allows port sharing, makes
// Run return the listen error after its clean-up.
TEST(ServerListen, PortInUseFailsRun) {
  std::signal(SIGPIPE, SIG_IGN);
  tracelog::initLog();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  const auto cleanLinesBefore = LogLinesWith("start to clean usbmuxd listener").size();
  auto server = ZELServer::NewZELServer(port);
  auto run = std::async(std::launch::async, [&] { return server->Run(); });
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const Error err = run.get();
  ::close(holder);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.text(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  EXPECT_EQ(LogLinesWith("start to clean usbmuxd listener").size(), cleanLinesBefore + 1);
  server.reset();
  proxy::SetDebugRouter(nullptr);
}

// ---------------------------------------------------------------------------
// Trace ids and masked tokens in the log.

// The trace id that ends a line, or "" when the line has none.
std::string TraceIdOf(const std::string& line) {
  const auto at = line.rfind(" trace_id=");
  if (at == std::string::npos) return {};
  const std::string id = line.substr(at + 10);
  return IsUuidV4(id) ? id : std::string();
}

// The watch checks slowly enough that a local connection made right after
// the test ends still finds the port open.
class SlowWatchTest : public ServerTest {
 protected:
  proxy::RouterOptions RouterOptions() const override {
    proxy::RouterOptions o = ServerTest::RouterOptions();
    o.checkInterval = 500ms;
    return o;
  }
};

TEST_F(SlowWatchTest, RequestTraceIdsFollowTheDevice) {
  const std::string first = "trace-first-token-1111";
  const std::string second = "trace-second-token-2222";
  AddToken(first, 0);
  AddToken(second, 0);

  const std::string serial = LocalSerialOf(Post("/connect", Connect(first, farmAddr_)));
  ASSERT_FALSE(serial.empty());
  ASSERT_FALSE(LocalSerialOf(Post("/connect", Connect(second, farmAddr_))).empty());

  const auto startA = Lines("start debug,remoteAddr=[" + farmAddr_ + "],token=[****1111]");
  const auto startB = Lines("start debug,remoteAddr=[" + farmAddr_ + "],token=[****2222]");
  ASSERT_EQ(startA.size(), 1u);
  ASSERT_EQ(startB.size(), 1u);
  const std::string idA = TraceIdOf(startA[0]);
  const std::string idB = TraceIdOf(startB[0]);
  ASSERT_FALSE(idA.empty()) << startA[0];
  ASSERT_FALSE(idB.empty()) << startB[0];
  EXPECT_NE(idA, idB);
  const auto connected = Lines("connect device:ListDevice{");
  EXPECT_EQ(connected.size(), 2u);
  for (const auto& l : connected) {
    EXPECT_TRUE(TraceIdOf(l) == idA || TraceIdOf(l) == idB) << l;
  }

  // A relayed connection: its copy tasks' lines carry no trace id.
  {
    const auto colon = serial.rfind(':');
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(serial.substr(colon + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    char buf[4];
    ASSERT_EQ(::recv(fd, buf, 4, MSG_WAITALL), 4);
    ::close(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return Lines("copy conn from").size() >= 2; }));
  for (const auto& l : Lines("copy conn from")) {
    EXPECT_EQ(l.find("trace_id"), std::string::npos) << l;
  }

  // The first device's test ends: its connection task's handshake, its watch
  // and its accept loop log under the first request's id.
  ASSERT_TRUE(farm_->EndTest(first));
  {
    httplib::Client local("127.0.0.1", std::stoi(serial.substr(serial.rfind(':') + 1)));
    local.set_read_timeout(5, 0);
    (void)local.Get("/");  // the far end closes it after the refused handshake
  }
  ASSERT_TRUE(WaitFor([&] { return !Lines("test may be finished,token:****1111").empty(); }))
      << "the watch did not clear the ended device";
  ASSERT_TRUE(WaitFor([&] { return !Lines("accept connection failed:").empty(); }));

  struct Expected {
    const char* what;
    std::string needle;
  };
  const Expected laterLines[] = {
      {"connection task", "auth failed:"},
      {"watch", "auth failed in checkTestStatus,token:****1111"},
      {"watch", "test may be finished,token:****1111"},
      {"accept loop", "accept connection failed:"},
  };
  for (const auto& e : laterLines) {
    const auto lines = Lines(e.needle);
    ASSERT_FALSE(lines.empty()) << e.what << ": no line with " << e.needle;
    for (const auto& l : lines) EXPECT_EQ(TraceIdOf(l), idA) << e.what << ": " << l;
  }

  // Unlinking: a third request, a third id.
  ASSERT_EQ(Post("/disconnect", R"({"addr":")" + second + R"("})").status, 200);
  const auto unlinkLines = Lines("disconnect req=[{****2222}]");
  ASSERT_EQ(unlinkLines.size(), 1u);
  const std::string idC = TraceIdOf(unlinkLines[0]);
  EXPECT_FALSE(idC.empty());
  EXPECT_NE(idC, idA);
  EXPECT_NE(idC, idB);
  const auto okLines = Lines("disconnect ok:{Addr:****2222}");
  ASSERT_EQ(okLines.size(), 1u);
  EXPECT_EQ(TraceIdOf(okLines[0]), idC);
  const auto handled = Lines("handle disconnect,addr=[");
  ASSERT_FALSE(handled.empty());
  EXPECT_NE(handled.back().find("],phoneType=[ANDROID]"), std::string::npos) << handled.back();

  const std::string log = ReadLog();
  EXPECT_EQ(log.find(first), std::string::npos);
  EXPECT_EQ(log.find(second), std::string::npos);
}

// An error text that quotes the token is logged masked; the answer keeps it.
TEST_F(ServerTest, TokenInErrorTextIsMaskedInTheLogOnly) {
  const std::string token = "unknown-token-abcdef9999";
  const Answer a = Post("/disconnect", R"({"addr":")" + token + R"("})");
  EXPECT_EQ(a.body, R"({"ret":400,"msg":"no such remote device ')" + token + R"('"})");
  const auto lines = Lines("disconnect failed:no such remote device '****9999'");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find(" ERROR "), lines[0].find(']') + 1) << lines[0];
  EXPECT_EQ(ReadLog().find(token), std::string::npos);
}

}  // namespace
}  // namespace zel::server::testing
