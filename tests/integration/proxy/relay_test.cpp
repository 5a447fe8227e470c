// The accept loop and the relay of an Android device's port, end to end
// through the router against the farm simulator: bytes, byte counts, the end
// of stream passed on, handshake failures on relayed connections, and the
// loop's end. The relay's own cases are in copy_connection_test.cpp.
#include "net/peer_gate.h"
#include "proxy_fixture.h"

namespace zel::proxy::testing {
namespace {

using farmsim::Mode;

class RelayTest : public RouterTest {};

TEST_F(RelayTest, LocalSendsThenClosesRemoteGetsExactlyThoseBytes) {
  const std::string token = Token("sink");
  AddToken(token, Platform(kPhoneAndroid, Mode::kSink));
  const int port = PortOf(Link(token));
  LogMark mark;

  Client c = Client::Dial(port);
  ASSERT_TRUE(c.valid());
  std::string payload(1000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(c.Send(payload));
  c.Close();

  // Every remote connection (probe, watch, relay) has ended once the sink
  // saw our end of stream and closed in turn.
  EXPECT_TRUE(
      WaitFor([&] { return sim_.Stats(token).received == 1000 && sim_.OpenConnections() == 0; }));
  EXPECT_TRUE(
      WaitFor([&] { return mark.Count({"copy from targetConn to clientConn stopped"}) == 1; }));
  EXPECT_EQ(sim_.Stats(token).received, 1000u);
  EXPECT_EQ(mark.Count({"WARN copy conn from clientConn to targetConn, clientConn conn send EOF, "
                        "already copy 1000 bytes"}),
            1u);
  EXPECT_EQ(mark.Count({"INFO copy from clientConn to targetConn stopped, shut down targetConn for "
                        "writing"}),
            1u);
  // The remote's end of stream follows ours.
  EXPECT_EQ(mark.Count({"WARN copy conn from targetConn to clientConn, targetConn conn send EOF, "
                        "already copy 0 bytes"}),
            1u);
  // Copy lines are plain: no trace id.
  for (const auto& line : mark.Matching({"copy "}))
    EXPECT_EQ(line.find("trace_id"), std::string::npos) << line;
}

TEST_F(RelayTest, RemoteEndsFirstLocalSeesAllBytesThenTheEnd) {
  const std::string token = Token("source");
  auto cfg = Platform(kPhoneAndroid, Mode::kSource);
  cfg.sourceBytes = 300'000;
  AddToken(token, cfg);
  const int port = PortOf(Link(token));
  LogMark mark;

  Client c = Client::Dial(port);
  ASSERT_TRUE(c.valid());
  std::string got = c.Read(300'000);
  ASSERT_EQ(got.size(), 300'000u);
  for (std::size_t k = 0; k < got.size(); k += 4999)
    ASSERT_EQ(static_cast<unsigned char>(got[k]), k % 251) << k;
  EXPECT_TRUE(c.WaitClosed(5s, &got));
  EXPECT_EQ(got.size(), 300'000u);
  EXPECT_EQ(mark.Count({"copy conn from targetConn to clientConn, targetConn conn send EOF, "
                        "already copy 300000 bytes"}),
            1u);
  // Our half stays open until we end it.
  EXPECT_EQ(mark.Count({"copy conn from clientConn to targetConn"}), 0u);
  c.Close();
  EXPECT_TRUE(WaitFor([&] { return sim_.OpenConnections() == 0; }));
  EXPECT_EQ(mark.Count({"copy conn from clientConn to targetConn, clientConn conn send EOF, "
                        "already copy 0 bytes"}),
            1u);
}

TEST_F(RelayTest, BytesBehindTheReplyReachTheLocalToolFirst) {
  const std::string token = Token("push");
  auto cfg = Platform(kPhoneAndroid, Mode::kPushThenEcho);
  cfg.pushBytes = "HELLO-FROM-DEVICE";
  AddToken(token, cfg);
  const int port = PortOf(Link(token));

  Client c = Client::Dial(port);
  ASSERT_TRUE(c.valid());
  EXPECT_EQ(c.Read(cfg.pushBytes.size()), cfg.pushBytes);
  EXPECT_TRUE(Echoes(c, "after"));
}

TEST_F(RelayTest, TwoLocalConnectionsAreRelayedIndependently) {
  const std::string token = Token("two");
  AddToken(token, Platform(kPhoneAndroid));
  const int port = PortOf(Link(token));
  // The link's probe and the watch's first check.
  ASSERT_TRUE(WaitFor([&] { return sim_.Stats(token).accepted == 2; }));
  const auto before = sim_.Stats(token).accepted;

  Client a = Client::Dial(port);
  Client b = Client::Dial(port);
  ASSERT_TRUE(a.valid() && b.valid());
  EXPECT_TRUE(a.Send("a1"));
  EXPECT_TRUE(Echoes(b, "b1"));
  EXPECT_EQ(a.Read(2), "a1");
  a.Close();
  // b's relay outlives a's.
  EXPECT_TRUE(Echoes(b, "b2-longer"));
  // Each over its own remote connection with its own handshake (the watch
  // checks once a minute here, so it adds none).
  EXPECT_EQ(sim_.Stats(token).accepted, before + 2);
}

// A local tool that resets its connection mid-transfer: the error line
// names the client connection by its two ends, as the server's socket sees
// them (the device port, then the tool's port). With the owner check on,
// the relay takes the addresses the check read; with it off, it reads them
// itself.
TEST_F(RelayTest, AResetLocalConnectionIsNamedByItsEnds) {
  for (const bool gate : {true, false}) {
    SCOPED_TRACE(gate ? "owner check on" : "owner check off");
    if (router_) {
      (void)router_->ClearAllDeviceListener(TraceCtx("next case"), "");
      router_.reset();
    }
    opts_.peerGate = gate ? std::make_shared<net::PeerGate>(true) : nullptr;
    const std::string token = Token(gate ? "ends-gate" : "ends-nogate");
    AddToken(token, Platform(kPhoneAndroid));
    const int port = PortOf(Link(token));
    LogMark mark;

    Client c = Client::Dial(port);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(Echoes(c, "before"));
    const int own = zel::testing::sock::LocalPort(c.socket());
    ASSERT_GT(own, 0);
    // Never read: the echo backs up, so the relay is writing to us, or
    // reading from us, when the reset comes.
    ASSERT_TRUE(c.Send(std::string(1024 * 1024, 'r')));
    ASSERT_TRUE(zel::testing::sock::ResetOnClose(c.socket()));
    c.Close();

    ASSERT_TRUE(
        WaitFor([&] { return mark.Count({"stopped, close clientConn and targetConn"}) >= 1; }));
    const std::string ends =
        "tcp 127.0.0.1:" + std::to_string(port) + "->127.0.0.1:" + std::to_string(own) + ": ";
    // Each error line names the socket that failed: a read's source or a
    // write's destination. The reset fails the client's; the close that
    // follows may fail a read on the farm's.
    int client = 0;
    for (const auto& line : mark.Matching({"WARN copy conn from ", " err "})) {
      const bool onClient =
          line.find("from clientConn to targetConn err read ") != std::string::npos ||
          line.find("from targetConn to clientConn err write ") != std::string::npos;
      if (onClient) {
        ++client;
        EXPECT_NE(line.find(ends), std::string::npos) << line;
      } else {
        EXPECT_NE(line.find("->" + addr_ + ": "), std::string::npos) << line;
      }
    }
    EXPECT_GE(client, 1);
  }
}

// A relayed connection whose far end fails: the local tool's connection is
// closed without a byte, each failure logs one line under the link's trace
// id, and the loop goes on accepting.
enum class FarEnd {
  kRefuses,  // the farm refuses the token (the test ended)
  kGone,     // nothing listens at the farm's address any more
};
struct FarEndCase {
  const char* name;
  FarEnd farEnd;
};

class RelayFarEndTest : public RelayTest, public ::testing::WithParamInterface<FarEndCase> {
 protected:
  struct Failing {
    int port = 0;
    std::string line;  // what each failure logs
  };
  // Links token to a far end that fails every relayed connection.
  Failing LinkFailing(const std::string& token) {
    const Context ctx = TraceCtx("trace-far-end");
    if (GetParam().farEnd == FarEnd::kRefuses) {
      AddToken(token, Platform(kPhoneAndroid));
      const int port = PortOf(Link(token, ctx));
      EXPECT_TRUE(WaitFor([&] { return sim_.OpenConnections() == 0; }));
      sim_.EndTest(token);
      return {port,
              "ERROR auth failed:auth failed, test may have already finished "
              "trace_id=trace-far-end"};
    }
    if (!gone_.start().ok() || !gone_.SetToken(token, Platform(kPhoneAndroid)).ok()) return {};
    const std::string addr = "127.0.0.1:" + std::to_string(gone_.port());
    auto row = router().StartDebug(ctx, addr, token);
    EXPECT_TRUE(row.ok()) << row.error().text();
    gone_.stop();
    if (!row.ok()) return {};
    return {PortOf(row.value()), "ERROR Listener dial dest addr err= dial tcp " + addr +
                                     ": connect: " + SystemText(asio::error::connection_refused) +
                                     " trace_id=trace-far-end"};
  }

 private:
  farmsim::FarmSim gone_;
};

TEST_P(RelayFarEndTest, ClosesTheLocalConnectionAndTheLoopGoesOn) {
  const std::string token = Token(GetParam().name);
  const Failing failing = LinkFailing(token);
  ASSERT_GT(failing.port, 0);
  LogMark mark;

  for (int i = 0; i < 2; ++i) {
    Client c = Client::Dial(failing.port);
    ASSERT_TRUE(c.valid()) << "the loop must keep accepting";
    std::string got;
    EXPECT_TRUE(c.WaitClosed(5s, &got));
    EXPECT_EQ(got, "");
  }
  // The simulator holds a refused connection open until we close it.
  EXPECT_TRUE(WaitFor([&] { return sim_.OpenConnections() == 0; }));
  EXPECT_EQ(mark.Count({failing.line}), 2u);

  if (GetParam().farEnd == FarEnd::kRefuses) {
    AddToken(token, Platform(kPhoneAndroid));  // the test is live again
    Client again = Client::Dial(failing.port);
    EXPECT_TRUE(Echoes(again, "still accepting"));
  }
}

INSTANTIATE_TEST_SUITE_P(FarEnd, RelayFarEndTest,
                         ::testing::Values(FarEndCase{"refused", FarEnd::kRefuses},
                                           FarEndCase{"gone", FarEnd::kGone}),
                         [](const ::testing::TestParamInfo<FarEndCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(RelayTest, UnlinkEndsTheLoopWithOneLineWhileRelaysGoOn) {
  const std::string token = Token("unlink");
  AddToken(token, Platform(kPhoneAndroid));
  const int port = PortOf(Link(token, TraceCtx("trace-link")));
  Client running = Client::Dial(port);
  ASSERT_TRUE(Echoes(running, "before"));
  LogMark mark;

  auto cleared = router().ClearAllDeviceListener(TraceCtx("trace-unlink"), token);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared.value().first, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(cleared.value().second, kPhoneAndroid);

  // The port is closed at once: new connections are refused.
  EXPECT_FALSE(Client::Dial(port).valid());
  EXPECT_TRUE(Echoes(running, "after unlink"));
  // The loop ends with one line, and the listener task clears once more.
  EXPECT_TRUE(WaitFor([&] { return mark.Count({"start to clean listener"}) == 2; }));
  EXPECT_EQ(
      mark.Count({"ERROR accept connection failed:accept tcp 127.0.0.1:" + std::to_string(port) +
                  ": use of closed network connection trace_id=trace-link"}),
      1u);
  EXPECT_EQ(mark.Count({"accept connection failed"}), 1u);
  EXPECT_TRUE(Echoes(running, "still relayed"));
}

}  // namespace
}  // namespace zel::proxy::testing
