// The relay on its own, between a local client and the farm simulator, with
// an odd 4093-byte buffer on both so that short reads and writes happen:
// bytes compared one by one in both directions at once, the end of stream
// passed on in either direction, a reset, and the half-close idle bound;
// bulk bytes both copied and spliced (where the platform splices).
// The cases that need both peers in the test's hand (a reset or an end of
// stream from either side, a farm that takes no byte) relay between two
// connections of the test's own.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

#include "proxy/handshake.h"
#include "proxy/relay.h"
#include "proxy/relay_pipe.h"
#include "proxy/tcp.h"
#include "proxy_fixture.h"

namespace zel::proxy::testing {
namespace {

using asio::ip::tcp;
using farmsim::Mode;

constexpr std::size_t kOddBuffer = 4093;  // bytes; prime, so no write lines up with a read

// How a peer's stream ended, as its next reads see it.
enum class End { kEndOfStream, kReset, kOtherError, kNotWithinBound };
std::ostream& operator<<(std::ostream& os, End e) {
  static const char* const kNames[] = {"end of stream", "reset", "another error",
                                       "nothing within the bound"};
  return os << kNames[static_cast<int>(e)];
}

class CopyConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    tracelog::initLog();
  }
  void SetUp() override {
    farmsim::Options o;
    o.bufferSize = kOddBuffer;
    sim_ = std::make_unique<farmsim::FarmSim>(o);
    ASSERT_TRUE(sim_->start().ok());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    sim_->stop();
  }

  // A local client relayed to a simulator connection of token: the relay
  // accepts it, dials the simulator, runs the handshake, then copies on a
  // strand of its own. Relayed() turns true once copyConnection returned and
  // both sockets are closed.
  Client Start(const std::string& token, farmsim::TokenConfig cfg) {
    EXPECT_TRUE(sim_->SetToken(token, std::move(cfg)).ok());
    auto acceptor = std::make_shared<tcp::acceptor>(
        io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const int port = acceptor->local_endpoint().port();
    const std::string addr = "127.0.0.1:" + std::to_string(sim_->port());
    const asio::any_io_executor strand = asio::make_strand(io_);
    asio::co_spawn(
        strand,
        [this, acceptor, strand, addr, token]() -> asio::awaitable<void> {
          auto [aec, clientConn] =
              co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
          if (aec) co_return;
          auto dialed = co_await dialRemote(addr, 2s);
          if (!dialed.conn.ok()) co_return;
          tcp::socket targetConn = std::move(dialed.conn).value();
          auto platform = co_await authConnection(Context(), addr, token, targetConn, 2s);
          if (!platform.ok()) co_return;
          co_await copyConnection(clientConn, targetConn, opts_);
          closeConn(targetConn);
          closeConn(clientConn);
          done_ = true;
        },
        asio::detached);
    return Client::Dial(port);
  }
  bool Relayed() {
    return WaitFor([&] { return done_.load(); }, 30s);
  }

  // Both ends of a relay in the test's hand, with no handshake: local plays
  // the local tool, farm the farm. Blocking sockets of an io_context that
  // nothing runs; every wait on them is bounded by Ends().
  struct Peers {
    explicit Peers(asio::io_context& io) : local(io), farm(io) {}
    tcp::socket local, farm;
  };
  std::unique_ptr<Peers> StartBare() {
    auto peers = std::make_unique<Peers>(peerIo_);
    const tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
    const asio::any_io_executor strand = asio::make_strand(io_);
    tcp::acceptor localSide(peerIo_, any), farmSide(peerIo_, any);
    auto clientConn = std::make_shared<tcp::socket>(strand);
    auto targetConn = std::make_shared<tcp::socket>(strand);
    peers->local.connect(localSide.local_endpoint());
    localSide.accept(*clientConn);
    targetConn->connect(farmSide.local_endpoint());
    farmSide.accept(peers->farm);
    asio::co_spawn(
        strand,
        [this, clientConn, targetConn]() -> asio::awaitable<void> {
          co_await copyConnection(*clientConn, *targetConn, opts_);
          closeConn(*targetConn);
          closeConn(*clientConn);
          done_ = true;
        },
        asio::detached);
    return peers;
  }

  static End Ends(tcp::socket& s, std::chrono::milliseconds bound = 5s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !zel::testing::sock::WaitReadable(
                                   static_cast<zel::testing::sock::Socket>(s.native_handle()),
                                   static_cast<int>(left.count())))
        return End::kNotWithinBound;
      boost::system::error_code ec;
      s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::eof) return End::kEndOfStream;
      if (ec == asio::error::connection_reset) return End::kReset;
      if (ec) return End::kOtherError;
    }
  }

  // How s's stream ends once act() has run, seen by a read already pending
  // on s when the end arrives. Windows (Wine at least) reports a reset only
  // to a read that waits for it: a reset that arrived before the read is
  // read as an end of stream. The read runs on peerIo_, bounded.
  End EndsAfter(tcp::socket& s, const std::function<void()>& act,
                std::chrono::milliseconds bound = 5s) {
    std::optional<End> end;
    char buf[4096];
    std::function<void(const boost::system::error_code&, std::size_t)> onRead =
        [&](const boost::system::error_code& ec, std::size_t) {
          if (!ec) {
            s.async_read_some(asio::buffer(buf), onRead);  // bytes: read on
          } else if (ec == asio::error::eof) {
            end = End::kEndOfStream;
          } else if (ec == asio::error::connection_reset) {
            end = End::kReset;
          } else if (ec != asio::error::operation_aborted) {
            end = End::kOtherError;
          }
        };
    s.async_read_some(asio::buffer(buf), onRead);
    act();
    peerIo_.restart();
    peerIo_.run_for(bound);
    if (!end) {
      // Nothing within the bound: the read goes, before buf does.
      boost::system::error_code ignored;
      s.cancel(ignored);
      peerIo_.restart();
      peerIo_.run();
    }
    return end.value_or(End::kNotWithinBound);
  }

  static farmsim::TokenConfig Remote(Mode mode, std::uint64_t sourceBytes = 0) {
    farmsim::TokenConfig cfg;
    cfg.mode = mode;
    cfg.sourceBytes = sourceBytes;
    return cfg;
  }

  RelayOptions opts_ = [] {
    RelayOptions o;
    o.bufferSize = kOddBuffer;
    return o;
  }();
  std::unique_ptr<farmsim::FarmSim> sim_;
  asio::io_context peerIo_;  // the test's own peers; run only by EndsAfter
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
};

// Bytes that no shift or repetition of themselves matches.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::size_t FirstDifference(const std::string& a, const std::string& b) {
  const auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return n;
}

// The fault this guards against: a client that sends its request, ends its
// half and reads the answer got only the first few bytes back.
TEST_F(CopyConnectionTest, ManyBytesBothWaysAtOnceThenTheLocalEndOfStreamIsPassedOn) {
  const std::string payload = Pattern(3 * 1024 * 1024 + 123);
  LogMark mark;
  Client c = Start("echo", Remote(Mode::kEcho));
  ASSERT_TRUE(c.valid());

  // The echo comes back while we still send: both directions carry the
  // whole payload at the same time.
  std::thread writer([&] {
    EXPECT_TRUE(c.Send(payload));
    c.ShutdownWrite();
  });
  std::string back;
  EXPECT_TRUE(c.WaitClosed(30s, &back));
  writer.join();
  ASSERT_EQ(back.size(), payload.size());
  EXPECT_EQ(FirstDifference(back, payload), payload.size()) << "the first byte that differs";

  ASSERT_TRUE(Relayed());
  EXPECT_EQ(sim_->Stats("echo").received, payload.size());
  const std::string n = std::to_string(payload.size());
  EXPECT_EQ(mark.Count({"WARN copy conn from clientConn to targetConn, clientConn conn send EOF, "
                        "already copy " +
                        n + " bytes"}),
            1u);
  EXPECT_EQ(mark.Count({"INFO copy from clientConn to targetConn stopped, shut down targetConn "
                        "for writing"}),
            1u);
  EXPECT_EQ(mark.Count({"WARN copy conn from targetConn to clientConn, targetConn conn send EOF, "
                        "already copy " +
                        n + " bytes"}),
            1u);
  EXPECT_EQ(mark.Count({" err "}), 0u) << "no direction ended in an error";
}

// A direction gives its buffer back each time its socket runs dry and takes
// one again when bytes arrive, from a store that every relay of a thread
// shares. The faults this guards against: a buffer handed to two directions
// at once (bytes of one connection in another's stream), or a read into a
// buffer that was given back (bytes lost or out of order).
TEST_F(CopyConnectionTest, RelaysThatPauseAndResumeKeepTheirOwnBytesInOrder) {
  constexpr std::size_t kRelays = 4;
  // Burst sizes around the buffer's: one byte, a message, a buffer and one
  // more, several buffers.
  const std::vector<std::size_t> bursts = {1, 64, kOddBuffer, kOddBuffer + 1, 3 * kOddBuffer + 7};
  constexpr std::size_t kRounds = 8;
  constexpr std::size_t kSlowBytes = 8 * 1024 * 1024;  // more than loopback buffers hold
  std::vector<Client> clients;
  for (std::size_t i = 0; i < kRelays; ++i) {
    clients.push_back(Start("echo", Remote(Mode::kEcho)));
    ASSERT_TRUE(clients.back().valid());
  }
  // One stream cut in pieces: no piece equals another.
  std::size_t perRound = 0;
  for (std::size_t b : bursts) perRound += b;
  const std::string all = Pattern(kRelays * kRounds * perRound + kSlowBytes);
  // Meanwhile one more relay whose tool does not read: its directions wait
  // to write while holding their large buffers.
  const std::string slowPayload = all.substr(all.size() - kSlowBytes);
  Client slow = Start("echo", Remote(Mode::kEcho));
  ASSERT_TRUE(slow.valid());
  std::thread slowWriter([&] { EXPECT_TRUE(slow.Send(slowPayload)); });
  std::size_t at = 0;
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (std::size_t b : bursts) {
      // Every relay has a burst in flight at once, then all idle again.
      std::vector<std::string> sent;
      for (auto& c : clients) {
        sent.push_back(all.substr(at, b));
        at += b;
        EXPECT_TRUE(c.Send(sent.back()));
      }
      for (std::size_t i = 0; i < kRelays; ++i) {
        const std::string back = clients[i].Read(b, 10s);
        EXPECT_EQ(back.size(), b) << "relay " << i << ", round " << round;
        EXPECT_EQ(FirstDifference(back, sent[i]), b)
            << "the first byte that differs, relay " << i << ", round " << round;
      }
    }
  }
  const std::string slowBack = slow.Read(kSlowBytes, 30s);
  if (slowBack.size() != kSlowBytes) slow.ShutdownWrite();  // wakes a writer that would wait on
  slowWriter.join();
  ASSERT_EQ(slowBack.size(), kSlowBytes);
  EXPECT_EQ(FirstDifference(slowBack, slowPayload), kSlowBytes) << "the first byte that differs";
}

TEST_F(CopyConnectionTest, TheRemoteEndsFirstAndTheLocalSideSendsOn) {
  LogMark mark;
  Client c = Start("source", Remote(Mode::kSource, 300'000));
  ASSERT_TRUE(c.valid());

  std::string got;
  EXPECT_TRUE(c.WaitClosed(10s, &got)) << "the remote's end of stream reaches the local side";
  ASSERT_EQ(got.size(), 300'000u);
  for (std::size_t k = 0; k < got.size(); ++k)
    ASSERT_EQ(static_cast<unsigned char>(got[k]), k % 251) << k;
  EXPECT_FALSE(done_.load()) << "the other direction is still open";

  const std::string late = Pattern(1000);
  EXPECT_TRUE(c.Send(late));
  c.ShutdownWrite();
  EXPECT_TRUE(WaitFor([&] { return sim_->Stats("source").received == late.size(); }));
  ASSERT_TRUE(Relayed());
  EXPECT_EQ(mark.Count({"copy conn from targetConn to clientConn, targetConn conn send EOF, "
                        "already copy 300000 bytes"}),
            1u);
  EXPECT_EQ(mark.Count({"copy conn from clientConn to targetConn, clientConn conn send EOF, "
                        "already copy 1000 bytes"}),
            1u);
}

// A reset while a megabyte is in flight: both sockets are closed at once.
TEST_F(CopyConnectionTest, AResetInTheMiddleClosesBothSides) {
  Client c = Start("reset", Remote(Mode::kEcho));
  ASSERT_TRUE(c.valid());
  ASSERT_TRUE(Echoes(c, "before"));
  LogMark mark;

  // Never read: the echo backs up into the relay, which is then writing to
  // us when the reset comes.
  ASSERT_TRUE(c.Send(Pattern(1024 * 1024)));
  ASSERT_TRUE(zel::testing::sock::ResetOnClose(c.socket()));
  c.Close();  // with a zero linger: a reset, not an end of stream

  ASSERT_TRUE(Relayed());
  EXPECT_TRUE(WaitFor([&] { return sim_->Stats("reset").closed == 1; }))
      << "the remote connection is closed too";
  // The direction that meets the reset closes both. (The socket reports a
  // reset once: the other direction may then read a plain end of stream.
  // Windows may report a write into the reset as an aborted connection.)
  std::size_t failed = 0;
  for (auto e :
       {asio::error::connection_reset, asio::error::broken_pipe, asio::error::connection_aborted})
    failed += mark.Count({"WARN copy conn from ", " err ", SystemText(e)});
  EXPECT_GE(failed, 1u);
  EXPECT_GE(mark.Count({"stopped, close clientConn and targetConn"}), 1u);
}

TEST_F(CopyConnectionTest, AHalfClosedRelayWithNoByteMovingIsClosedAtTheBound) {
  opts_.halfCloseIdle = 100ms;
  LogMark mark;
  Client c = Start("quiet", Remote(Mode::kSource, 0));  // ends its side right after the reply
  ASSERT_TRUE(c.valid());

  std::string got;
  EXPECT_TRUE(c.WaitClosed(5s, &got));
  EXPECT_EQ(got, "");
  // We keep our half open and say nothing.
  ASSERT_TRUE(Relayed());
  EXPECT_TRUE(WaitFor([&] { return sim_->Stats("quiet").closed == 1; }));
  EXPECT_EQ(
      mark.Count({"WARN copy conn from clientConn to targetConn err read tcp ", ": i/o timeout"}),
      1u);
}

// What one side does to its connection reaches the other side as the same
// kind of end: a client must be able to tell "the device finished" from
// "the farm broke off", and a farm a tool that quit from one that crashed.
TEST_F(CopyConnectionTest, EachSidesEndReachesTheOtherAsTheSameKindOfEnd) {
  struct Case {
    const char* name;
    bool farmActs;  // else the local tool acts
    bool reset;     // else it ends its stream
  };
  const Case cases[] = {
      {"the farm resets", true, true},
      {"the local tool resets", false, true},
      {"the farm ends its stream", true, false},
      {"the local tool ends its stream", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    done_ = false;
    auto peers = StartBare();
    tcp::socket& actor = c.farmActs ? peers->farm : peers->local;
    tcp::socket& other = c.farmActs ? peers->local : peers->farm;
    // Bytes through first, so that the relay is in full flow.
    ASSERT_EQ(asio::write(actor, asio::buffer("ping", 4)), 4u);
    char got[4];
    ASSERT_EQ(zel::testing::sock::WaitReadable(
                  static_cast<zel::testing::sock::Socket>(other.native_handle()), 5000),
              true);
    ASSERT_EQ(asio::read(other, asio::buffer(got)), 4u);
    const End end = EndsAfter(other, [&] {
      if (c.reset) {
        actor.set_option(asio::socket_base::linger(true, 0));
        actor.close();
      } else {
        actor.shutdown(tcp::socket::shutdown_send);
      }
    });
    EXPECT_EQ(end, c.reset ? End::kReset : End::kEndOfStream);
    if (!c.reset) {
      // A half-close: the other way still carries bytes.
      ASSERT_EQ(asio::write(other, asio::buffer("pong", 4)), 4u);
      ASSERT_TRUE(zel::testing::sock::WaitReadable(
          static_cast<zel::testing::sock::Socket>(actor.native_handle()), 5000));
      EXPECT_EQ(asio::read(actor, asio::buffer(got)), 4u);
      other.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(Ends(actor), End::kEndOfStream);
    }
    EXPECT_TRUE(Relayed());
  }
}

// A farm that takes the handshake and then neither reads nor closes: the
// relay's write to it waits forever, and the local tool's end of stream
// sits unseen behind the bytes the relay cannot pass on. The relay must not
// hold its two sockets for ever: a write to the farm that moves no byte for
// the idle bound ends it, as a half-closed idle relay does.
TEST_F(CopyConnectionTest, AFarmThatTakesNoByteIsGivenTheIdleBound) {
  opts_.halfCloseIdle = 200ms;
  LogMark mark;
  auto peers = StartBare();
  // Fill every buffer on the way: the farm's, the relay's, then ours.
  peers->local.non_blocking(true);
  const std::string chunk = Pattern(64 * 1024);
  std::size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = peers->local.write_some(asio::buffer(chunk), ec);
    sent += n;
    if (ec == asio::error::would_block) {
      // The relay may still be draining; full means full for a while.
      std::this_thread::sleep_for(50ms);
      if (peers->local.write_some(asio::buffer(chunk), ec) == 0 && ec == asio::error::would_block)
        break;
    }
    ASSERT_FALSE(ec && ec != asio::error::would_block) << ec.message();
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the buffers never filled";
  }
  ASSERT_GT(sent, 0u);
  peers->local.shutdown(tcp::socket::shutdown_send);  // the tool is done

  ASSERT_TRUE(WaitFor([&] { return done_.load(); }, 10s)) << "the relay still holds both sockets";
  EXPECT_EQ(
      mark.Count({"WARN copy conn from clientConn to targetConn err write tcp ", ": i/o timeout"}),
      1u);
  EXPECT_EQ(
      mark.Count({"WARN copy conn from targetConn to clientConn err read tcp ", ": i/o timeout"}),
      1u);
}

// Reads s until its end of stream, each wait bounded; what arrived, and
// false when the stream did not end well within the bound.
bool ReadToEnd(tcp::socket& s, std::string* got, std::chrono::milliseconds bound = 30s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  char buf[64 * 1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !zel::testing::sock::WaitReadable(
                                 static_cast<zel::testing::sock::Socket>(s.native_handle()),
                                 static_cast<int>(left.count())))
      return false;
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    got->append(buf, n);
    if (ec == asio::error::eof) return true;
    if (ec) return false;
  }
}

// Pipes this process holds open (two descriptors each); -1 where the
// platform cannot tell.
int OpenPipes() {
#ifdef __linux__
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;  // a descriptor closed meanwhile has no link any more
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("pipe:", 0) == 0) ++n;
  }
  return n / 2;
#else
  return -1;
#endif
}

// Linux splices; RelayPipe::supported() must say so there.
#ifdef __linux__
constexpr bool kPlatformSplices = true;
#else
constexpr bool kPlatformSplices = false;
#endif

// The two ways a direction moves bulk bytes: through its large buffer, and
// (where the platform can) socket to socket through a pipe.
struct BulkCase {
  const char* name;
  bool splice;
};
const BulkCase kBulkCases[] = {{"copying", false}, {"splicing", true}};

// Both directions in full flow at once, well past the small buffer, then
// each side ends its half after its last byte. The faults this guards
// against: bytes left in a pipe or buffer when the end of stream is passed
// on (the peer sees a short stream), a byte count that misses what a burst
// moved, or a burst that takes the other direction's bytes.
TEST_F(CopyConnectionTest, BulkBothWaysThenEachHalfCloseArrivesAfterTheLastByte) {
  const std::string up = Pattern(5 * 1024 * 1024 + 77);
  const std::string down(up.rbegin(), up.rend());
  for (const BulkCase& c : kBulkCases) {
    SCOPED_TRACE(c.name);
    done_ = false;
    opts_.splice = c.splice;
    LogMark mark;
    auto peers = StartBare();
    std::thread localWriter([&] {
      boost::system::error_code ec;
      asio::write(peers->local, asio::buffer(up), ec);
      EXPECT_FALSE(ec) << ec.message();
      peers->local.shutdown(tcp::socket::shutdown_send, ec);
    });
    std::thread farmWriter([&] {
      boost::system::error_code ec;
      asio::write(peers->farm, asio::buffer(down), ec);
      EXPECT_FALSE(ec) << ec.message();
      peers->farm.shutdown(tcp::socket::shutdown_send, ec);
    });
    std::string atFarm, atLocal;
    std::thread farmReader([&] { EXPECT_TRUE(ReadToEnd(peers->farm, &atFarm)); });
    const bool localEnded = ReadToEnd(peers->local, &atLocal);
    farmReader.join();
    localWriter.join();
    farmWriter.join();
    EXPECT_TRUE(localEnded);
    ASSERT_EQ(atFarm.size(), up.size());
    ASSERT_EQ(atLocal.size(), down.size());
    EXPECT_EQ(FirstDifference(atFarm, up), up.size()) << "the first byte that differs";
    EXPECT_EQ(FirstDifference(atLocal, down), down.size()) << "the first byte that differs";
    ASSERT_TRUE(Relayed());
    EXPECT_EQ(mark.Count({"copy conn from clientConn to targetConn, clientConn conn send EOF, "
                          "already copy " +
                          std::to_string(up.size()) + " bytes"}),
              1u);
    EXPECT_EQ(mark.Count({"copy conn from targetConn to clientConn, targetConn conn send EOF, "
                          "already copy " +
                          std::to_string(down.size()) + " bytes"}),
              1u);
    EXPECT_EQ(mark.Count({" err "}), 0u) << "no direction ended in an error";
  }
}

// A local tool that reads nothing while the farm sends: the relay stops
// taking the farm's bytes once the tool's socket is full, holding one
// buffer or one pipe (of at most bufferSize bytes) for it and nothing per
// byte more; then every byte arrives in order. The faults this guards
// against: a relay that keeps reading into memory a slow reader cannot
// drain, a spliced direction that takes a pipe more than once or keeps none
// and copies after all, and bytes lost in a pipe a writer waited on.
TEST_F(CopyConnectionTest, ASlowReaderHoldsTheFarmBackAndThenGetsEveryByte) {
  // Far more than the loopback buffers of both connections and one buffer
  // or pipe hold together; a relay that buffers without bound takes it all.
  constexpr std::size_t kLimit = 256 * 1024 * 1024;
  const std::string chunk = Pattern(64 * 1024 + 251);
  for (const BulkCase& c : kBulkCases) {
    SCOPED_TRACE(c.name);
    done_ = false;
    opts_.splice = c.splice;
    const bool spliced = c.splice && kPlatformSplices;
    EXPECT_EQ(RelayPipe::supported(), kPlatformSplices);
    LogMark mark;
    const int pipesBefore = OpenPipes();
    auto peers = StartBare();
    peers->farm.non_blocking(true);
    std::string sent;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          peers->farm.write_some(asio::buffer(chunk.data() + sent.size() % 251, 64 * 1024), ec);
      sent.append(chunk.data() + sent.size() % 251, n);
      if (ec == asio::error::would_block) {
        // The relay may still be moving bytes; full means full for a while.
        std::this_thread::sleep_for(100ms);
        const std::size_t more =
            peers->farm.write_some(asio::buffer(chunk.data() + sent.size() % 251, 64 * 1024), ec);
        sent.append(chunk.data() + sent.size() % 251, more);
        if (more == 0 && ec == asio::error::would_block) break;
      }
      ASSERT_FALSE(ec && ec != asio::error::would_block) << ec.message();
      ASSERT_LT(sent.size(), kLimit) << "the relay never stopped taking the farm's bytes";
    }
    if (pipesBefore >= 0) {
      // The burst's first read fills the buffer (spliced or not), so the
      // relay may wait with the buffer rather than with a pipe.
      EXPECT_LE(OpenPipes() - pipesBefore, spliced ? 1 : 0) << "pipes held by the waiting relay";
    }
    peers->farm.non_blocking(false);
    peers->farm.shutdown(tcp::socket::shutdown_send);
    std::string got;
    EXPECT_TRUE(ReadToEnd(peers->local, &got));
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_EQ(FirstDifference(got, sent), sent.size()) << "the first byte that differs";
    peers->local.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(Ends(peers->farm), End::kEndOfStream);
    ASSERT_TRUE(Relayed());
    EXPECT_EQ(mark.Count({"copy conn from targetConn to clientConn, targetConn conn send EOF, "
                          "already copy " +
                          std::to_string(sent.size()) + " bytes"}),
              1u);
    if (pipesBefore >= 0) {
      // The emptied pipe waits in its loop's pool for the next burst.
      EXPECT_LE(OpenPipes() - pipesBefore, spliced ? 1 : 0) << "pipes outlived their relay";
    }
  }
}

// A message that arrives in one piece leaves in one write, copied or
// spliced, at every size around the relay's thresholds: the small buffer
// (128 bytes), the splice threshold (16 KiB) and the large buffer (256 KiB).
// The fault this guards against: a message of a few hundred bytes to a few
// KiB split into two writes (two segments, each a round trip's worth of
// delay to a peer that acknowledges late). Messages larger than one
// loopback segment may arrive in several reads; they are only checked byte
// for byte.
TEST_F(CopyConnectionTest, AMessageReadInOnePieceLeavesInOneWrite) {
  constexpr std::size_t kOneSegment = 60'000;  // below loopback's 64 KiB segments
  const std::size_t sizes[] = {1,
                               127,
                               128,
                               129,
                               4096,
                               16 * 1024 - 1,
                               16 * 1024,
                               16 * 1024 + 1,
                               kOneSegment,
                               70'000,
                               256 * 1024 - 1,
                               256 * 1024,
                               256 * 1024 + 1};
  const std::string pattern = Pattern(256 * 1024 + 1);
  for (const BulkCase& c : kBulkCases) {
    SCOPED_TRACE(c.name);
    done_ = false;
    RelayCounters counters;
    opts_ = RelayOptions{};
    opts_.splice = c.splice;
    opts_.counters = &counters;
    auto peers = StartBare();
    // Room for the whole message at once, so that it leaves in one send.
    peers->local.set_option(asio::socket_base::send_buffer_size(1024 * 1024));
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(size);
      const std::string message = pattern.substr(0, size);
      const auto writesBefore = counters.writes.load();
      boost::system::error_code ec;
      asio::write(peers->local, asio::buffer(message), ec);
      ASSERT_FALSE(ec) << ec.message();
      std::string got(size, '\0');
      asio::read(peers->farm, asio::buffer(got), ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(FirstDifference(got, message), size) << "the first byte that differs";
      if (size <= kOneSegment) {
        EXPECT_EQ(counters.writes.load() - writesBefore, 1u) << "writes for one message";
      }
      if (size < 16 * 1024) {
        EXPECT_EQ(counters.splicedBytes.load(), 0u) << "a message below the threshold spliced";
      }
    }
    peers->local.shutdown(tcp::socket::shutdown_send);
    peers->farm.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(Ends(peers->farm), End::kEndOfStream);
    ASSERT_TRUE(Relayed());
    if (!c.splice || !kPlatformSplices) {
      EXPECT_EQ(counters.splicedBytes.load(), 0u);
    }
  }
}

}  // namespace
}  // namespace zel::proxy::testing
