// dialRemote on its own: the addresses it refuses before dialling, the bound
// on a dial that never completes, a refused dial, the keepalive of what it
// dials. A local shortage of
// descriptors is in shortage_test.cpp.
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>

#include "net_helpers.h"
#include "proxy/tcp.h"
#include "proxy_fixture.h"
#include "support/process.h"

namespace zel::proxy::testing {
namespace {

// Runs one dial on io, from the calling thread; bounded.
Dialed Dial(asio::io_context& io, const std::string& addr, std::chrono::milliseconds timeout) {
  std::optional<Dialed> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await dialRemote(addr, timeout)); },
      asio::detached);
  io.restart();
  io.run_for(timeout + 5s);
  if (!out) return Dialed{Error("the dial did not finish within its bound and 5 s")};
  return std::move(*out);
}

TEST(DialRemote, RefusesAddressesThatAreNotHostPortWithAPrintableHost) {
  struct Case {
    std::string addr;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:", "invalid port"},
      {"127.0.0.1:65536", "invalid port"},
      {"127.0.0.1:+80", "invalid port"},
      {"a:b:80", "too many colons in address"},
      {"[::1:80", "missing ']' in address"},
      {"farm.example\n[2024-05-06T10:11:12Z]  INFO forged:80",
       "host holds a character that is not printable"},
      {"\x1b[31mred:80", "host holds a character that is not printable"},
      {"tab\there:80", "host holds a character that is not printable"},
      {"with space:80", "host holds a character that is not printable"},
      {"del\x7f:80", "host holds a character that is not printable"},
      {"nel\xc2\x85:80", "host holds a character that is not printable"},
      {"raw\x9b:80", "host holds a character that is not printable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const std::string want = "dial tcp " + c.addr + ": " + c.reason;
    EXPECT_EQ(checkRemoteAddr(c.addr).text(), want);
    asio::io_context io;
    const Dialed d = Dial(io, c.addr, 1s);
    ASSERT_FALSE(d.conn.ok());
    EXPECT_EQ(d.conn.error().text(), want);
    EXPECT_FALSE(d.localShortage);
  }
  for (const std::string good : {"127.0.0.1:1", "[::1]:80", "farm.example:443", ":80"})
    EXPECT_TRUE(checkRemoteAddr(good).ok()) << good;
}

TEST(DialRemote, ADialThatNeverCompletesFailsAtItsBound) {
  FullBacklog full;
  ASSERT_TRUE(full.ok());
  asio::io_context io;
  const Dialed d = Dial(io, full.addr(), 200ms);
  ASSERT_FALSE(d.conn.ok());
  EXPECT_EQ(d.conn.error().text(), "dial tcp " + full.addr() + ": i/o timeout");
  EXPECT_FALSE(d.localShortage) << "a silent remote is the remote's failure";
}

TEST(DialRemote, ARefusedDialIsTheRemotesFailure) {
  RefusingPort nowhere;
  asio::io_context io;
  const Dialed d = Dial(io, nowhere.addr(), 2s);
  ASSERT_FALSE(d.conn.ok());
  EXPECT_EQ(d.conn.error().text(), "dial tcp " + nowhere.addr() +
                                       ": connect: " + SystemText(asio::error::connection_refused));
  EXPECT_FALSE(d.localShortage);
}

// A farm named by host name is looked up first; the name may stand for
// addresses that refuse (::1 where only 127.0.0.1 listens) before the one
// that answers.
TEST(DialRemote, AHostNameIsLookedUp) {
  int port = 0;
  sock::Socket listener = sock::ListenLoopback(0, 4, &port);
  ASSERT_NE(listener, sock::kNone);
  asio::io_context io;
  Dialed d = Dial(io, "localhost:" + std::to_string(port), 5s);
  boost::system::error_code ec;
  const auto peer = d.conn.ok() ? d.conn.value().remote_endpoint(ec) : asio::ip::tcp::endpoint();
  sock::Close(listener);
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().text();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(peer.port(), port);
  EXPECT_TRUE(peer.address().is_loopback()) << peer.address().to_string();
}

// A name nobody knows fails the lookup, with the name in the reason, as the
// remote's failure. Run where no query can leave the machine: the test runs
// itself again in a network namespace of its own (only a loopback, and
// that one down), which needs root and unshare(1).
constexpr const char* kInNetNs = "ZEL_TEST_IN_NETNS";

TEST(DialRemote, AnUnknownHostNameFailsTheLookup) {
#ifdef _WIN32
  GTEST_SKIP() << "network namespaces are Linux's";
#else
  const std::string addr = "no-such-host.invalid:80";
  if (std::getenv(kInNetNs) != nullptr) {
    asio::io_context io;
    const Dialed d = Dial(io, addr, 5s);
    ASSERT_FALSE(d.conn.ok());
    const std::string want = "dial tcp " + addr + ": lookup no-such-host.invalid: ";
    EXPECT_EQ(d.conn.error().text().rfind(want, 0), 0u) << d.conn.error().text();
    EXPECT_GT(d.conn.error().text().size(), want.size()) << "the resolver's reason is missing";
    EXPECT_FALSE(d.localShortage);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  std::vector<std::string> env = zel::testing::CurrentEnvironment();
  env.push_back(std::string(kInNetNs) + "=1");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const zel::testing::Outcome o = zel::testing::RunProcess(
      {"/usr/bin/unshare", "-n", std::filesystem::read_symlink("/proc/self/exe").string(),
       std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
      env, ".", std::chrono::milliseconds(30000));
  if (o.status != 0 && o.out.find("[ RUN      ]") == std::string::npos) {
    GTEST_SKIP() << "no network namespace here: " << o.err;
  }
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out;
#endif
}

// Every farm socket (the link's probe, the watch's checks, each relay) is
// dialled here: with keepalive on it, a farm host that vanishes without a
// word is noticed after 30 s of silence and three unanswered probes 10 s
// apart, instead of holding the relay for ever.
TEST(DialRemote, DialledSocketsProbeASilentFarm) {
  int port = 0;
  sock::Socket listener = sock::ListenLoopback(0, 4, &port);
  ASSERT_NE(listener, sock::kNone);
  asio::io_context io;
  Dialed d = Dial(io, "127.0.0.1:" + std::to_string(port), 2s);
  sock::Close(listener);
  ASSERT_TRUE(d.conn.ok()) << d.conn.error().text();
  asio::ip::tcp::socket& s = d.conn.value();
  asio::socket_base::keep_alive on;
  s.get_option(on);
  EXPECT_TRUE(on.value());
#ifndef _WIN32
  // Windows sets the three through an ioctl that cannot be read back.
  for (auto [name, option, want] : {std::tuple{"TCP_KEEPIDLE", TCP_KEEPIDLE, 30},
                                    std::tuple{"TCP_KEEPINTVL", TCP_KEEPINTVL, 10},
                                    std::tuple{"TCP_KEEPCNT", TCP_KEEPCNT, 3}}) {
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(s.native_handle(), IPPROTO_TCP, option, &value, &len), 0) << name;
    EXPECT_EQ(value, want) << name;
  }
#endif
}

}  // namespace
}  // namespace zel::proxy::testing
