// The farm simulator that the relay, router and end-to-end tests stand on:
// its modes, ending a test, stop(), the token grammar and the executable.
#ifndef _WIN32
#include <signal.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "debugsvr.pb.h"
#include "farm_sim.h"
#include "pbheader/byte_order.h"
#include "pbheader/message.h"
#include "support/blocking_client.h"
#include "support/process.h"
#include "support/wait.h"

namespace zel::farmsim {
namespace {

using namespace std::chrono_literals;

using zel::testing::Client;

// Sends the request for token; returns the reply's Cmd and body, or -1 when
// no reply head came within 3 s.
std::pair<std::int32_t, std::string> Handshake(Client& c, const std::string& token) {
  pbtrelvanix::TcpAuthReq req;
  req.set_token(token);
  req.set_name("zel");
  req.set_version(1);
  // The header part is left at its defaults, so the request goes out with Cmd 0, and Marshal puts
  // header and body into one frame.
  auto frame = pbheader::Marshal(pbheader::Message{{}, &req});
  EXPECT_TRUE(c.Send(std::string(frame->begin(), frame->end())));
  const std::string head = c.Read(16, 3s);
  if (head.size() != 16) return {-1, ""};
  const auto* p = reinterpret_cast<const std::uint8_t*>(head.data());
  // The body length is in bytes 4 to 7 of the header, behind Cmd. For an accepted phoneType 9 it
  // is 2, and the body is 08 09.
  const std::int32_t len = pbheader::Int32BE(p + 4);
  // A negative length is raised to 0 before it becomes unsigned, where it would turn into a huge
  // read. Exactly the reply is taken, so bytes the simulator sends behind it are left for the
  // test.
  return {pbheader::Int32BE(p), c.Read(static_cast<std::size_t>(std::max(len, 0)), 3s)};
}

// Platform 9 is fixed, so an accepted reply body is 08 09 unless a test changes the platform. The
// source count and the push bytes matter only to the modes that use them.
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
#ifndef _WIN32
  static void SetUpTestSuite() {
    // Writing to a connection the other end has closed would otherwise end the whole test process;
    // with the signal ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
  }
#endif
  // A new simulator for each test, so tokens, counters and armed faults do not carry over.
  void SetUp() override {
    ASSERT_TRUE(sim_.start().ok());
  }
  FarmSim sim_;
};

TEST_F(FarmSimTest, ModesAfterAnAcceptedHandshake) {
  ASSERT_TRUE(sim_.SetToken("echo", withMode(Mode::kEcho)).ok());
  ASSERT_TRUE(sim_.SetToken("sink", withMode(Mode::kSink)).ok());
  ASSERT_TRUE(sim_.SetToken("source", withMode(Mode::kSource, 300000)).ok());
  ASSERT_TRUE(sim_.SetToken("push", withMode(Mode::kPushThenEcho, 0, "PUSHED")).ok());

  {
    Client c = Client::Dial(sim_.port());
    auto [cmd, body] = Handshake(c, "echo");
    EXPECT_EQ(cmd, 200);
    EXPECT_EQ(body, std::string("\x08\x09", 2));  // phoneType 9
    EXPECT_TRUE(c.Send("hello farm"));
    EXPECT_EQ(c.Read(10), "hello farm");
  }
  {
    Client c = Client::Dial(sim_.port());
    EXPECT_EQ(Handshake(c, "sink").first, 200);
    EXPECT_TRUE(c.Send(std::string(1000, 'x')));
    c.Close();
    // The simulator works beside the test and notices the close a little later. Once the
    // connection counts as closed, its byte count is final and can be compared exactly.
    EXPECT_TRUE(zel::testing::WaitFor([&] { return sim_.Stats("sink").closed == 1; }));
    EXPECT_EQ(sim_.Stats("sink").received, 1000u);
  }
  {
    Client c = Client::Dial(sim_.port());
    EXPECT_EQ(Handshake(c, "source").first, 200);
    // Asks for more than the 300000 bytes configured, so the read ends at the end of stream and a
    // surplus would show in the size.
    const std::string got = c.Read(400000);  // ends at the simulator's end of stream
    ASSERT_EQ(got.size(), 300000u);
    // The byte at position k is k mod 251; at 997 that is 997 - 753 = 244. As 251 does not divide
    // usual block sizes, a lost or doubled block shifts the pattern: 4096 bytes shift it by 80.
    // Sampling each 997th byte is enough to see that.
    for (std::size_t k = 0; k < got.size(); k += 997) {
      ASSERT_EQ(static_cast<std::uint8_t>(got[k]), k % 251) << k;
    }
    // Only its sending side ended: what we send afterwards is still read.
    EXPECT_TRUE(c.Send(std::string(777, 'h')));
    c.Close();
    EXPECT_TRUE(zel::testing::WaitFor([&] { return sim_.Stats("source").closed == 1; }));
    EXPECT_EQ(sim_.Stats("source").received, 777u);
  }
  {
    Client c = Client::Dial(sim_.port());
    EXPECT_EQ(Handshake(c, "push").first, 200);
    // Read before anything is sent, so these bytes come from the simulator's own push and not from
    // its echo.
    EXPECT_EQ(c.Read(6), "PUSHED");
    EXPECT_TRUE(c.Send("then echo"));
    EXPECT_EQ(c.Read(9), "then echo");
  }
  EXPECT_EQ(sim_.Stats("echo").accepted, 1u);
}

TEST_F(FarmSimTest, EndedAndUnknownTokensAreRefused) {
  ASSERT_TRUE(sim_.SetToken("live", withMode(Mode::kEcho)).ok());
  // Accepted before the test is ended and kept open, to show further down that ending affects new
  // handshakes only.
  Client running = Client::Dial(sim_.port());
  ASSERT_EQ(Handshake(running, "live").first, 200);

  EXPECT_TRUE(sim_.EndTest("live"));
  // The return value tells whether the token is configured.
  EXPECT_FALSE(sim_.EndTest("never-configured"));
  Client later = Client::Dial(sim_.port());
  EXPECT_EQ(Handshake(later, "live"), std::make_pair(kCmdTestEnded, std::string()));
  Client unknown = Client::Dial(sim_.port());
  EXPECT_EQ(Handshake(unknown, "nobody"), std::make_pair(kCmdUnknownToken, std::string()));
  EXPECT_EQ(unknown.Read(1), "");  // and closed

  EXPECT_TRUE(running.Send("still relayed"));  // ending a test leaves running connections alone
  EXPECT_EQ(running.Read(13), "still relayed");

  ASSERT_TRUE(sim_.SetToken("live", withMode(Mode::kEcho)).ok());  // configured again: live
  Client again = Client::Dial(sim_.port());
  EXPECT_EQ(Handshake(again, "live").first, 200);

  // The counters outlive the second SetToken: running, later and again make 3 handshakes, of which
  // 2 were accepted and 1 refused. The unknown token has no entry of its own and is counted for
  // the simulator as a whole.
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
    Client c = Client::Dial(sim_.port());
    cmds.push_back(Handshake(c, "flaky").first);
  }
  // A refusal by count gives the same Cmd as an ended test, so a client cannot tell them apart.
  // The extra parentheses keep the macro from splitting the list at its commas.
  EXPECT_EQ(cmds, (std::vector<std::int32_t>{kCmdTestEnded, kCmdTestEnded, 200}));
  const TokenStats s = sim_.Stats("flaky");
  EXPECT_EQ(s.refused, 2u);
  EXPECT_EQ(s.accepted, 1u);
}

// After n answered handshakes the farm hangs: the request is read, no reply
// comes, and the connection stays open until the peer gives up.
TEST_F(FarmSimTest, SilentAfterAnswersNThenNone) {
  ASSERT_TRUE(sim_.SetToken("hangs", withMode(Mode::kEcho)).ok());
  // The count is of handshakes still to be answered: with 1, the first client gets its reply and
  // the second none.
  EXPECT_TRUE(sim_.SilentAfter("hangs", 1));
  EXPECT_FALSE(sim_.SilentAfter("never-configured", 1));
  Client answered = Client::Dial(sim_.port());
  EXPECT_EQ(Handshake(answered, "hangs").first, 200);
  Client hung = Client::Dial(sim_.port());
  EXPECT_EQ(Handshake(hung, "hangs").first, -1) << "no reply within the client's 3 s";
  EXPECT_EQ(sim_.Stats("hangs").unanswered, 1u);
  // Both clients are still in scope, so the answered connection and the silent one are counted.
  EXPECT_EQ(sim_.OpenConnections(), 2u) << "the silent connection is held open";
  ASSERT_TRUE(sim_.SetToken("hangs", withMode(Mode::kEcho)).ok());  // configured again: answers
  Client again = Client::Dial(sim_.port());
  EXPECT_EQ(Handshake(again, "hangs").first, 200);
}

// After n handshakes as configured the replies name another platform; a
// refusal counts among the n, and SetToken lifts the change.
TEST_F(FarmSimTest, PlatformAfterChangesThePlatformOfLaterReplies) {
  ASSERT_TRUE(sim_.SetToken("fickle", withMode(Mode::kEcho)).ok());  // phoneType 9
  EXPECT_TRUE(sim_.PlatformAfter("fickle", 2, kPhoneIOS));
  EXPECT_FALSE(sim_.PlatformAfter("never-configured", 0, kPhoneIOS));
  // Traced over the four handshakes below: the first is refused and uses up one of the two, the
  // second is the last with platform 9, the third and fourth name platform 1. Had the refusal not
  // counted, the third would still say 9.
  EXPECT_TRUE(sim_.RefuseNext("fickle", 1));
  const std::string harmony("\x08\x09", 2), ios("\x08\x01", 2);
  std::vector<std::pair<std::int32_t, std::string>> replies;
  for (int i = 0; i < 4; ++i) {
    Client c = Client::Dial(sim_.port());
    replies.push_back(Handshake(c, "fickle"));
  }
  EXPECT_EQ(replies, (std::vector<std::pair<std::int32_t, std::string>>{
                         {kCmdTestEnded, ""}, {200, harmony}, {200, ios}, {200, ios}}));
  ASSERT_TRUE(sim_.SetToken("fickle", withMode(Mode::kEcho)).ok());
  Client again = Client::Dial(sim_.port());
  EXPECT_EQ(Handshake(again, "fickle"), std::make_pair(200, harmony));
}

// The first connection that reads enough is reset mid-stream, once; one that
// never carries that much (a liveness check) leaves the reset armed.
TEST_F(FarmSimTest, ResetNextAfterBreaksOffOneConnectionMidTransfer) {
  ASSERT_TRUE(sim_.SetToken("breaks", withMode(Mode::kEcho)).ok());
  // The limit is for the bytes of a single connection, and the fault is spent on the first one
  // that reaches it.
  EXPECT_TRUE(sim_.ResetNextAfter("breaks", 1000));
  EXPECT_FALSE(sim_.ResetNextAfter("never-configured", 1));
  {
    Client check = Client::Dial(sim_.port());
    EXPECT_EQ(Handshake(check, "breaks").first, 200);
  }
  Client victim = Client::Dial(sim_.port());
  ASSERT_EQ(Handshake(victim, "breaks").first, 200);
  // 600 bytes stay below the limit of 1000 and are echoed. The next 600 bring the connection to
  // 1200, so it is reset and their echo is missing.
  EXPECT_TRUE(victim.Send(std::string(600, 'a')));
  EXPECT_EQ(victim.Read(600), std::string(600, 'a'));
  EXPECT_TRUE(victim.Send(std::string(600, 'b')));
  EXPECT_EQ(victim.Read(600), "") << "reset before the second piece was echoed";
  EXPECT_TRUE(zel::testing::WaitFor([&] { return sim_.Stats("breaks").resets == 1; }));

  Client next = Client::Dial(sim_.port());
  ASSERT_EQ(Handshake(next, "breaks").first, 200);
  // Twice the limit on one connection: a reset that was still armed would break this transfer off.
  EXPECT_TRUE(next.Send(std::string(2000, 'c')));
  EXPECT_EQ(next.Read(2000), std::string(2000, 'c')) << "the reset was used up";
  EXPECT_EQ(sim_.Stats("breaks").resets, 1u);
}

TEST_F(FarmSimTest, StopClosesEveryConnection) {
  TokenConfig silent;
  silent.behaviour = Behaviour::kSilent;
  ASSERT_TRUE(sim_.SetToken("silent", silent).ok());
  ASSERT_TRUE(sim_.SetToken("echo", withMode(Mode::kEcho)).ok());
  Client a = Client::Dial(sim_.port()), b = Client::Dial(sim_.port());
  EXPECT_EQ(Handshake(b, "echo").first, 200);
  pbtrelvanix::TcpAuthReq req;
  req.set_token("silent");
  auto frame = pbheader::Marshal(pbheader::Message{{}, &req});
  // Sent by hand because Handshake would spend 3 s waiting for a reply that does not come.
  EXPECT_TRUE(a.Send(std::string(frame->begin(), frame->end())));
  // Makes sure the request has been read, so that stop() meets a connection held in silence and
  // not one still being set up.
  ASSERT_TRUE(zel::testing::WaitFor([&] { return sim_.Stats("silent").handshakes == 1; }));
  EXPECT_EQ(sim_.OpenConnections(), 2u);

  sim_.stop();
  EXPECT_EQ(a.Read(1), "");
  EXPECT_EQ(b.Read(1), "");
  // The open count falls to 0, while the total of connections taken stays at 2 after the stop.
  EXPECT_EQ(sim_.OpenConnections(), 0u);
  EXPECT_EQ(sim_.Connections(), 2u);
  EXPECT_FALSE(Client::Dial(sim_.port()).valid());
}

TEST(FarmSimTokenDef, Grammar) {
  // The token comes first, then key=value pairs separated by commas; a mode can carry an argument
  // behind a colon.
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
  // A platform is one of the known names or a plain number, negative ones included, so replies
  // with unknown platforms can be configured.
  EXPECT_EQ(ParseTokenDef("t,platform=-7")->second.phoneType, -7);
  // Only the first equals sign parts key from value, so the pushed text may hold more of them.
  EXPECT_EQ(ParseTokenDef("t,mode=push:a=b")->second.pushBytes, "a=b");
  EXPECT_EQ(ParseTokenDef("bare")->second.mode, Mode::kEcho);

  // In turn: nothing at all, no token, an unknown platform, an unknown mode, a source without its
  // count, an unknown behaviour, an unknown key, and a key without a value.
  for (const char* bad : {"", ",platform=ios", "t,platform=windowsphone", "t,mode=fast",
                          "t,mode=source:", "t,behave=sulk", "t,colour=red", "t,platform"}) {
    EXPECT_FALSE(ParseTokenDef(bad).ok()) << bad;
  }
}

// The executable, driven through its standard input as an end-to-end test
// would. Every wait is bounded; the process is killed if a check fails.
std::unique_ptr<zel::testing::Process> StartFarmSim(std::vector<std::string> args) {
  // The path comes from the environment. Without it, or when the process does not start, the
  // result is null, and the callers turn that into a failure rather than a skip.
  const char* bin = std::getenv("FARMSIM_BIN");
  if (bin == nullptr) return nullptr;
  // The program's path becomes the first argument, as a process expects it.
  args.insert(args.begin(), bin);
  auto p = std::make_unique<zel::testing::Process>(args, zel::testing::CurrentEnvironment(), ".",
                                                   /*stdinPipe=*/true);
  if (p->pid() <= 0) return nullptr;
  return p;
}

std::uint16_t portOf(const std::string& firstLine) {
  const std::string lead = "farmsim listening on 127.0.0.1:";
  if (firstLine.rfind(lead, 0) != 0) return 0;
  return static_cast<std::uint16_t>(std::stoi(firstLine.substr(lead.size())));
}

TEST(FarmSimBinary, CommandsOnStandardInputAndExitAtItsEnd) {
  auto p = StartFarmSim({"--token", "t1,mode=sink", "--token", "t2,platform=ios"});
  ASSERT_TRUE(p) << "FARMSIM_BIN not set or not started";
  const auto say = [&](const std::string& line) { EXPECT_TRUE(p->writeStdin(line + "\n")); };
  // A command is answered with one line, so each say needs its own read; a skipped one would shift
  // all later comparisons.
  const auto line = [&] { return p->readLine(5s); };
  const std::uint16_t port = portOf(line());
  ASSERT_NE(port, 0);

  {
    Client c = Client::Dial(port);
    EXPECT_EQ(Handshake(c, "t1").first, 200);
    EXPECT_TRUE(c.Send(std::string(4096, 'z')));
    c.Close();
  }
  std::string sink;
  // The simulator counts as it reads: ask until it has read all (up to 5 s).
  for (int i = 0; i < 500; ++i) {
    say("sink t1");
    // Rounds before the last may show a smaller count. The last answer is kept, so a failure below
    // shows how far the simulator got.
    sink = line();
    if (sink == "sink t1 4096") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sink, "sink t1 4096");

  say("end t2");
  EXPECT_EQ(line(), "ended t2");
  Client c = Client::Dial(port);
  EXPECT_EQ(Handshake(c, "t2").first, kCmdTestEnded);
  say("refuse t1 1");
  EXPECT_EQ(line(), "refusing t1 1");
  {
    Client refused = Client::Dial(port), accepted = Client::Dial(port);
    // The refusal goes to the first handshake, not to the first connection: both clients are
    // connected by now, so the order of these two lines decides.
    EXPECT_EQ(Handshake(refused, "t1").first, kCmdTestEnded);
    EXPECT_EQ(Handshake(accepted, "t1").first, 200);
  }
  say("refuse t1 x");
  EXPECT_EQ(line(), "error: bad count 'x'");
  // With 0 the silence starts at the next handshake of t1, so the lines below only give it
  // commands and open no connection with it.
  say("silent t1 0");
  EXPECT_EQ(line(), "silent t1 after 0");
  say("reset t1 10");
  EXPECT_EQ(line(), "resetting t1 after 10");
  say("reset nobody 10");
  EXPECT_EQ(line(), "unknown nobody");
  say("stats t1");
  // Only the start is compared; the counts behind it are left open.
  EXPECT_EQ(line().rfind("stats t1 handshakes=", 0), 0u);
  say("add t3,platform=42");
  EXPECT_EQ(line(), "added t3");
  Client c3 = Client::Dial(port);
  // The platform given as a number comes back unchanged: 0x2A is 42.
  EXPECT_EQ(Handshake(c3, "t3"), std::make_pair(200, std::string("\x08\x2A", 2)));
  say("platform t3 0 ios");
  // The name ios is answered as its number, 1. After 0 means from the next handshake on, which the
  // reply 08 01 then shows.
  EXPECT_EQ(line(), "platform t3 1 after 0");
  Client c3ios = Client::Dial(port);
  EXPECT_EQ(Handshake(c3ios, "t3"), std::make_pair(200, std::string("\x08\x01", 2)));
  say("platform t3 x ios");
  EXPECT_EQ(line(), "error: bad count 'x'");
  say("platform t3 1");
  EXPECT_EQ(line(), "error: usage: platform TOKEN N P");
  say("platform nobody 1 ios");
  EXPECT_EQ(line(), "unknown nobody");
  say("frobnicate");
  EXPECT_EQ(line().rfind("error: unknown command", 0), 0u);

  // The end of its input is the request to quit: the process must leave by itself within 5 s with
  // status 0, though connections were opened to it and not closed here.
  p->closeStdin();
  const zel::testing::Outcome end = p->finish(5s);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
}

#ifndef _WIN32  // signals to another process are POSIX's
TEST(FarmSimBinary, SigtermEndsItCleanly) {
  // A new process for each signal, as one ends with the signal it gets.
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = StartFarmSim({"--ignore-stdin", "--token", "t"});
    ASSERT_TRUE(p) << "FARMSIM_BIN not set or not started";
    const std::uint16_t port = portOf(p->readLine(5s));
    ASSERT_NE(port, 0);
    p->closeStdin();  // ignored: it keeps serving
    Client c = Client::Dial(port);
    EXPECT_EQ(Handshake(c, "t").first, 200);
    ::kill(static_cast<pid_t>(p->pid()), sig);
    const zel::testing::Outcome end = p->finish(5s);
    // Exited means it returned a status of its own; a process killed by the signal's default
    // action would not have.
    EXPECT_TRUE(end.exited) << sig;
    EXPECT_EQ(end.status, 0) << sig;
    EXPECT_EQ(c.Read(1), "");  // its connections are closed
  }
}
#endif

}  // namespace
}  // namespace zel::farmsim
