// The exchange with the local server, the port choice, the liveness check,
// the start procedure's choices, kill-server and the version text, against a
// scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "client/handler/base.h"
#include "client/handler/kill_server.h"
#include "client/handler/start_server.h"
#include "client/version.h"
#include "support/loopback.h"
#include "support/socket.h"
#include "test_support.h"
#include "tracelog/log.h"

namespace zel::client {
namespace {

using std::chrono::milliseconds;
using zel::testing::FakeHttpServer;
using zel::testing::LogTail;
using zel::testing::ScopedEnv;
namespace sock = zel::testing::sock;

// Drives the client's request, port, start, kill and version code against loopback servers and
// compares error texts, captured requests and new trace-log lines with exact expectations. The
// fixture's tests share one config_, so a test that needs its own port option or waits sets them
// before the call under test. Elsewhere the fake server's port reaches the client through a
// ScopedEnv, which is therefore declared after the server. Parameterised suites keep their
// expectations in case tables. StartProcedureTest swaps serving for a callback that records the
// port, so a start can be observed without running a real server.
class ServerControlTest : public ::testing::Test {
 protected:
  // LogTail reads the trace log and needs initLog to have run first. Derived fixtures inherit this
  // function, so it runs once for each suite, several times when the whole binary runs in one
  // process.
  static void SetUpTestSuite() { tracelog::initLog(); }

  // What the command line would have filled; each test starts from none.
  std::shared_ptr<ClientConfig> config_ = std::make_shared<ClientConfig>();
  // Builds a new handler on each call, so two requests in one test have only config_ in common.
  BaseHandler client() const { return BaseHandler(config_); }
};

struct PortCase {
  const char* name;
  // Goes into config_->port; 0 means that the option was not given and the environment decides.
  int gport;
  const char* env;  // nullptr: unset
  int want;         // when no error is expected
  // Empty when the port should resolve; otherwise the complete error text, and `want` is not
  // looked at.
  std::string error;
};

class PortTest : public ServerControlTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTest, Resolves) {
  const PortCase& c = GetParam();
  // A null c.env unsets the variable, so the rows without one hold even where the shell that runs
  // the tests exports it. The destructor puts the old value back.
  ScopedEnv env(kServerPortEnv, c.env);
  config_->port = c.gport;
  Result<int> port = client().GetZELServerPort();
  if (c.error.empty()) {
    // ASSERT rather than EXPECT: the next line dereferences the result, which needs a value.
    ASSERT_TRUE(port.ok()) << port.error().text();
    EXPECT_EQ(*port, c.want);
  } else {
    ASSERT_FALSE(port.ok()) << *port;
    EXPECT_EQ(port.error().text(), c.error);
  }
}

// The value is quoted exactly as given, so a leading or trailing blank shows up in the message.
std::string badEnv(const std::string& value) {
  return "invalid value \"" + value + "\" for ZEL_SERVER_PORT: not a port number (1..65535)";
}

// The option beats the environment so fully that a bad "abc" goes unreported beside 6002, while a
// bad option of 70000 is an error and does not fall back to the valid 6001. The bounds are tested
// from both sides: 1 and 65535 pass, 0 and 65536 fail. 99999999999 does not fit a 32-bit int and
// must give the same error instead of wrapping to some other port.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortTest,
    ::testing::Values(
        PortCase{"Default", 0, nullptr, 5038, ""}, PortCase{"Env", 0, "6001", 6001, ""},
        PortCase{"OptionWins", 6002, "6001", 6002, ""},
        PortCase{"OptionWinsOverABadEnv", 6002, "abc", 6002, ""},
        PortCase{"OptionWithoutEnv", 6002, nullptr, 6002, ""},
        PortCase{"EnvEmptyIsUnset", 0, "", 5038, ""}, PortCase{"EnvPlusSign", 0, "+6001", 6001, ""},
        PortCase{"EnvLowest", 0, "1", 1, ""}, PortCase{"EnvHighest", 0, "65535", 65535, ""},
        PortCase{"EnvNotNumber", 0, "abc", 0, badEnv("abc")},
        PortCase{"EnvLeadingBlank", 0, " 6001", 0, badEnv(" 6001")},
        PortCase{"EnvTrailingBlank", 0, "6001 ", 0, badEnv("6001 ")},
        PortCase{"EnvZero", 0, "0", 0, badEnv("0")},
        PortCase{"EnvNegative", 0, "-1", 0, badEnv("-1")},
        PortCase{"EnvAboveRange", 0, "65536", 0, badEnv("65536")},
        PortCase{"EnvBeyondInt", 0, "99999999999", 0, badEnv("99999999999")},
        PortCase{"EnvHex", 0, "0x10", 0, badEnv("0x10")},
        PortCase{"OptionOutOfRange", 70000, "6001", 0,
                 "invalid port 70000: not a port number (1..65535)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerControlTest, RequestWithBodyAndDecodedAnswer) {
  FakeHttpServer server;
  server.answer(
      "/connect", 200,
      R"({"local_serial":"127.0.0.1:5","remote_addr":"r:1","phone_type":"IOS","token":"",)"
      R"("ret":200,"msg":"connect ok"})");
  // The temporary string lives until the constructor returns, which is enough because ScopedEnv
  // keeps no pointer to the value.
  ScopedEnv env(kServerPortEnv, std::to_string(server.port()).c_str());
  bean::ConnectReq req{"tok", "r:1"};
  bean::ConnectResp resp;
  EXPECT_TRUE(client().DoRequest("connect", &req, resp).ok());
  // The answer's JSON is flat, yet its device fields must land in the nested Device member.
  EXPECT_EQ(resp.Device.LocalSerial, "127.0.0.1:5");
  EXPECT_EQ(resp.Device.PhoneType, "IOS");
  auto seen = server.seen();
  // Stops the test here if no request came, since the lines below index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // An exact text comparison: it fixes the key order and the absence of blanks, not just the
  // values.
  EXPECT_EQ(seen[0].body, R"({"token":"tok","addr":"r:1"})");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(seen[0].hasOrigin);
}

TEST_F(ServerControlTest, RequestWithoutBody) {
  FakeHttpServer server;
  server.answer("/devices", 200, R"({"devices":[],"ret":200,"msg":"list ok"})");
  config_->port = server.port();  // the option alone decides
  // "1" is a valid port, so a client that preferred the environment would go there without
  // complaint, and the fake server would then have seen no request.
  ScopedEnv env(kServerPortEnv, "1");
  bean::ListDevicesResp resp;
  EXPECT_TRUE(client().DoRequest("devices", nullptr, resp).ok());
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
  // When true, a line end is added to the text searched for, so nothing may follow logLine. The
  // 404 row uses this to prove that the part after "resp err:" is empty.
  bool wholeLine;       // else the start of the line (a decoder's reason follows)
};

class RequestFailureTest : public ServerControlTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RequestFailureTest, ErrorTextAndLog) {
  const FailureCase& c = GetParam();
  FakeHttpServer server;
  server.answer("/kill", c.status, c.body);
  ScopedEnv env(kServerPortEnv, std::to_string(server.port()).c_str());
  LogTail log;
  bean::CommonRsp rsp;
  Error err = client().DoRequest("kill", nullptr, rsp);
  // Only the text is compared. Two rows expect an empty one: a non-200 answer whose body gives no
  // usable msg.
  EXPECT_EQ(err.text(), c.error);
  EXPECT_NE(log.text().find("ERROR " + c.logLine + (c.wholeLine ? "\n" : "")), std::string::npos)
      << log.text();
}

// The HTTP status outranks the body: a 500 whose JSON says ret 200 is still a failure, and its msg
// becomes the error text. In the undecodable 400 body, msg "half" is well formed and comes before
// the bad ret, but must not leak into the error or the log, so a partly decoded answer counts for
// nothing.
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
  // The inner block destroys the server before the request, which leaves the number of a port that
  // was in use a moment ago and no longer has a listener.
  int port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  ScopedEnv env(kServerPortEnv, std::to_string(port).c_str());
  LogTail log;
  bean::CommonRsp rsp;
  Error err = client().DoRequest("ping", nullptr, rsp);
  // Checks the error's identity as well as its text, since other failures to get an answer must
  // not match errStartConnection.
  EXPECT_TRUE(err.is(errStartConnection));
  EXPECT_EQ(err.text(), "cannot connect to zel server, ensure you have started");
  EXPECT_NE(log.text().find(fmt::format(
                "ERROR request to zel server [http://127.0.0.1:{}/ping] failed:", port)),
            std::string::npos)
      << log.text();
  // The liveness check turns the same failure into a plain false and logs it at INFO. The one
  // LogTail covers both calls because it started before the first.
  EXPECT_FALSE(StartServerHandler(config_).checkZELServerAlive());
  EXPECT_NE(
      log.text().find(
          " INFO check zel server alive:cannot connect to zel server, ensure you have started\n"),
      std::string::npos)
      << log.text();
}

// connect 300 ms, /connect's answer 500 ms, every other answer 200 ms.
const RequestWaits kShortWaits{milliseconds(300), milliseconds(500), milliseconds(200)};

// An answer that comes within its wait is waited for, however slow (no
// shorter default of the HTTP library cuts in).
TEST_F(ServerControlTest, SlowAnswerWithinTheWait) {
  // /kill falls under the third wait, so the answer after 1000 ms is well inside its 2500 ms.
  config_->waits = RequestWaits{milliseconds(2000), milliseconds(3000), milliseconds(2500)};
  FakeHttpServer server;
  server.answer("/kill", 200, R"({"ret":200,"msg":"kill server ok"})", milliseconds(1000));
  ScopedEnv env(kServerPortEnv, std::to_string(server.port()).c_str());
  bean::CommonRsp rsp;
  Error err = client().DoRequest("kill", nullptr, rsp);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(rsp.Msg, "kill server ok");
}

using zel::testing::FullBacklog;

struct NoAnswerCase {
  const char* name;
  std::string path;
  bool fullBacklog;    // else a server that reads the request and never answers
  // Kept as text because it is matched literally: a wait of 200 ms must appear as "0.2".
  std::string within;  // the wait named in the error, in seconds
};

class NoAnswerTest : public ServerControlTest,
                     public ::testing::WithParamInterface<NoAnswerCase> {};

// Every wait of the exchange is bounded; the error names the port and the
// wait that ran out, and is not mistaken for "nobody listens".
TEST_P(NoAnswerTest, GivesUpNamingPortAndWait) {
  const NoAnswerCase& c = GetParam();
  config_->waits = kShortWaits;
  // Both the hung server and the full backlog exist in every row; the port chosen below decides
  // which one the client meets.
  FakeHttpServer hung;
  hung.hang("*");
  FullBacklog full;
  int port = c.fullBacklog ? full.port() : hung.port();
  ScopedEnv env(kServerPortEnv, std::to_string(port).c_str());
  LogTail log;
  bean::ConnectReq req{"tok", "r:1"};
  bean::CommonRsp rsp;
  // Starts false, so a true afterwards can only have been set by DoRequest.
  bool noAnswer = false;
  Error err = c.path == "connect" ? client().DoRequest("connect", &req, rsp, &noAnswer)
                                  : client().DoRequest(c.path, nullptr, rsp, &noAnswer);
  EXPECT_EQ(err.text(),
            fmt::format("zel server at tcp:{} did not answer within {} s", port, c.within));
  EXPECT_TRUE(noAnswer);
  // A hung server must stay distinct from an absent one, because the start procedure serves when
  // nobody listens.
  EXPECT_FALSE(err.is(errStartConnection));
  EXPECT_NE(log.text().find(fmt::format(
                "ERROR request to zel server [http://127.0.0.1:{}/{}] failed:", port, c.path)),
            std::string::npos)
      << log.text();
  // With a full backlog the connection is never set up, so there is no request to inspect.
  if (!c.fullBacklog) {
    auto seen = hung.seen();
    ASSERT_EQ(seen.size(), 1u) << "the request went out in full";
    EXPECT_EQ(seen[0].path, "/" + c.path);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NoAnswerTest,
                         ::testing::Values(NoAnswerCase{"Ping", "ping", false, "0.2"},
                                           NoAnswerCase{"Kill", "kill", false, "0.2"},
                                           NoAnswerCase{"ConnectHasItsOwnWait", "connect", false,
                                                        "0.5"},
                                           NoAnswerCase{"ConnectionNotSetUp", "ping", true, "0.3"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the start procedure does with what it finds on the port. `serve`
// stands in for the server role and records that it was reached.
class StartProcedureTest : public ServerControlTest {
 protected:
  // Runs the handler directly with an empty command. The callback reports success, so an ok result
  // alone does not tell whether serving was reached; look at `served` for that.
  Error start() {
    cli::App app;
    cli::Command cmd;
    cli::Invocation ctx(app, &cmd, {});
    auto h = NewStartServerHandler(config_, [this](int port) {
      served.push_back(port);
      return Error();
    });
    return h->handle(ctx);
  }
  // Ports handed to the callback, in call order; empty means that the procedure stopped before
  // serving.
  std::vector<int> served;
};

TEST_F(StartProcedureTest, LiveServerStartsNothing) {
  FakeHttpServer server;
  server.answer("/ping", 200, R"({"ret":200,"msg":"pong"})");
  ScopedEnv env(kServerPortEnv, std::to_string(server.port()).c_str());
  EXPECT_TRUE(start().ok());
  EXPECT_TRUE(served.empty());
  EXPECT_EQ(server.seen().size(), 1u) << "one /ping";
}

TEST_F(StartProcedureTest, NoServerServesOnTheResolvedPort) {
  int port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  ScopedEnv env(kServerPortEnv, std::to_string(port).c_str());
  EXPECT_TRUE(start().ok());
  // Comparing the whole vector also proves that serving was reached exactly once.
  EXPECT_EQ(served, std::vector<int>{port});
}

TEST_F(StartProcedureTest, HungPortIsAnErrorNotAStart) {
  config_->waits = kShortWaits;
  FakeHttpServer hung;
  hung.hang("*");
  ScopedEnv env(kServerPortEnv, std::to_string(hung.port()).c_str());
  EXPECT_EQ(start().text(),
            fmt::format("zel server at tcp:{} did not answer within 0.2 s", hung.port()));
  EXPECT_TRUE(served.empty());
}

// Takes every connection and lets it go at once without an answer, as our
// server does beyond its connection cap: with the request unread (the
// kernel then resets), after reading it (an end of stream), or with a reset
// asked for.
class TurnsAway {
 public:
  enum class How { kCloseUnread, kCloseAfterReading, kReset };
  // ListenLoopback writes the port through the pointer while the members are still being
  // initialised, which works only because port_ is declared before listener_.
  explicit TurnsAway(How how) : listener_(sock::ListenLoopback(0, 16, &port_)) {
    if (listener_ == sock::kNone) return;
    thread_ = std::thread([this, how] {
      while (!stop_.load()) {
        // Waits in short steps so that stop_ is looked at again even when no client comes;
        // blocking in Accept would leave the destructor's join hanging.
        if (!sock::WaitReadable(listener_, 20)) continue;
        const sock::Socket c = sock::Accept(listener_);
        if (c == sock::kNone) continue;
        // Counted before the socket is closed, so a client that has noticed the drop finds its
        // connection already in the count.
        ++accepted_;
        // The order of the conditions matters. kReset skips the wait altogether. kCloseUnread
        // waits until the request has arrived but leaves it unread, so that the close finds
        // pending data. Only kCloseAfterReading goes on to read it.
        if (how != How::kReset && sock::WaitReadable(c, 2000) && how == How::kCloseAfterReading) {
          char buf[4096];
          (void)sock::Recv(c, buf, sizeof buf);  // the whole small request, or enough of it
        }
        if (how == How::kReset) (void)sock::ResetOnClose(c);
        sock::Close(c);
      }
    });
  }
  ~TurnsAway() {
    // The thread uses listener_ until it ends, so stopping and joining come before the close.
    // There is no thread to join when listening failed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sock::Close(listener_);
  }
  TurnsAway(const TurnsAway&) = delete;
  TurnsAway& operator=(const TurnsAway&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  // Must stay above listener_: members are initialised in declaration order, and this 0 would
  // otherwise overwrite the port that listening had stored.
  int port_ = 0;
  sock::Socket listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A server that takes the connection and drops it is there and busy: the
// client says so and starts nothing (a second server could not listen).
// Only a refused connection means that no server runs.
TEST_F(StartProcedureTest, ServerThatTurnsConnectionsAwayIsBusy) {
  // Each kind gets a new TurnsAway, so the connection count below starts from zero every time.
  for (TurnsAway::How how :
       {TurnsAway::How::kCloseUnread, TurnsAway::How::kCloseAfterReading, TurnsAway::How::kReset}) {
    SCOPED_TRACE(static_cast<int>(how));
    TurnsAway full(how);
    ScopedEnv env(kServerPortEnv, std::to_string(full.port()).c_str());
    const std::string busy =
        fmt::format("zel server at tcp:{} is busy (too many connections)", full.port());
    LogTail log;
    bean::CommonRsp rsp;
    bool noAnswer = false;
    Error err = client().DoRequest("devices", nullptr, rsp, &noAnswer);
    EXPECT_EQ(err.text(), busy);
    // The flag covers dropped connections too, not only waits that ran out.
    EXPECT_TRUE(noAnswer);
    EXPECT_NE(
        log.text().find(fmt::format(
            "ERROR request to zel server [http://127.0.0.1:{}/devices] failed:", full.port())),
        std::string::npos)
        << log.text();

    EXPECT_EQ(start().text(), busy);
    EXPECT_TRUE(served.empty());
    // DoRequest connects once and start() twice, 1 + 2 = 3. A live server, by contrast, is pinged
    // only once.
    EXPECT_EQ(full.accepted(), 3) << "one request, then a ping asked twice";
  }
}

TEST_F(StartProcedureTest, BadPortValueStartsNothing) {
  ScopedEnv env(kServerPortEnv, "70000");
  // The port error comes through the start procedure unchanged.
  EXPECT_EQ(start().text(), badEnv("70000"));
  EXPECT_TRUE(served.empty());
}

TEST_F(ServerControlTest, AliveOnlyOnExactPong) {
  // Alive needs status 200, ret 200 and msg "pong" in that exact case, all together. Key order and
  // unknown keys do not matter, as the second row shows; the last row has the right body and fails
  // on its status alone.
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
    FakeHttpServer server;
    server.answer("/ping", c.status, c.body);
    ScopedEnv env(kServerPortEnv, std::to_string(server.port()).c_str());
    EXPECT_EQ(StartServerHandler(config_).checkZELServerAlive(), c.alive)
        << c.status << " " << c.body;
  }
}

TEST_F(ServerControlTest, KillServer) {
  FakeHttpServer server;
  ScopedEnv env(kServerPortEnv, std::to_string(server.port()).c_str());
  cli::App app;
  auto kill = std::make_shared<KillServerHandler>(config_);
  cli::Command cmd = kill->Command();
  cli::Invocation ctx(app, &cmd, {});

  server.answer("/kill", 200, R"({"ret":200,"msg":"kill server ok"})");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(kill->handle(ctx).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "nothing printed on success";

  // Replaces the first answer for /kill, so one server plays both the success and the failure.
  server.answer("/kill", 500, R"({"ret":200,"msg":"kill server timeout"})");
  // Created after the successful kill, so only lines from the failing one are searched.
  LogTail log;
  EXPECT_EQ(kill->handle(ctx).text(), "kill server timeout");
  EXPECT_NE(log.text().find(" WARN kill server failed:kill server timeout\n"), std::string::npos)
      << log.text();
}

// The toolchain as the compiler of this test names itself (the same
// compiler builds the library), spelt as the build names it.
std::string ToolchainOfThisBuild() {
#if defined(__clang__)
  // Clang has to be tested first because it defines __GNUC__ as well and would otherwise be
  // reported as GNU.
  std::string out =
      fmt::format("Clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string out = fmt::format("GNU {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::string out = "an unknown compiler";
#endif
#if defined(_WIN32)
  out += " Windows";
#elif defined(__linux__)
  out += " Linux";
#else
  out += " an unknown system";
#endif
#if defined(__x86_64__)
  out += "/x86_64";
#elif defined(__aarch64__)
  out += "/aarch64";
#else
  out += "/an unknown processor";
#endif
  return out;
}

TEST(Version, FourLines) {
  std::string v = getVersion();
  std::vector<std::string> lines;
  std::stringstream ss(v);
  // getline drops line ends, and a final one would not produce a fifth entry, so the count alone
  // cannot reveal a trailing newline; v.back() is checked for that below.
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << v;
  EXPECT_EQ(lines[0], "Quelto Debug Bridge");
  // The blank at the end is part of the expected text.
  EXPECT_EQ(lines[1], "Version: 1.2.0-beta ");
  // Time: YYYYMMDD.HHMMSS
  ASSERT_EQ(lines[2].size(), 21u) << lines[2];
  // The length of 21 is 6 for "Time: ", 8 for the date, 1 for the dot and 6 for the time of day,
  // which puts the dot at index 6 + 8 = 14.
  EXPECT_EQ(lines[2].substr(0, 6), "Time: ");
  for (std::size_t i = 6; i < 21; ++i) {
    if (i == 14) {
      EXPECT_EQ(lines[2][i], '.');
    } else {
      // isdigit is undefined for negative values, which a plain char can hold; hence the cast.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[2][i]))) << lines[2];
    }
  }
  EXPECT_EQ(lines[3], "Toolchain: " + ToolchainOfThisBuild());
  EXPECT_NE(v.back(), '\n');
  std::ostringstream out;
  versionPrinter(out);
  // The printer adds the line end that getVersion leaves out.
  EXPECT_EQ(out.str(), v + "\n");
}

}  // namespace
}  // namespace zel::client
