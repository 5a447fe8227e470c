// Faults of the farm and of the server process, end to end: the built zel
// against the farm simulator. Each test bounds its waits; the fixture stops
// every server it started.
#include <boost/asio/error.hpp>
#include <thread>

#include "base/error_text.h"
#include "faults_support.h"

namespace zel::e2e {
namespace {

using std::chrono::seconds;

// The remote breaks a connection off with a reset while bytes flow both
// ways: the local side is closed, the relay says so in its copy line, and
// the device stays linked for the next connection.
TEST_F(FaultsE2E, RemoteResetMidTransfer) {
  const std::string token = "fault-reset-token-7f3a91c2";
  const std::string remote = startFarm({token + ",mode=echo"});
  const int port = link(token, remote);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(farm_.ResetNextAfter(token, 256 * 1024));

  // 4 MiB out on one thread, the echo read back here: the reset comes
  // after 256 KiB, well inside the transfer.
  constexpr std::size_t kTotal = 4 << 20;
  LocalConn c(port);
  ASSERT_TRUE(c.connected());
  std::thread sender([&c] {
    for (std::size_t at = 0; at < kTotal; at += 64 * 1024) {
      if (!c.send(Pattern(at, 64 * 1024))) break;  // the relay is gone: that is the point
    }
  });
  const LocalConn::Read r = c.read(kTotal);
  sender.join();
  EXPECT_NE(r.end, LocalConn::End::kTimeout) << "the local side was left open";
  EXPECT_NE(r.end, LocalConn::End::kFull) << "the reset did not cut the transfer";
  EXPECT_LT(r.bytes.size(), kTotal);
  EXPECT_EQ(r.bytes, Pattern(0, r.bytes.size())) << "what did arrive was corrupted";
  EXPECT_EQ(farm_.Stats(token).resets, 1u);

  // The remote-to-local copy ends on the reset (or, when the write towards
  // the remote met it first, on the close that followed).
  ASSERT_TRUE(waitLog("copy conn from targetConn to clientConn", 1, seconds(10))) << log();
  const std::string lines = log();
#ifdef _WIN32
  // zel under Wine reads a reset that arrived before its read as an end of
  // stream: the reset then shows in the write towards the farm instead.
  EXPECT_GE(Count(lines, "copy conn from clientConn to targetConn err") +
                Count(lines, "copy conn from targetConn to clientConn err"),
            1)
      << lines;
#else
  EXPECT_EQ(Count(lines, "copy conn from targetConn to clientConn err"), 1) << lines;
#endif
  // In the system's own words, which differ between systems.
  const std::string reset =
      ErrorCodeText(boost::asio::error::make_error_code(boost::asio::error::connection_reset));
  EXPECT_GE(Count(lines, reset), 1) << lines;
  EXPECT_EQ(Count(lines, "start to clean listener"), 0) << "the device was unlinked";

  const Outcome d = zel({"devices"});
  EXPECT_NE(d.out.find(token), std::string::npos) << d.out;
  LocalConn next(port);
  ASSERT_TRUE(next.connected());
  EXPECT_TRUE(next.echoes(Pattern(7, 300 * 1024))) << "the next connection is not relayed";
}

// The farm ends the test while a relay runs: the watch drops the device
// after three failed checks in a row, the running relay goes on until its
// connection ends, and a new local connection reaches no device (refused
// on a device port; on the shared usbmux endpoint, accepted and closed). Each row waits for three
// 10-second check intervals.
TEST_F(FaultsE2E, FarmEndsTheTestWhileARelayRuns) {
  struct Case {
    const char* platform;
    const char* token;
  };
  const Case cases[] = {
      {"android", "fault-ended-android-5c1e0b77"},
      {"ios", "fault-ended-ios-2d84a6f0aa"},
  };
  std::vector<std::string> defs;
  for (const auto& c : cases) {
    defs.push_back(std::string(c.token) + ",platform=" + c.platform +
                   (std::string(c.platform) == "ios" ? ",mode=usbmux,udid=UDID-FAULTS" : ""));
  }
  const std::string remote = startFarm(defs);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    const bool ios = std::string(c.platform) == "ios";
    const int port = link(c.token, remote);
    ASSERT_GT(port, 0);
    LocalConn running(port, 20000);
    ASSERT_TRUE(running.connected());
    if (ios) {
      ASSERT_TRUE(running.usbmuxConnects());
    }
    ASSERT_TRUE(running.echoes("before the end of the test"));

    const std::string before = log();
    ASSERT_TRUE(farm_.EndTest(c.token));
    const std::string dropped = "test may be finished,token:" + MaskToken(c.token);
    ASSERT_TRUE(waitLog(dropped, 1, seconds(60))) << "still linked after 60 s";
    const std::string after = log().substr(before.size());
    EXPECT_EQ(Count(after, "auth failed in checkTestStatus,token:" + MaskToken(c.token)), 3)
        << after;
    const Outcome d = zel({"devices"});
    EXPECT_EQ(d.out.find(c.token), std::string::npos) << d.out;

    // The relay that ran before goes on.
    EXPECT_TRUE(running.echoes(Pattern(0, 100 * 1024))) << "the running relay was cut";

    const std::uint64_t handshakes = farm_.Stats(c.token).handshakes;
    LocalConn fresh(port, 500);
    if (!ios) {
      EXPECT_FALSE(fresh.connected()) << "the device port still accepts";
    } else {
      // The endpoint stays open for the next iOS device, but with none
      // linked it closes the connection at once rather than holding it for
      // whichever device comes next.
      ASSERT_TRUE(fresh.connected());
      fresh.send("anyone there?");  // may already meet the close
      const LocalConn::End end = fresh.read(1).end;
      EXPECT_TRUE(end == LocalConn::End::kEof || end == LocalConn::End::kError)
          << "the connection was held open";
      EXPECT_EQ(farm_.Stats(c.token).handshakes, handshakes) << "the new connection was relayed";
    }
    fresh.close();

    // Ending the running connection ends its relay and the remote side.
    const std::uint64_t closed = farm_.Stats(c.token).closed;
    running.close();
    EXPECT_TRUE(WaitUntil([&] { return farm_.Stats(c.token).closed > closed; }, seconds(10)));
  }
}

// SIGKILL in the middle of a relay leaves nothing behind: the next
// `zel devices` starts a fresh server with an empty table, and the API port,
// the device port and the usbmux endpoint are all free again.
TEST_F(FaultsE2E, ServerKilledWhileRelaying) {
  const std::string android = "fault-killed-android-0b9d33e1";
  const std::string ios = "fault-killed-ios-61f0c2a8d4";
  const std::string remote =
      startFarm({android + ",mode=echo", ios + ",platform=ios,mode=usbmux,udid=UDID-FAULTS"});
  const int port = link(android, remote);
  ASSERT_GT(port, 0);
  ASSERT_EQ(link(ios, remote), usbmuxPort_);
  const Pid old = serverPid();
  ASSERT_GT(old, 0);

  LocalConn relay(port);
  ASSERT_TRUE(relay.connected());
  ASSERT_TRUE(relay.echoes(Pattern(0, 64 * 1024)));
  ASSERT_TRUE(relay.send(Pattern(64 * 1024, 32 * 1024)));  // in flight when the server dies
  KillProcess(old);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(old); }, seconds(10)));
  EXPECT_NE(relay.read(1 << 20).end, LocalConn::End::kTimeout) << "the local side stayed open";
  // Under Wine the dead process's sockets are closed by wineserver, which
  // on a loaded machine takes seconds more than a kernel does.
  EXPECT_TRUE(WaitUntil([&] { return farm_.OpenConnections() == 0; }, seconds(30)))
      << "the remote side stayed open";

  // The kernel frees a dead process's ports as its last thread ends.
  for (int p : {port_, port, usbmuxPort_}) {
    EXPECT_TRUE(WaitUntil([&] { return !Listening(p); }, seconds(10))) << p;
  }

  const Outcome d = zel({"devices"});
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(
      d.out.rfind("* zel server not running; starting now at tcp:" + std::to_string(port_), 0), 0u)
      << d.out;
  EXPECT_EQ(d.out.find(android), std::string::npos) << d.out;
  EXPECT_EQ(d.out.find(ios), std::string::npos) << d.out;
  const Pid fresh = serverPid();
  EXPECT_GT(fresh, 0);
  EXPECT_NE(fresh, old);

  // The new server can take the same local endpoints again.
  EXPECT_FALSE(Listening(port));
  EXPECT_EQ(link(ios, remote), usbmuxPort_) << "the usbmux endpoint could not be bound again";
  LocalConn again(usbmuxPort_);
  ASSERT_TRUE(again.connected());
  ASSERT_TRUE(again.usbmuxConnects());
  EXPECT_TRUE(again.echoes("relayed by the new server"));
}

// kill-server while relays run: the server answers, ends by itself (the
// relays do not hold its exit), and every relay ends on both sides.
TEST_F(FaultsE2E, KillServerWhileRelaying) {
  const std::string android = "fault-stopped-android-5c1e7a90";
  const std::string ios = "fault-stopped-ios-2d8b4f61e3";
  const std::string remote =
      startFarm({android + ",mode=echo", ios + ",platform=ios,mode=usbmux,udid=UDID-FAULTS"});
  const int port = link(android, remote);
  ASSERT_GT(port, 0);
  ASSERT_EQ(link(ios, remote), usbmuxPort_);
  const Pid server = serverPid();
  ASSERT_GT(server, 0);

  LocalConn toAndroid(port);
  LocalConn toIos(usbmuxPort_);
  ASSERT_TRUE(toAndroid.connected() && toIos.connected());
  ASSERT_TRUE(toAndroid.echoes(Pattern(0, 64 * 1024)));
  ASSERT_TRUE(toIos.usbmuxConnects());
  ASSERT_TRUE(toIos.echoes(Pattern(7, 16 * 1024)));
  ASSERT_TRUE(toAndroid.send(Pattern(64 * 1024, 32 * 1024)));  // in flight at the kill

  const Outcome k = zel({"kill-server"});
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_EQ(k.out, "");
  EXPECT_EQ(AwaitExit({server}, kServerExitBound), "") << "the relays held the server's exit";
  EXPECT_NE(toAndroid.read(1 << 20).end, LocalConn::End::kTimeout) << "a local side stayed open";
  EXPECT_NE(toIos.read(1 << 20).end, LocalConn::End::kTimeout) << "a local side stayed open";
  EXPECT_TRUE(WaitUntil([&] { return farm_.OpenConnections() == 0; }, seconds(10)))
      << "a remote side stayed open";
  // The kernel frees a dead process's ports as its last thread ends.
  for (int p : {port_, port, usbmuxPort_}) {
    EXPECT_TRUE(WaitUntil([&] { return !Listening(p); }, seconds(10))) << p;
  }
}

}  // namespace
}  // namespace zel::e2e
