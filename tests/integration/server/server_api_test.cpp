// The local JSON API end to end in one process: exact answers, framing and
// limits, the request guard, concurrency, the stop, the log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "base/error_text.h"
#include "base/mask.h"
#include "bean/bean.h"
#include "server/handler.h"
#include "server_fixture.h"
#include "support/uuid.h"

namespace zel::server::testing {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// "127.0.0.1:<port>"
bool IsLocalSerial(const std::string& s) {
  return s.rfind("127.0.0.1:", 0) == 0 && AllDigits(s.substr(10));
}

int PortOfSerial(const std::string& serial) {
  return std::stoi(serial.substr(serial.rfind(':') + 1));
}

using zel::testing::IsUuidV4;

// The local serial of a /connect answer, or "" when the answer is no link.
std::string LocalSerialOf(const Answer& a) {
  bean::ConnectResp rsp;
  if (a.status != 200 || !bean::FromJson(a.body, rsp).ok()) return {};
  return rsp.Device.LocalSerial;
}

std::string ConnectOk(const std::string& serial, const std::string& addr,
                      const std::string& phoneType) {
  return R"({"local_serial":")" + serial + R"(","remote_addr":")" + addr + R"(","phone_type":")" +
         phoneType + R"(","token":"","ret":200,"msg":"connect ok"})";
}

bool CanConnect(const std::string& serial) {
  const Socket fd = DialLoopback(PortOfSerial(serial));
  sock::Close(fd);
  return fd >= 0;
}

// The fixture's server with its options changed by Tune (a lambda), for the
// tests that need one setting of their own.
template <auto Tune>
class TunedServerTest : public ServerTest {
 protected:
  ServerOptions Options() const override {
    ServerOptions o = ServerTest::Options();
    Tune(o);
    return o;
  }
};

// ---------------------------------------------------------------------------
// Answers that do not depend on a linked device. kNone is a POST without a
// Content-Length: its body is empty and the answer comes at once (the server
// waits a minute for a request here, the client 20 s for its answer).

struct FixedCase {
  const char* name;
  std::string path;
  std::string body;
  Framing framing;
  int status;
  std::string answer;
};

class FixedAnswers : public TunedServerTest<[](ServerOptions& o) { o.requestDeadline = 60s; }>,
                     public ::testing::WithParamInterface<FixedCase> {};

TEST_P(FixedAnswers, ExactJson) {
  const FixedCase& c = GetParam();
  const Answer a =
      ParseAnswer(RawExchange(port_, HttpRequest("POST", c.path, c.body, {}, c.framing)));
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.body, c.answer);
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  EXPECT_TRUE(Devices().empty());
}

const std::string kStartFailed = R"({"ret":400,"msg":"start debug failed"})";
const std::string kDisconnectFailed = R"({"ret":400,"msg":"disconnect failed"})";
const std::string kAllUnlinked =
    R"({"local_addr":"","phone_type":0,"unlinked":[],"ret":200,"msg":"disconnect ok"})";
// A body that names no device is not read as "every device".
const std::string kNoAddr = R"({"ret":400,"msg":"disconnect failed:[missing key 'addr']"})";

INSTANTIATE_TEST_SUITE_P(
    Api, FixedAnswers,
    ::testing::Values(
        FixedCase{"Ping", "/ping", "", Framing::kLength, 200, R"({"ret":200,"msg":"pong"})"},
        FixedCase{"PingIgnoresBody", "/ping", "not json", Framing::kLength, 200,
                  R"({"ret":200,"msg":"pong"})"},
        FixedCase{"DevicesEmpty", "/devices", "", Framing::kLength, 200,
                  R"({"devices":[],"ret":200,"msg":"list ok"})"},
        FixedCase{"ConnectNotJson", "/connect", "token=abc", Framing::kLength, 400, kStartFailed},
        FixedCase{"ConnectNull", "/connect", "null", Framing::kLength, 400, kStartFailed},
        FixedCase{"ConnectArray", "/connect", "[]", Framing::kLength, 400, kStartFailed},
        FixedCase{"ConnectTokenNotText", "/connect", R"({"token":5,"addr":"x"})", Framing::kLength,
                  400, kStartFailed},
        FixedCase{"ConnectChunkedNotJson", "/connect", "token=abc", Framing::kChunked, 400,
                  kStartFailed},
        FixedCase{"DisconnectNotJson", "/disconnect", "{", Framing::kLength, 400,
                  kDisconnectFailed},
        FixedCase{"DisconnectNull", "/disconnect", "null", Framing::kLength, 400,
                  kDisconnectFailed},
        FixedCase{"DisconnectAllOnEmptyTable", "/disconnect", R"({"addr":""})", Framing::kLength,
                  200, kAllUnlinked},
        FixedCase{"DisconnectAllChunked", "/disconnect", R"({"addr":""})", Framing::kChunked, 200,
                  kAllUnlinked},
        FixedCase{"DisconnectMissingKey", "/disconnect", "{}", Framing::kLength, 400, kNoAddr},
        FixedCase{"DisconnectMisspeltKey", "/disconnect", R"({"token":"tok-0001"})",
                  Framing::kLength, 400, kNoAddr},
        FixedCase{"DisconnectNullAddr", "/disconnect", R"({"addr":null})", Framing::kLength, 400,
                  kNoAddr},
        FixedCase{"DisconnectUnknownToken", "/disconnect", R"({"addr":"no-such-token-4711"})",
                  Framing::kLength, 400,
                  R"({"ret":400,"msg":"no such remote device 'no-such-token-4711'"})"},
        // Without Content-Length, every route answers its empty-body answer.
        FixedCase{"PingWithoutLength", "/ping", "", Framing::kNone, 200,
                  R"({"ret":200,"msg":"pong"})"},
        FixedCase{"DevicesWithoutLength", "/devices", "", Framing::kNone, 200,
                  R"({"devices":[],"ret":200,"msg":"list ok"})"},
        FixedCase{"ConnectWithoutLength", "/connect", "", Framing::kNone, 400, kStartFailed},
        FixedCase{"DisconnectWithoutLength", "/disconnect", "", Framing::kNone, 400,
                  kDisconnectFailed},
        FixedCase{"UnknownPathWithoutLength", "/nowhere", "", Framing::kNone, 404,
                  R"({"ret":404,"msg":"not found"})"}),
    [](const ::testing::TestParamInfo<FixedCase>& info) { return std::string(info.param.name); });

// Other methods and paths reach no handler: 404 with a CommonRsp.
TEST_F(ServerTest, UnroutedRequestsGet404) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/ping"},    {"GET", "/kill"},  {"PUT", "/ping"},
      {"DELETE", "/kill"}, {"POST", "/"},     {"POST", "/pings"},
      {"POST", "/ping/"},  {"POST", "/Ping"}, {"POST", "/v1/ping"},
  };
  for (const auto& [method, path] : cases) {
    const Answer a = ParseAnswer(RawExchange(port_, HttpRequest(method, path, "")));
    EXPECT_EQ(a.status, 404) << method << " " << path;
    EXPECT_EQ(a.body, R"({"ret":404,"msg":"not found"})") << method << " " << path;
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  }
  // GET /kill did not stop the server.
  EXPECT_EQ(PostNoBody("/ping").status, 200);
  EXPECT_TRUE(Lines("start to clean usbmuxd listener").empty());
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

  auto list = Devices();
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.Token < b.Token; });
  std::vector<std::string> rows;
  for (const auto& d : list) {
    rows.push_back(d.LocalSerial + " " + d.RemoteAddr + " " + d.Token + " " + d.PhoneType);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      androidSerial + " " + farmAddr_ + " android-token-0001 Android",
                      harmonySerial + " " + farmAddr_ + " harmony-token-0002 HarmonyOSNext",
                      numberedSerial + " " + farmAddr_ + " numbered-token-0003 Android",
                  }));

  EXPECT_EQ(Post("/disconnect", R"({"addr":"harmony-token-0002"})").body,
            R"({"local_addr":")" + harmonySerial +
                R"(","phone_type":9,"unlinked":[{"local_addr":")" + harmonySerial +
                R"(","phone_type":9}],"ret":200,"msg":"disconnect ok"})");
  EXPECT_EQ(Post("/disconnect", R"({"addr":"android-token-0001"})").body,
            R"({"local_addr":")" + androidSerial +
                R"(","phone_type":0,"unlinked":[{"local_addr":")" + androidSerial +
                R"(","phone_type":0}],"ret":200,"msg":"disconnect ok"})");
  // The unlinked port is closed at once.
  EXPECT_FALSE(CanConnect(androidSerial));
  EXPECT_EQ(Post("/disconnect", R"({"addr":"android-token-0001"})").body,
            R"({"ret":400,"msg":"no such remote device 'android-token-0001'"})");

  // Unlink all takes the rest and names it, so that the client undoes
  // only what was linked.
  EXPECT_EQ(Post("/disconnect", R"({"addr":""})").body,
            R"({"local_addr":"","phone_type":0,"unlinked":[{"local_addr":")" + numberedSerial +
                R"(","phone_type":42}],"ret":200,"msg":"disconnect ok"})");
  EXPECT_EQ(Post("/disconnect", R"({"addr":""})").body, kAllUnlinked);
  EXPECT_EQ(PostNoBody("/devices").body, R"({"devices":[],"ret":200,"msg":"list ok"})");
}

// A linked token asked for at its own address answers from the table (the
// stored serial, no token); asked for at another address it is refused,
// naming the linked address (the token masked), and the link stays.
TEST_F(ServerTest, RelinkOfLinkedToken) {
  const std::string token = "relink-token-000001";
  AddToken(token, 0);
  const std::string serial = LocalSerialOf(Post("/connect", Connect(token, farmAddr_)));
  ASSERT_FALSE(serial.empty());
  const Answer same = Post("/connect", Connect(token, farmAddr_));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, ConnectOk(serial, farmAddr_, "ANDROID"));

  const std::string elsewhere = "127.0.0.1:1";
  const Answer again = Post("/connect", Connect(token, elsewhere));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"ret":400,"msg":"start debug failed:[token )" + MaskToken(token) +
                            " is already linked to " + farmAddr_ + "; to link it to " + elsewhere +
                            R"(, unlink it first with `zel disconnect <token>`]"})");
  const auto rows = Devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].RemoteAddr, farmAddr_);
  EXPECT_EQ(rows[0].LocalSerial, serial);
}

TEST_F(ServerTest, FailedLinksAnswer400WithTheReason) {
  AddToken("ended-token-00000001", 0);
  ASSERT_TRUE(farm_->EndTest("ended-token-00000001"));

  const Answer emptyAddr = Post("/connect", Connect("some-token-000000001", ""));
  EXPECT_EQ(emptyAddr.status, 400);
  EXPECT_EQ(emptyAddr.body.rfind(R"({"ret":400,"msg":"start debug failed:[)", 0), 0u)
      << emptyAddr.body;
  EXPECT_EQ(emptyAddr.body,
            R"({"ret":400,"msg":"start debug failed:[dial tcp : missing port in address]"})");

  const Answer refused = Post("/connect", Connect("ended-token-00000001", farmAddr_));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(
      refused.body,
      R"({"ret":400,"msg":"start debug failed:[auth failed, test may have already finished]"})");

  EXPECT_TRUE(Devices().empty());
  // The failure lines are there, with the token masked.
  EXPECT_FALSE(Lines("start debug failed:").empty());
  EXPECT_EQ(ReadLog().find("ended-token-00000001"), std::string::npos);
}

// Servers are plain objects: two in one process share nothing.
TEST_F(ServerTest, TwoServersInOneProcessAreIndependent) {
  auto other = ZELServer::NewZELServer(0, Options());
  ASSERT_TRUE(other->Listen().ok());
  ASSERT_NE(other->Port, port_);
  BackgroundRun run(*other);

  AddToken("two-servers-token-01", 0);
  EXPECT_EQ(Post("/connect", Connect("two-servers-token-01", farmAddr_)).status, 200);
  EXPECT_EQ(Devices().size(), 1u);
  EXPECT_EQ(ParseAnswer(RawExchange(other->Port, HttpRequest("POST", "/devices", ""))).body,
            R"({"devices":[],"ret":200,"msg":"list ok"})");

  // Killing the other one leaves this one serving.
  EXPECT_EQ(ParseAnswer(RawExchange(other->Port, HttpRequest("POST", "/kill", ""))).status, 200);
  const auto result = run.Wait(15s);
  ASSERT_TRUE(result.has_value()) << "Run did not return after /kill";
  EXPECT_TRUE(result->ok()) << result->text();
  EXPECT_EQ(PostNoBody("/ping").status, 200);
  EXPECT_EQ(Devices().size(), 1u);
}

// ---------------------------------------------------------------------------
// The request guard and the limits.

TEST_F(ServerTest, ForeignHostOriginOrTwoHostsAreRefusedBeforeAnyHandler) {
  AddToken("guard-token-00000001", 0);
  const std::string port = std::to_string(port_);
  struct Case {
    const char* name;
    Headers headers;
  };
  const Case refused[] = {
      {"foreign host", {{"Host", "evil.example"}}},
      {"foreign host with our port", {{"Host", "evil.example:" + port}}},
      {"loopback lookalike", {{"Host", "127.0.0.1.evil.example"}}},
      {"other loopback address", {{"Host", "127.0.0.2:" + port}}},
      {"port not a number", {{"Host", "localhost:x"}}},
      {"origin of a web page", {{"Origin", "http://evil.example"}}},
      {"origin naming ourselves", {{"Origin", "http://127.0.0.1:" + port}}},
      {"two loopback hosts", {{"Host", "127.0.0.1"}, {"Host", "127.0.0.1"}}},
      {"loopback then foreign host", {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}},
  };
  for (const auto& c : refused) {
    // Every route. Had they got through, /connect would link the device and
    // /kill would stop the server.
    for (const char* path : {"/devices", "/ping", "/connect", "/disconnect", "/kill"}) {
      const Answer a = Post(path, Connect("guard-token-00000001", farmAddr_), c.headers);
      EXPECT_EQ(a.status, 403) << c.name << " " << path;
      EXPECT_EQ(a.body, R"({"ret":403,"msg":"forbidden"})") << c.name << " " << path;
      EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    }
  }
  EXPECT_TRUE(Devices().empty());
  EXPECT_TRUE(Lines("start debug,remoteAddr").empty());
  EXPECT_TRUE(Lines("start to clean usbmuxd listener").empty());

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

// An announced body above the cap is refused on its header, before any of
// it is sent; a chunked one once it passes the cap; a header above its cap
// likewise. The largest allowed body is read and handled.
TEST_F(ServerTest, OversizedRequestsAreRefused) {
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string body;
  };
  const std::string bodyTooLarge = R"({"ret":413,"msg":"request body too large"})";
  const Case cases[] = {
      {"announced, body never sent",
       "POST /connect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: " +
           std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
       "HTTP/1.1 413 ", bodyTooLarge},
      {"chunked",
       HttpRequest("POST", "/connect", std::string(kMaxBodyBytes + 1, ' '), {}, Framing::kChunked),
       "HTTP/1.1 413 ", bodyTooLarge},
      {"header", HttpRequest("POST", "/ping", "", {{"X-Pad", std::string(9000, 'x')}}),
       "HTTP/1.1 431 ", R"({"ret":431,"msg":"request header too large"})"},
      // A length no number holds is no length at all.
      {"length beyond any number",
       "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "HTTP/1.1 400 ", R"({"ret":400,"msg":"bad request"})"},
  };
  for (const auto& c : cases) {
    const std::string reply = RawExchange(port_, c.request);
    const Answer a = ParseAnswer(reply);
    EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << c.name << ": " << reply;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8") << c.name;
  }

  const Answer big = Post("/connect", std::string(kMaxBodyBytes, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, kStartFailed);
}

// Beyond the cap of open API connections, new ones are closed at once.
using ConnectionCapTest = TunedServerTest<[](ServerOptions& o) {
  o.maxConnections = 4;
  o.requestDeadline = 60s;  // the idle ones stay for the whole test
}>;

TEST_F(ConnectionCapTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::vector<Socket> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(DialLoopback(port_));
    ASSERT_GE(idle.back(), 0);
  }
  // The server takes connections in their order: these four hold the cap.
  const Socket beyond = DialLoopback(port_);
  ASSERT_GE(beyond, 0);
  bool timedOut = false;
  EXPECT_EQ(ReadToEnd(beyond, 10s, &timedOut), "");
  EXPECT_FALSE(timedOut) << "the connection beyond the cap was left open";
  sock::Close(beyond);
  EXPECT_EQ(Lines("4 api connections open, closing new ones").size(), 1u);

  // One idle connection leaves: its place is free again.
  sock::Close(idle.back());
  idle.pop_back();
  EXPECT_TRUE(WaitFor([&] { return PostNoBody("/ping").status == 200; }));
  for (Socket fd : idle) sock::Close(fd);
}

// ---------------------------------------------------------------------------
// Concurrency: nothing a request waits for holds a thread.

// Handshake waits long enough that the links surely still hang when the
// ping is made, however slow the machine.
using LongHandshakeTest = TunedServerTest<[](ServerOptions& o) { o.router.authTimeout = 60s; }>;

TEST_F(LongHandshakeTest, PingAndDevicesAnswerWhileLinksHang) {
  AddToken("silent-token-0000001", 0, farmsim::Behaviour::kSilent);
  // More than the threads that run the server, many times over.
  constexpr int kHanging = 32;
  std::vector<std::future<Answer>> links;
  for (int i = 0; i < kHanging; ++i) {
    links.push_back(std::async(std::launch::async, [this] {
      return Post("/connect", Connect("silent-token-0000001", farmAddr_));
    }));
  }
  const OnExit stop([this] { StopServer(); });
  ASSERT_TRUE(WaitFor([&] { return farm_->Stats("silent-token-0000001").handshakes == kHanging; }))
      << "not every link reached the handshake";

  const Answer ping = PostNoBody("/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"ret":200,"msg":"pong"})");
  EXPECT_TRUE(Devices().empty());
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

// Senders that trickle their header a byte at a time hold only their own
// connection: /ping answers meanwhile, and each of them is closed, without
// an answer, when its request deadline passes.
using SlowSenderTest = TunedServerTest<[](ServerOptions& o) { o.requestDeadline = 2s; }>;

TEST_F(SlowSenderTest, ByteAtATimeSendersAreClosedWhilePingAnswers) {
  constexpr int kSlow = 100;
  // Long enough that trickling it takes far longer than the deadline.
  const std::string request = HttpRequest("POST", "/ping", "", {{"X-Pad", std::string(600, 'p')}});
  std::vector<Socket> fds;
  for (int i = 0; i < kSlow; ++i) {
    fds.push_back(DialLoopback(port_));
    ASSERT_GE(fds.back(), 0);
  }
  std::atomic<bool> done{false};
  std::vector<std::string> received(kSlow);
  std::vector<bool> closed(kSlow, false);
  std::thread trickler([&] {
    std::size_t at = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < until && at < request.size()) {
      int open = 0;
      for (int i = 0; i < kSlow; ++i) {
        if (closed[i]) continue;
        if (sock::WaitReadable(fds[i], 0)) {
          char buf[512];
          const long n = sock::Recv(fds[i], buf, sizeof buf);
          if (n > 0) received[i].append(buf, static_cast<std::size_t>(n));
          if (n <= 0) closed[i] = true;
        }
        if (!closed[i] && sock::Send(fds[i], &request[at], 1) != 1) closed[i] = true;
        open += !closed[i];
      }
      if (open == 0) break;
      ++at;
      std::this_thread::sleep_for(10ms);
    }
    done = true;
  });

  // While they trickle: the server answers at once.
  for (int i = 0; i < 3; ++i) {
    const Answer ping = PostNoBody("/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, R"({"ret":200,"msg":"pong"})");
  }
  trickler.join();
  int closedCount = 0;
  for (int i = 0; i < kSlow; ++i) {
    closedCount += closed[i];
    EXPECT_EQ(received[i], "") << "a slow sender got an answer";
    sock::Close(fds[i]);
  }
  EXPECT_EQ(closedCount, kSlow) << "slow senders left open past their deadline";
}

// Many links at once, each answered; the server's two threads are never
// held by them.
using ManyLinksTest = TunedServerTest<[](ServerOptions& o) {
  o.router.checkInterval = 60s;  // one check per device during the test
  // A bound only: 300 handshakes at once on a slow (sanitized) build.
  o.router.authTimeout = 60s;
  // Every request is open at once; the cap is tested on its own.
  o.maxConnections = 1024;
}>;

TEST_F(ManyLinksTest, ThreeHundredConcurrentConnectsAreAllAnswered) {
  constexpr int kLinks = 300;
  std::vector<std::string> tokens;
  for (int i = 0; i < kLinks; ++i) {
    tokens.push_back("many-links-token-" + std::to_string(1000 + i));
    AddToken(tokens.back(), 0);
  }
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<Answer>> links;
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(std::async(std::launch::async, [&, i] {
      start.wait();
      return Post("/connect", Connect(tokens[static_cast<std::size_t>(i)], farmAddr_));
    }));
  }
  const OnExit stop([this] { StopServer(); });
  go.set_value();
  std::set<std::string> serials;
  for (auto& l : links) {
    ASSERT_EQ(l.wait_for(60s), std::future_status::ready);
    const Answer a = l.get();
    ASSERT_EQ(a.status, 200) << a.body;
    serials.insert(LocalSerialOf(a));
  }
  EXPECT_EQ(serials.size(), static_cast<std::size_t>(kLinks)) << "a port of its own each";
  EXPECT_EQ(Devices().size(), static_cast<std::size_t>(kLinks));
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
  const auto cleanLines = Lines("start to clean usbmuxd listener");
  ASSERT_EQ(cleanLines.size(), 1u);
  EXPECT_EQ(cleanLines[0].find("trace_id"), std::string::npos) << "a plain line";
  // No iOS device was ever linked: nothing to close.
  EXPECT_TRUE(Lines("close usbmuxd listener err:").empty());
  // The port is closed.
  EXPECT_LT(DialLoopback(port_), 0);
}

// Links whose dial never completes hold neither the kill answer nor the
// end of Run; they are dropped with the server.
TEST_F(ServerTest, KillWhileDialsHang) {
  FullBacklog hole;
  ASSERT_TRUE(hole.ok());
  constexpr int kHanging = 8;
  std::vector<std::future<std::string>> hanging;
  for (int i = 0; i < kHanging; ++i) {
    hanging.push_back(std::async(std::launch::async, [&, i] {
      return RawExchange(
          port_,
          HttpRequest("POST", "/connect",
                      Connect("hole-token-" + std::to_string(100000 + i), hole.addr())),
          60s);
    }));
  }
  const OnExit stop([this] { StopServer(); });
  ASSERT_TRUE(WaitFor([&] {
    return Lines("start debug,remoteAddr=[" + hole.addr()).size() ==
           static_cast<std::size_t>(kHanging);
  }));
  const Answer a = PostNoBody("/kill");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ret":200,"msg":"kill server ok"})");
  const auto result = WaitRun(30s);
  ASSERT_TRUE(result.has_value()) << "a pending dial held the stop";
  EXPECT_TRUE(result->ok());
  for (auto& h : hanging) {
    EXPECT_NE(h.wait_for(0s), std::future_status::ready) << "a dial ended before the kill";
  }
  // The server releases what it abandoned: the links' clients see their
  // connections end without an answer.
  StopServer();
  for (auto& h : hanging) {
    ASSERT_EQ(h.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(h.get(), "");
  }
}

// Stopping before Run has begun is not lost: Run cleans up and returns.
TEST(ServerStop, StopBeforeRunIsKept) {
  tracelog::initLog();
  auto server = ZELServer::NewZELServer(0);
  ASSERT_TRUE(server->Listen().ok());
  server->Stop();
  BackgroundRun run(*server);
  const auto result = run.Wait(15s);
  ASSERT_TRUE(result.has_value()) << "the stop before Run was lost";
  EXPECT_TRUE(result->ok()) << result->text();
}

// The system's own text for an error, as the server reports it.
std::string SystemText(boost::asio::error::basic_errors e) {
  return ErrorCodeText(boost::asio::error::make_error_code(e));
}

// A port held by another socket, even one that allows port sharing, fails
// Listen; Run then returns the same error after its clean-up.
TEST(ServerListen, PortInUseFailsListenAndRun) {
  tracelog::initLog();
  int port = 0;
  const Socket holder = sock::ListenShared(0, &port);
  ASSERT_NE(holder, sock::kNone);
  const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  // Windows refuses an exclusive bind over a sharing socket as access denied.
  const auto inUse = [&](const std::string& text) {
    return text == prefix + SystemText(boost::asio::error::address_in_use) ||
           (kWindows && text == prefix + SystemText(boost::asio::error::access_denied));
  };

  const auto cleanLinesBefore = LogLinesWith("start to clean usbmuxd listener").size();
  auto server = ZELServer::NewZELServer(port);
  const std::string listenError = server->Listen().text();
  EXPECT_TRUE(inUse(listenError)) << listenError;
  EXPECT_EQ(LogLinesWith("start to clean usbmuxd listener").size(), cleanLinesBefore)
      << "Listen alone does not clean up";
  BackgroundRun run(*server);
  const auto err = run.Wait(10s);
  sock::Close(holder);
  ASSERT_TRUE(err.has_value()) << "Run served on a port it could not take";
  EXPECT_EQ(err->text(), listenError);
  EXPECT_EQ(LogLinesWith("start to clean usbmuxd listener").size(), cleanLinesBefore + 1);
}

// A server whose Listen failed has told its caller that it does not serve:
// Run does not listen again, even once the port is free, and only cleans up.
TEST(ServerListen, RunAfterAFailedListenDoesNotListenAgain) {
  tracelog::initLog();
  int port = 0;
  Socket holder = sock::ListenShared(0, &port);
  ASSERT_NE(holder, sock::kNone);
  auto server = ZELServer::NewZELServer(port);
  const Error listenError = server->Listen();
  sock::Close(holder);
  ASSERT_FALSE(listenError.ok());

  const auto cleanLinesBefore = LogLinesWith("start to clean usbmuxd listener").size();
  BackgroundRun run(*server);
  const auto err = run.Wait(10s);
  ASSERT_TRUE(err.has_value()) << "Run listened on the port it had failed to take";
  EXPECT_EQ(err->text(), listenError.text());
  EXPECT_EQ(LogLinesWith("start to clean usbmuxd listener").size(), cleanLinesBefore + 1);
}

// The other way round: while the server listens, a socket that asks for
// port sharing cannot take its port (on Windows SO_REUSEADDR would, unless
// the server holds it with SO_EXCLUSIVEADDRUSE), nor can a device port's.
TEST_F(ServerTest, ASharingSocketCannotTakeAListeningPort) {
  AddToken("exclusive-token-0001", 0);
  const std::string serial =
      LocalSerialOf(Post("/connect", Connect("exclusive-token-0001", farmAddr_)));
  ASSERT_FALSE(serial.empty());
  for (const int port : {port_, PortOfSerial(serial)}) {
    SCOPED_TRACE(port);
    const Socket taker = sock::ListenShared(port, nullptr);
    EXPECT_EQ(taker, sock::kNone) << "a second listener took the port";
    sock::Close(taker);
  }
  EXPECT_EQ(PostNoBody("/ping").status, 200);
  EXPECT_TRUE(CanConnect(serial));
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
using SlowWatchTest = TunedServerTest<[](ServerOptions& o) { o.router.checkInterval = 500ms; }>;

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
    Client c = Client::Dial(PortOfSerial(serial));
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(c.Send("ping"));
    ASSERT_EQ(c.Read(4, 10s), "ping");
  }
  ASSERT_TRUE(WaitFor([&] { return Lines("copy conn from").size() >= 2; }));
  for (const auto& l : Lines("copy conn from")) {
    EXPECT_EQ(l.find("trace_id"), std::string::npos) << l;
  }

  // The first device's test ends: its connection task's handshake, its watch
  // and its accept loop log under the first request's id.
  ASSERT_TRUE(farm_->EndTest(first));
  {
    // The far end closes it after the refused handshake.
    (void)RawExchange(PortOfSerial(serial), "GET / HTTP/1.1\r\n\r\n", 5s);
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
