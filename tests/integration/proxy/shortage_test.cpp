// The process out of descriptors: a dial that cannot make its socket is a
// local shortage, the watch does not count it against the remote test, and
// the accept loop backs off and goes on. The device stays linked throughout.
//
// Its own binary: CTest reports it as skipped, not passed, where the tests
// cannot run (see ShortageTest). POSIX only: Windows has no open-file limit
// to lower (sockets are handles without a per-process cap).
#include <memory>
#include <optional>

#include "net/peer_gate.h"

#include "net_helpers.h"
#include "proxy/tcp.h"
#include "proxy_fixture.h"
#include "support/descriptor_shortage.h"

namespace zel::proxy::testing {
namespace {

using zel::testing::DescriptorShortage;

class ShortageTest : public RouterTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The address-sanitizer build runs UBSan's vptr check too, which probes
    // memory through a pipe of its own: with no descriptor left it cannot,
    // reports a false "invalid vptr" and stops the process.
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
    RouterTest::SetUp();
  }
};

// This binary's log, read through a descriptor opened before the shortage.
class OpenLog : public zel::testing::PreOpenedFile {
 public:
  OpenLog() : PreOpenedFile(LogPath()) {}
};

// Runs one dial on io, from the calling thread; bounded.
Dialed Dial(asio::io_context& io, const std::string& addr) {
  std::optional<Dialed> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await dialRemote(addr, 2s)); },
      asio::detached);
  io.restart();
  io.run_for(10s);
  if (!out) return Dialed{Error("the dial did not finish within 10 s")};
  return std::move(*out);
}

TEST_F(ShortageTest, ADialWithoutADescriptorIsALocalShortage) {
  // The io_context makes its own descriptors before the shortage begins.
  asio::io_context io;
  const auto accepted = sim_.Connections();
  ASSERT_TRUE(Dial(io, addr_).conn.ok());
  // The farm may accept the dial only now: wait until it has and has closed
  // it again, or its socket is freed during the shortage for the next dial.
  ASSERT_TRUE(
      WaitFor([&] { return sim_.Connections() == accepted + 1 && sim_.OpenConnections() == 0; }));
  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.Begin());
  const Dialed d = Dial(io, addr_);
  shortage.End();
  ASSERT_FALSE(d.conn.ok());
  EXPECT_EQ(d.conn.error().text(), "dial tcp " + addr_ + ": connect: Too many open files");
  EXPECT_TRUE(d.localShortage) << "this host's shortage, not the remote's failure";
  EXPECT_TRUE(Dial(io, addr_).conn.ok()) << "with descriptors back the same dial succeeds";
}

// Out of descriptors for many intervals, the watch cannot even make its
// socket, which says nothing about the remote test: the device stays linked.
TEST_F(ShortageTest, TheWatchDoesNotCountALocalShortage) {
  opts_.checkInterval = 20ms;
  const std::string token = Token("watch-emfile");
  AddToken(token, Platform(kPhoneAndroid));
  const int port = PortOf(Link(token, TraceCtx("trace-emfile")));
  ASSERT_TRUE(WaitFor([&] { return sim_.Stats(token).accepted >= 2; }));
  LogMark mark;
  OpenLog log;
  ASSERT_TRUE(log.ok());
  Client c = Client::Unconnected();  // for after the shortage
  ASSERT_TRUE(c.valid());
  const std::string failed =
      "INFO dial remoteAddr failed in checkTestStatus,token:****5b1d,err:dial tcp " + addr_ +
      ": connect: Too many open files trace_id=trace-emfile";
  const std::string passed = "INFO auth ok trace_id=trace-emfile";

  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.Begin());
  // A check under way when the shortage began frees its socket later, and
  // the next check may take it; count the failed checks from the last one
  // that got through. Four in a row: one more than would clear the device.
  std::size_t base = log.Count(failed);
  std::size_t lastPassed = log.Count(passed);
  const bool logged = WaitFor([&] {
    shortage.TopUp();
    const std::size_t failures = log.Count(failed);
    if (const std::size_t p = log.Count(passed); p != lastPassed) {
      lastPassed = p;
      base = failures;
    }
    return failures >= base + 4;
  });
  shortage.End();
  ASSERT_TRUE(logged) << log.Count(failed) - base << " failed checks in a row";

  EXPECT_EQ(mark.Count({"test may be finished"}), 0u);
  EXPECT_EQ(mark.Count({"start to clean listener"}), 0u);
  EXPECT_EQ(router().RangeDeviceListener().size(), 1u);
  ASSERT_TRUE(c.Connect(port));
  EXPECT_TRUE(Echoes(c, "still linked"));
  // With descriptors back the watch checks the remote again.
  const auto accepted = sim_.Stats(token).accepted;
  EXPECT_TRUE(WaitFor([&] { return sim_.Stats(token).accepted >= accepted + 2; }));
}

// Out of descriptors, accepting fails for a while: the loop logs, backs off
// and accepts again; the device stays linked.
TEST_F(ShortageTest, TheAcceptLoopBacksOffAndKeepsTheDevice) {
  const std::string token = Token("accept-emfile");
  AddToken(token, Platform(kPhoneAndroid));
  const int port = PortOf(Link(token, TraceCtx("trace-emfile")));
  // No descriptor may come or go behind the test's back from here on.
  ASSERT_TRUE(
      WaitFor([&] { return sim_.Stats(token).accepted == 2 && sim_.OpenConnections() == 0; }));
  LogMark mark;
  OpenLog log;
  ASSERT_TRUE(log.ok());
  Client c = Client::Unconnected();  // connect() below needs no new descriptor
  ASSERT_TRUE(c.valid());
  const std::string failed =
      "ERROR accept connection failed:accept tcp 127.0.0.1:" + std::to_string(port) +
      ": Too many open files trace_id=trace-emfile";
  const std::size_t before = log.Count(failed);

  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.Begin());
  const bool connected = c.Connect(port);
  // Two failures: the loop went on after the first.
  const bool logged = WaitFor([&] { return log.Count(failed) >= before + 2; });
  shortage.End();
  ASSERT_TRUE(connected);
  EXPECT_TRUE(logged);
  EXPECT_GE(mark.Count({failed}), 2u);

  // The queued connection is taken after the back-off and relayed.
  EXPECT_TRUE(Echoes(c, "after the shortage"));
  EXPECT_EQ(router().RangeDeviceListener().size(), 1u);
  EXPECT_EQ(mark.Count({"start to clean listener"}), 0u);
}

// The owner check's look-up is made with the loops: short of descriptors
// later, the owner is served with what the connection itself needs (its
// accept, its remote connection and the farm's end of it), never refused
// for want of one for the check.
TEST_F(ShortageTest, TheOwnerIsServedWhileDescriptorsRunShort) {
  opts_.peerGate = std::make_shared<net::PeerGate>(true);
  const std::string token = Token("owner-emfile");
  AddToken(token, Platform(kPhoneAndroid));
  const int port = PortOf(Link(token, TraceCtx("trace-owner-emfile")));
  ASSERT_TRUE(
      WaitFor([&] { return sim_.Stats(token).accepted == 2 && sim_.OpenConnections() == 0; }));
  LogMark mark;
  Client c = Client::Unconnected();  // connect() below needs no new descriptor
  ASSERT_TRUE(c.valid());

  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.Begin());
  ASSERT_TRUE(shortage.Spare(3));
  const bool connected = c.Connect(port);
  const bool echoed = connected && Echoes(c, "the owner, short of descriptors");
  shortage.End();
  ASSERT_TRUE(connected);
  EXPECT_TRUE(echoed);
  EXPECT_EQ(mark.Count({"refused a connection"}), 0u);
}

}  // namespace
}  // namespace zel::proxy::testing
