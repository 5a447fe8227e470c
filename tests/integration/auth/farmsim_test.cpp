// The farm simulator that the relay, router and end-to-end tests stand on:
// its modes, ending a test, stop(), the token grammar and the executable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "debugsvr.pb.h"
#include "farm_sim.h"
#include "pbheader/byte_order.h"
#include "pbheader/message.h"

namespace zel::farmsim {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client whose every read gives up after 3 s.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Up to n bytes: fewer at end of stream, an error or the time limit.
  std::string read(std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Sends the request for token; returns the reply's Cmd and body.
  std::pair<std::int32_t, std::string> handshake(const std::string& token) {
    pbtrelvanix::TcpAuthReq req;
    req.set_token(token);
    req.set_name("zel");
    req.set_version(1);
    auto frame = pbheader::Marshal(pbheader::Message{{}, &req});
    send(std::string(frame->begin(), frame->end()));
    const std::string head = read(16);
    if (head.size() != 16) return {-1, ""};
    const auto* p = reinterpret_cast<const std::uint8_t*>(head.data());
    const std::int32_t len = pbheader::Int32BE(p + 4);
    return {pbheader::Int32BE(p), read(static_cast<std::size_t>(std::max(len, 0)))};
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

template <typename Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TokenConfig withMode(Mode m, std::uint64_t source = 0, std::string push = {}) {
  TokenConfig c;
  c.phoneType = 9;
  c.mode = m;
  c.sourceBytes = source;
  c.pushBytes = std::move(push);
  return c;
}

class FarmSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override { ASSERT_TRUE(sim_.start().ok()); }
  FarmSim sim_;
};

TEST_F(FarmSimTest, ModesAfterAnAcceptedHandshake) {
  ASSERT_TRUE(sim_.SetToken("echo", withMode(Mode::kEcho)).ok());
  ASSERT_TRUE(sim_.SetToken("sink", withMode(Mode::kSink)).ok());
  ASSERT_TRUE(sim_.SetToken("source", withMode(Mode::kSource, 300000)).ok());
  ASSERT_TRUE(sim_.SetToken("push", withMode(Mode::kPushThenEcho, 0, "PUSHED")).ok());

  {
    Client c(sim_.port());
    auto [cmd, body] = c.handshake("echo");
    EXPECT_EQ(cmd, 200);
    EXPECT_EQ(body, std::string("\x08\x09", 2));  // phoneType 9
    c.send("hello farm");
    EXPECT_EQ(c.read(10), "hello farm");
  }
  {
    Client c(sim_.port());
    EXPECT_EQ(c.handshake("sink").first, 200);
    c.send(std::string(1000, 'x'));
    c.close();
    EXPECT_TRUE(eventually([&] { return sim_.Stats("sink").closed == 1; }));
    EXPECT_EQ(sim_.Stats("sink").received, 1000u);
  }
  {
    Client c(sim_.port());
    EXPECT_EQ(c.handshake("source").first, 200);
    const std::string got = c.read(400000);  // ends at the simulator's end of stream
    ASSERT_EQ(got.size(), 300000u);
    for (std::size_t k = 0; k < got.size(); k += 997) {
      ASSERT_EQ(static_cast<std::uint8_t>(got[k]), k % 251) << k;
    }
    // Only its sending side ended: what we send afterwards is still read.
    c.send(std::string(777, 'h'));
    c.close();
    EXPECT_TRUE(eventually([&] { return sim_.Stats("source").closed == 1; }));
    EXPECT_EQ(sim_.Stats("source").received, 777u);
  }
  {
    Client c(sim_.port());
    EXPECT_EQ(c.handshake("push").first, 200);
    EXPECT_EQ(c.read(6), "PUSHED");
    c.send("then echo");
    EXPECT_EQ(c.read(9), "then echo");
  }
  EXPECT_EQ(sim_.Stats("echo").accepted, 1u);
}

TEST_F(FarmSimTest, EndedAndUnknownTokensAreRefused) {
  ASSERT_TRUE(sim_.SetToken("live", withMode(Mode::kEcho)).ok());
  Client running(sim_.port());
  ASSERT_EQ(running.handshake("live").first, 200);

  EXPECT_TRUE(sim_.EndTest("live"));
  EXPECT_FALSE(sim_.EndTest("never-configured"));
  Client later(sim_.port());
  EXPECT_EQ(later.handshake("live"), std::make_pair(kCmdTestEnded, std::string()));
  Client unknown(sim_.port());
  EXPECT_EQ(unknown.handshake("nobody"), std::make_pair(kCmdUnknownToken, std::string()));
  EXPECT_EQ(unknown.read(1), "");  // and closed

  running.send("still relayed");  // ending a test leaves running connections alone
  EXPECT_EQ(running.read(13), "still relayed");

  ASSERT_TRUE(sim_.SetToken("live", withMode(Mode::kEcho)).ok());  // configured again: live
  Client again(sim_.port());
  EXPECT_EQ(again.handshake("live").first, 200);

  const TokenStats s = sim_.Stats("live");
  EXPECT_EQ(s.handshakes, 3u);
  EXPECT_EQ(s.accepted, 2u);
  EXPECT_EQ(s.refused, 1u);
  EXPECT_EQ(sim_.UnknownHandshakes(), 1u);
}

TEST_F(FarmSimTest, RefuseNextRefusesThatManyHandshakesThenAcceptsAgain) {
  ASSERT_TRUE(sim_.SetToken("flaky", withMode(Mode::kEcho)).ok());
  EXPECT_TRUE(sim_.RefuseNext("flaky", 2));
  EXPECT_FALSE(sim_.RefuseNext("never-configured", 1));
  std::vector<std::int32_t> cmds;
  for (int i = 0; i < 3; ++i) {
    Client c(sim_.port());
    cmds.push_back(c.handshake("flaky").first);
  }
  EXPECT_EQ(cmds, (std::vector<std::int32_t>{kCmdTestEnded, kCmdTestEnded, 200}));
  const TokenStats s = sim_.Stats("flaky");
  EXPECT_EQ(s.refused, 2u);
  EXPECT_EQ(s.accepted, 1u);
}

// After n answered handshakes the farm hangs: the request is read, no reply
// comes, and the connection stays open until the peer gives up.
TEST_F(FarmSimTest, SilentAfterAnswersNThenNone) {
  ASSERT_TRUE(sim_.SetToken("hangs", withMode(Mode::kEcho)).ok());
  EXPECT_TRUE(sim_.SilentAfter("hangs", 1));
  EXPECT_FALSE(sim_.SilentAfter("never-configured", 1));
  Client answered(sim_.port());
  EXPECT_EQ(answered.handshake("hangs").first, 200);
  Client hung(sim_.port());
  EXPECT_EQ(hung.handshake("hangs").first, -1) << "no reply within the client's 3 s";
  EXPECT_EQ(sim_.Stats("hangs").unanswered, 1u);
  EXPECT_EQ(sim_.OpenConnections(), 2u) << "the silent connection is held open";
  ASSERT_TRUE(sim_.SetToken("hangs", withMode(Mode::kEcho)).ok());  // configured again: answers
  Client again(sim_.port());
  EXPECT_EQ(again.handshake("hangs").first, 200);
}

// After n handshakes as configured the replies name another platform; a
// refusal counts among the n, and SetToken lifts the change.
TEST_F(FarmSimTest, PlatformAfterChangesThePlatformOfLaterReplies) {
  ASSERT_TRUE(sim_.SetToken("fickle", withMode(Mode::kEcho)).ok());  // phoneType 9
  EXPECT_TRUE(sim_.PlatformAfter("fickle", 2, kPhoneIOS));
  EXPECT_FALSE(sim_.PlatformAfter("never-configured", 0, kPhoneIOS));
  EXPECT_TRUE(sim_.RefuseNext("fickle", 1));
  const std::string harmony("\x08\x09", 2), ios("\x08\x01", 2);
  std::vector<std::pair<std::int32_t, std::string>> replies;
  for (int i = 0; i < 4; ++i) {
    Client c(sim_.port());
    replies.push_back(c.handshake("fickle"));
  }
  EXPECT_EQ(replies, (std::vector<std::pair<std::int32_t, std::string>>{
                         {kCmdTestEnded, ""}, {200, harmony}, {200, ios}, {200, ios}}));
  ASSERT_TRUE(sim_.SetToken("fickle", withMode(Mode::kEcho)).ok());
  Client again(sim_.port());
  EXPECT_EQ(again.handshake("fickle"), std::make_pair(200, harmony));
}

// The first connection that reads enough is reset mid-stream, once; one that
// never carries that much (a liveness check) leaves the reset armed.
TEST_F(FarmSimTest, ResetNextAfterBreaksOffOneConnectionMidTransfer) {
  ASSERT_TRUE(sim_.SetToken("breaks", withMode(Mode::kEcho)).ok());
  EXPECT_TRUE(sim_.ResetNextAfter("breaks", 1000));
  EXPECT_FALSE(sim_.ResetNextAfter("never-configured", 1));
  {
    Client check(sim_.port());
    EXPECT_EQ(check.handshake("breaks").first, 200);
  }
  Client victim(sim_.port());
  ASSERT_EQ(victim.handshake("breaks").first, 200);
  victim.send(std::string(600, 'a'));
  EXPECT_EQ(victim.read(600), std::string(600, 'a'));
  victim.send(std::string(600, 'b'));
  EXPECT_EQ(victim.read(600), "") << "reset before the second piece was echoed";
  EXPECT_TRUE(eventually([&] { return sim_.Stats("breaks").resets == 1; }));

  Client next(sim_.port());
  ASSERT_EQ(next.handshake("breaks").first, 200);
  next.send(std::string(2000, 'c'));
  EXPECT_EQ(next.read(2000), std::string(2000, 'c')) << "the reset was used up";
  EXPECT_EQ(sim_.Stats("breaks").resets, 1u);
}

TEST_F(FarmSimTest, StopClosesEveryConnection) {
  TokenConfig silent;
  silent.behaviour = Behaviour::kSilent;
  ASSERT_TRUE(sim_.SetToken("silent", silent).ok());
  ASSERT_TRUE(sim_.SetToken("echo", withMode(Mode::kEcho)).ok());
  Client a(sim_.port()), b(sim_.port());
  EXPECT_EQ(b.handshake("echo").first, 200);
  pbtrelvanix::TcpAuthReq req;
  req.set_token("silent");
  auto frame = pbheader::Marshal(pbheader::Message{{}, &req});
  a.send(std::string(frame->begin(), frame->end()));
  ASSERT_TRUE(eventually([&] { return sim_.Stats("silent").handshakes == 1; }));
  EXPECT_EQ(sim_.OpenConnections(), 2u);

  sim_.stop();
  EXPECT_EQ(a.read(1), "");
  EXPECT_EQ(b.read(1), "");
  EXPECT_EQ(sim_.OpenConnections(), 0u);
  EXPECT_EQ(sim_.Connections(), 2u);
  Client refused(sim_.port());
  EXPECT_FALSE(refused.ok());
}

TEST(FarmSimTokenDef, Grammar) {
  auto full = ParseTokenDef("t-1,platform=ios,mode=source:42,serial=S9,bodylen=50,behave=silent");
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->first, "t-1");
  EXPECT_EQ(full->second.phoneType, 1);
  EXPECT_EQ(full->second.mode, Mode::kSource);
  EXPECT_EQ(full->second.sourceBytes, 42u);
  EXPECT_EQ(full->second.serial, "S9");
  EXPECT_EQ(full->second.bodyLen, 50u);
  EXPECT_EQ(full->second.behaviour, Behaviour::kSilent);

  EXPECT_EQ(ParseTokenDef("t,platform=harmony")->second.phoneType, 9);
  EXPECT_EQ(ParseTokenDef("t,platform=-7")->second.phoneType, -7);
  EXPECT_EQ(ParseTokenDef("t,mode=push:a=b")->second.pushBytes, "a=b");
  EXPECT_EQ(ParseTokenDef("bare")->second.mode, Mode::kEcho);

  for (const char* bad : {"", ",platform=ios", "t,platform=windowsphone", "t,mode=fast",
                          "t,mode=source:", "t,behave=sulk", "t,colour=red", "t,platform"}) {
    EXPECT_FALSE(ParseTokenDef(bad).ok()) << bad;
  }
}

// The executable, driven through its standard input as an end-to-end test
// would. Every wait is bounded; the process is killed if a check fails.
class FarmSimProcess {
 public:
  explicit FarmSimProcess(std::vector<std::string> args) {
    const char* bin = std::getenv("FARMSIM_BIN");
    if (bin == nullptr) return;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv{const_cast<char*>(bin)};  // built before fork: no malloc after
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(bin, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~FarmSimProcess() {
    closeStdin();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void say(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // One line of its standard output, or "" after 5 s.
  std::string line() {
    for (auto end = std::chrono::steady_clock::now() + 5s;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The exit status, or -1 when it has not exited within 5 s.
  int waitExit() {
    for (auto end = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1, stdout_ = -1;
  std::string buf_;
};

std::uint16_t portOf(const std::string& firstLine) {
  const std::string lead = "farmsim listening on 127.0.0.1:";
  if (firstLine.rfind(lead, 0) != 0) return 0;
  return static_cast<std::uint16_t>(std::stoi(firstLine.substr(lead.size())));
}

TEST(FarmSimBinary, CommandsOnStandardInputAndExitAtItsEnd) {
  FarmSimProcess p({"--token", "t1,mode=sink", "--token", "t2,platform=ios"});
  ASSERT_TRUE(p.started()) << "FARMSIM_BIN not set";
  const std::uint16_t port = portOf(p.line());
  ASSERT_NE(port, 0);

  {
    Client c(port);
    EXPECT_EQ(c.handshake("t1").first, 200);
    c.send(std::string(4096, 'z'));
    c.close();
  }
  std::string sink;
  // The simulator counts as it reads: ask until it has read all (up to 5 s).
  for (int i = 0; i < 500; ++i) {
    p.say("sink t1");
    sink = p.line();
    if (sink == "sink t1 4096") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sink, "sink t1 4096");

  p.say("end t2");
  EXPECT_EQ(p.line(), "ended t2");
  Client c(port);
  EXPECT_EQ(c.handshake("t2").first, kCmdTestEnded);
  p.say("refuse t1 1");
  EXPECT_EQ(p.line(), "refusing t1 1");
  {
    Client refused(port), accepted(port);
    EXPECT_EQ(refused.handshake("t1").first, kCmdTestEnded);
    EXPECT_EQ(accepted.handshake("t1").first, 200);
  }
  p.say("refuse t1 x");
  EXPECT_EQ(p.line(), "error: bad count 'x'");
  p.say("silent t1 0");
  EXPECT_EQ(p.line(), "silent t1 after 0");
  p.say("reset t1 10");
  EXPECT_EQ(p.line(), "resetting t1 after 10");
  p.say("reset nobody 10");
  EXPECT_EQ(p.line(), "unknown nobody");
  p.say("stats t1");
  EXPECT_EQ(p.line().rfind("stats t1 handshakes=", 0), 0u);
  p.say("add t3,platform=42");
  EXPECT_EQ(p.line(), "added t3");
  Client c3(port);
  EXPECT_EQ(c3.handshake("t3"), std::make_pair(200, std::string("\x08\x2A", 2)));
  p.say("platform t3 0 ios");
  EXPECT_EQ(p.line(), "platform t3 1 after 0");
  Client c3ios(port);
  EXPECT_EQ(c3ios.handshake("t3"), std::make_pair(200, std::string("\x08\x01", 2)));
  p.say("platform t3 x ios");
  EXPECT_EQ(p.line(), "error: bad count 'x'");
  p.say("platform t3 1");
  EXPECT_EQ(p.line(), "error: usage: platform TOKEN N P");
  p.say("platform nobody 1 ios");
  EXPECT_EQ(p.line(), "unknown nobody");
  p.say("frobnicate");
  EXPECT_EQ(p.line().rfind("error: unknown command", 0), 0u);

  p.closeStdin();
  EXPECT_EQ(p.waitExit(), 0);
}

TEST(FarmSimBinary, SigtermEndsItCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    FarmSimProcess p({"--ignore-stdin", "--token", "t"});
    ASSERT_TRUE(p.started()) << "FARMSIM_BIN not set";
    const std::uint16_t port = portOf(p.line());
    ASSERT_NE(port, 0);
    p.closeStdin();  // ignored: it keeps serving
    Client c(port);
    EXPECT_EQ(c.handshake("t").first, 200);
    ::kill(p.pid(), sig);
    EXPECT_EQ(p.waitExit(), 0) << sig;
    EXPECT_EQ(c.read(1), "");  // its connections are closed
  }
}

}  // namespace
}  // namespace zel::farmsim
