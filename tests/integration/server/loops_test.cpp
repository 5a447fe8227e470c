// The server's event loops with relays on them: connections of every kind
// of device spread over every loop, /kill ends every loop, and a bulk
// transfer leaves small messages on its loop moving.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../proxy/usbmux_client.h"
#include "server_fixture.h"
#include "support/platform.h"
#include "support/process.h"

namespace zel::server::testing {
namespace {

// The port of a /connect answer's local serial ("127.0.0.1:<port>"), or 0.
int LinkedPort(const Answer& a) {
  const auto at = a.body.find("127.0.0.1:");
  if (a.status != 200 || at == std::string::npos) return 0;
  return std::atoi(a.body.c_str() + at + 10);
}

// Sends msg and reads its echo back whole; false on any failure or when the
// echo does not come within bound.
bool EchoRoundTrip(Socket fd, const std::string& msg, std::chrono::milliseconds bound) {
  if (!SendAll(fd, msg)) return false;
  std::string back;
  const auto until = std::chrono::steady_clock::now() + bound;
  char buf[256];
  while (back.size() < msg.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !sock::WaitReadable(fd, static_cast<int>(left.count()))) return false;
    const long n = sock::Recv(fd, buf, sizeof buf);
    if (n <= 0) return false;
    back.append(buf, static_cast<std::size_t>(n));
  }
  return back == msg;
}

// A server with `Loops` event loops: loop 0 for the API and the router,
// the others each for the device ports handed to it in turn and the
// connections those ports accept.
template <int Loops>
class LoopsTest : public ServerTest {
 protected:
  ServerOptions Options() const override {
    ServerOptions o = ServerTest::Options();
    o.loops = Loops;
    return o;
  }

  // Links token (in mode) and gives its local port.
  int Link(const std::string& token, farmsim::Mode mode, std::uint64_t sourceBytes = 0) {
    farmsim::TokenConfig c;
    c.mode = mode;
    c.sourceBytes = sourceBytes;
    EXPECT_TRUE(farm_->SetToken(token, c).ok());
    const Answer a = Post("/connect", Connect(token, farmAddr_));
    const int port = LinkedPort(a);
    EXPECT_GT(port, 0) << a.body;
    return port;
  }
};

// Three loops: two take relays, so two linked devices sit one on each.
using KillLoopsTest = LoopsTest<3>;

TEST_F(KillLoopsTest, KillEndsTheRelaysOfEveryLoop) {
  const int ports[] = {Link("kill-loops-token-01", farmsim::Mode::kEcho),
                       Link("kill-loops-token-02", farmsim::Mode::kEcho)};
  // Several on each loop, each relaying already.
  constexpr int kConnsPerPort = 3;
  std::vector<Socket> conns;
  const OnExit closeAll([&] {
    for (Socket fd : conns) sock::Close(fd);
  });
  for (const int port : ports) {
    ASSERT_GT(port, 0);
    for (int i = 0; i < kConnsPerPort; ++i) {
      conns.push_back(DialLoopback(port));
      ASSERT_GE(conns.back(), 0);
      ASSERT_TRUE(EchoRoundTrip(conns.back(), "relayed-" + std::to_string(i), 10s))
          << port << " " << i;
    }
  }
  const int kConns = static_cast<int>(conns.size());
  const Answer a = PostNoBody("/kill");
  EXPECT_EQ(a.status, 200);
  // A loop that goes on running keeps its thread, and Run waits for it.
  const auto result = WaitRun(15s);
  ASSERT_TRUE(result.has_value()) << "Run did not return after /kill";
  EXPECT_TRUE(result->ok()) << result->text();
  StopServer();
  for (int i = 0; i < kConns; ++i) {
    bool timedOut = false;
    EXPECT_EQ(ReadToEnd(conns[i], 10s, &timedOut), "") << i;
    EXPECT_FALSE(timedOut) << "connection " << i << " was left open";
  }
}

// Four loops, two iPhones (one shared usbmux endpoint) and two Android
// devices (a port each): each device's connections live on different loops,
// every loop relays, every byte comes back, and /kill ends them all.
class FourLoopsTest : public LoopsTest<4> {
 protected:
  ServerOptions Options() const override {
    ServerOptions o = LoopsTest<4>::Options();
    o.router.relayHook = [this](const std::string& token) {
      std::lock_guard lock(mu_);
      threads_[token].push_back(std::this_thread::get_id());
    };
    return o;
  }
  std::map<std::string, std::vector<std::thread::id>> Threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

  mutable std::mutex mu_;
  mutable std::map<std::string, std::vector<std::thread::id>> threads_;  // under mu_
};

TEST_F(FourLoopsTest, EveryKindOfDeviceRelaysOnEveryLoopThenKillEndsThem) {
  const int usbmuxPort = zel::testing::FreePort();
  // Read by the router at the first iOS link.
  zel::testing::SetEnv("ZEL_USBMUXD_PORT", std::to_string(usbmuxPort));
  const std::string android[] = {"loops-android-token-01", "loops-android-token-02"};
  const std::string ios[] = {"loops-ios-token-01", "loops-ios-token-02"};
  const int ports[] = {Link(android[0], farmsim::Mode::kEcho),
                       Link(android[1], farmsim::Mode::kEcho)};
  for (int i = 0; i < 2; ++i) {
    farmsim::TokenConfig c = proxy::testing::UsbmuxDevice("UDID-LOOPS-" + std::to_string(i));
    ASSERT_TRUE(farm_->SetToken(ios[i], c).ok());
    ASSERT_EQ(Post("/connect", Connect(ios[i], farmAddr_)).status, 200) << ios[i];
  }

  constexpr int kPerDevice = 2;
  std::vector<Socket> androidConns;
  const OnExit closeAll([&] {
    for (Socket fd : androidConns) sock::Close(fd);
  });
  std::vector<proxy::testing::MuxClient> tunnels;
  for (int round = 0; round < kPerDevice; ++round) {
    for (int d = 0; d < 2; ++d) {
      ASSERT_GT(ports[d], 0);
      // Each relaying before the next is dialled: the loops are handed out
      // in turn, so in this order each device's two land on two loops.
      androidConns.push_back(DialLoopback(ports[d]));
      ASSERT_GE(androidConns.back(), 0);
      ASSERT_TRUE(EchoRoundTrip(androidConns.back(), "first", 10s));
      tunnels.emplace_back(usbmuxPort);
      const std::int64_t id = proxy::testing::IdOf(usbmuxPort, "UDID-LOOPS-" + std::to_string(d));
      ASSERT_NE(id, 0);
      ASSERT_EQ(tunnels.back().Result(proxy::testing::MuxConnect(id)), 0);
    }
  }
  // Every byte back, on every connection at once.
  const std::string bulk = [] {
    std::string b(64 * 1024, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + i / 251);
    return b;
  }();
  for (Socket fd : androidConns) ASSERT_TRUE(EchoRoundTrip(fd, bulk, 20s));
  for (auto& t : tunnels) ASSERT_TRUE(proxy::testing::Echoes(t.raw(), bulk));

  std::set<std::thread::id> loopsUsed;
  for (const auto& token : {android[0], android[1], ios[0], ios[1]}) {
    const auto threads = Threads()[token];
    ASSERT_EQ(threads.size(), static_cast<std::size_t>(kPerDevice)) << token;
    EXPECT_NE(threads[0], threads[1]) << token << ": both connections on one loop";
    loopsUsed.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(loopsUsed.size(), 4u) << "loops that relay";

  EXPECT_EQ(PostNoBody("/kill").status, 200);
  const auto result = WaitRun(15s);
  ASSERT_TRUE(result.has_value()) << "Run did not return after /kill";
  EXPECT_TRUE(result->ok()) << result->text();
  StopServer();
  for (std::size_t i = 0; i < androidConns.size(); ++i) {
    bool timedOut = false;
    EXPECT_EQ(ReadToEnd(androidConns[i], 10s, &timedOut), "") << i;
    EXPECT_FALSE(timedOut) << "Android connection " << i << " was left open";
  }
  for (auto& t : tunnels) EXPECT_TRUE(t.raw().WaitClosed(10s)) << "a tunnel was left open";
}

// Two loops: one for relays, so the bulk transfer and the small messages
// share it, and a relay that kept its loop while bytes flow would hold the
// small messages until the bulk ends.
using SharedLoopTest = LoopsTest<2>;

TEST_F(SharedLoopTest, SmallMessagesMoveWhileABulkTransferRuns) {
  const int echoPort = Link("small-msgs-token-01", farmsim::Mode::kEcho);
  ASSERT_GT(echoPort, 0);
  struct Case {
    const char* name;
    const char* token;
    farmsim::Mode mode;
  };
  const Case cases[] = {
      {"upload", "bulk-sink-token-01", farmsim::Mode::kSink},
      {"download", "bulk-source-token-01", farmsim::Mode::kSource},
  };
  // A round trip's bound is loose: the machine is shared; a held loop
  // holds it for the whole transfer, far beyond.
  constexpr auto kRoundTrip = 2s;
  constexpr int kRounds = 20;
  constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;  // never ends within the test
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int bulkPort = Link(c.token, c.mode, kEndless);
    ASSERT_GT(bulkPort, 0);
    const Socket bulk = DialLoopback(bulkPort);
    ASSERT_GE(bulk, 0);
    sock::SetRecvTimeout(bulk, 2000);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> moved{0};
    std::thread mover([&] {
      std::vector<char> buf(256 * 1024, 'b');
      while (!stop.load()) {
        const long n = c.mode == farmsim::Mode::kSink ? sock::Send(bulk, buf.data(), buf.size())
                                                      : sock::Recv(bulk, buf.data(), buf.size());
        if (n <= 0) break;
        moved += static_cast<std::uint64_t>(n);
      }
    });
    // The mover wakes from a blocked send by the shutdown, from a blocked
    // receive by its timeout; the socket is closed once it is no longer in
    // use.
    const OnExit endBulk([&] {
      stop = true;
      sock::ShutdownWrite(bulk);
      mover.join();
      sock::Close(bulk);
    });
    // Flowing before the first message, and after the last.
    ASSERT_TRUE(WaitFor([&] { return moved.load() > 8 * 1024 * 1024; }));
    const Socket small = DialLoopback(echoPort);
    ASSERT_GE(small, 0);
    const OnExit closeSmall([&] { sock::Close(small); });
    for (int i = 0; i < kRounds; ++i) {
      const std::string msg(64, static_cast<char>('a' + i));
      ASSERT_TRUE(EchoRoundTrip(small, msg, kRoundTrip)) << "round " << i;
    }
    const std::uint64_t before = moved.load();
    EXPECT_TRUE(WaitFor([&] { return moved.load() > before; })) << "the bulk transfer stalled";
  }
}

}  // namespace
}  // namespace zel::server::testing
