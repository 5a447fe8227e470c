// The look-up of the user at the far end of a loopback connection, and the
// gate built on it: a connection of this process is its own user's; one
// whose peer went away is refused, never served.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/peer_gate.h"
#include "net/peer_table.h"
#include "net/peer_user.h"
#include "support/platform.h"

#ifndef _WIN32
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cerrno>
#include <cstring>

#include "net/sock_diag.h"
#endif

namespace zel::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback connection of this process: both ends. By default the client
// says a byte before the server accepts, as the clients zel serves speak
// first: Wine names the process that owns a socket only once that process
// has sent or received on it.
struct LoopbackPair {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  tcp::socket client{ioc};
  tcp::socket server{ioc};

  explicit LoopbackPair(bool speakFirst = true) {
    client.connect(acceptor.local_endpoint());
    if (speakFirst) asio::write(client, asio::buffer("x", 1));
    acceptor.accept(server);
  }
  TcpPair pair() const {
    return {server.local_endpoint().address().to_v4().to_uint(), server.local_endpoint().port(),
            server.remote_endpoint().address().to_v4().to_uint(), server.remote_endpoint().port()};
  }
};

// Runs op on ioc until it ends (bounded) and gives what it gave.
template <typename T>
std::optional<T> Await(asio::io_context& ioc, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  ioc.restart();
  ioc.run_for(5s);
  return out;
}

Result<PeerUser> Lookup(asio::io_context& ioc, const TcpPair& pair) {
  std::optional<Result<PeerUser>> u = Await(ioc, asio::use_service<PeerUsers>(ioc).Lookup(pair));
  if (!u) return Error("the look-up did not end within 5 s");
  return std::move(*u);
}

std::optional<std::string> Refusal(const PeerGate& gate, LoopbackPair& c) {
  std::optional<std::optional<std::string>> r = Await(c.ioc, gate.Refusal(c.server));
  if (!r) return "the check did not end within 5 s";
  return *r;
}

std::string ownId() {
#ifdef _WIN32
  return {};  // a SID: checked by sameAsServer only
#else
  return "uid " + std::to_string(::geteuid());
#endif
}

TEST(PeerUsers, OwnConnectionIsOwnUser) {
  LoopbackPair c;
  Result<PeerUser> u = Lookup(c.ioc, c.pair());
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_TRUE(u->sameAsServer);
  if (!ownId().empty()) {
    EXPECT_EQ(u->id, ownId());
  }
  // The socket is kept: a second look-up on the same loop answers too.
  LoopbackPair again;
  EXPECT_TRUE(Lookup(c.ioc, again.pair()).ok());
}

TEST(PeerUsers, ConnectionThatWentAwayIsNotServed) {
  LoopbackPair c;
  const TcpPair pair = c.pair();
  c.client.close();
  // Whether the kernel still holds the closed end for a while or has freed
  // it, its user can no longer be told.
  std::this_thread::sleep_for(50ms);
  Result<PeerUser> u = Lookup(c.ioc, pair);
  EXPECT_FALSE(u.ok()) << "served a closed connection as " << u->id;

  PeerGate gate(true);
  const std::optional<std::string> refusal = Refusal(gate, c);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->find("its user is unknown"), std::string::npos) << *refusal;
}

TEST(PeerUsers, NoSuchConnection) {
  LoopbackPair c;
  TcpPair pair = c.pair();
  pair.peerPort = static_cast<std::uint16_t>(pair.peerPort + 1);  // no socket has that four-tuple
  EXPECT_FALSE(Lookup(c.ioc, pair).ok());
}

// Look-ups under way at once on one loop (run by several threads, as the
// one-loop form of the pool runs it) each get the answer to their own
// question: the owner for the live connections, "gone" for the others.
TEST(PeerUsers, LookupsAtOnceEachGetTheirOwnAnswer) {
  asio::io_context ioc;
  std::vector<std::unique_ptr<LoopbackPair>> conns;
  std::vector<TcpPair> pairs;
  std::vector<bool> live;
  for (int i = 0; i < 16; ++i) {
    conns.push_back(std::make_unique<LoopbackPair>());
    TcpPair p = conns.back()->pair();
    live.push_back(i % 2 == 0);
    // Nobody holds these tuples. The kernel looks a tuple up as an arriving
    // packet would be, so where a socket listens on the made-up peer port
    // (half of them: the first pair's listener) that listener answers.
    if (!live.back()) {
      p.peerPort = i % 4 == 1 ? conns.front()->acceptor.local_endpoint().port()
                              : static_cast<std::uint16_t>(p.peerPort + 1);
    }
    pairs.push_back(p);
  }
  PeerUsers& users = asio::use_service<PeerUsers>(ioc);
  std::vector<std::optional<Result<PeerUser>>> got(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    asio::co_spawn(
        asio::make_strand(ioc),
        [&, i]() -> asio::awaitable<void> { got[i].emplace(co_await users.Lookup(pairs[i])); },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { ioc.run_for(5s); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_TRUE(got[i].has_value()) << i << ": no answer";
    const Result<PeerUser>& u = *got[i];
    if (live[i]) {
      ASSERT_TRUE(u.ok()) << i << ": " << u.error().text();
      EXPECT_TRUE(u->sameAsServer) << i;
    } else {
      EXPECT_FALSE(u.ok()) << i << ": a connection nobody holds was served as " << u->id;
    }
  }
}

#ifdef __linux__
// What one answer datagram says, each part with the number of the request
// it answers: a look-up takes only its own number's part, so a late answer
// to a look-up that gave up, in the same datagram or alone, answers no one
// else. Parts are laid out as the kernel lays them out.
class DiagDatagram {
 public:
  DiagDatagram& Owner(std::uint32_t seq, std::uint32_t uid, std::uint32_t inode = 77,
                      std::uint8_t state = 1 /* established */) {
    inet_diag_msg d{};
    d.idiag_uid = uid;
    d.idiag_inode = inode;
    d.idiag_state = state;
    return Part(SOCK_DIAG_BY_FAMILY, seq, &d, sizeof d);
  }
  DiagDatagram& Err(std::uint32_t seq, int err) {
    nlmsgerr e{};
    e.error = err;
    return Part(NLMSG_ERROR, seq, &e, sizeof e);
  }
  DiagDatagram& Part(std::uint16_t type, std::uint32_t seq, const void* body, std::size_t len) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(len));
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    const std::size_t at = bytes.size();
    bytes.resize(at + NLMSG_ALIGN(h.nlmsg_len));
    std::memcpy(bytes.data() + at, &h, sizeof h);
    std::memcpy(bytes.data() + at + NLMSG_HDRLEN, body, len);
    return *this;
  }
  std::vector<unsigned char> bytes;
};

TEST(SockDiag, EachPartAnswersTheRequestWithItsNumber) {
  constexpr std::uint32_t kOwnUid = 1000;
  const int junk = 0;
  DiagDatagram dg;
  dg.Owner(6, 1001)          // late: another user's, for a request that gave up
      .Owner(7, kOwnUid)     // ours
      .Owner(8, 0)           // root counts as the server's user
      .Err(9, -ENOENT)       // gone
      .Owner(10, 0, 0)       // no inode: closed (time-wait reports uid 0)
      .Err(11, -EPERM)       // refused
      .Owner(15, 0, 77, 10)  // a listener on the peer's port answered a tuple nobody holds
      .Err(12, 0)            // an acknowledgement answers nothing
      .Part(NLMSG_DONE, 13, &junk, sizeof junk);  // neither does another type
  std::vector<unsigned char> truncated = dg.bytes;
  DiagDatagram more;
  more.Owner(14, kOwnUid);
  truncated.insert(truncated.end(), more.bytes.begin(), more.bytes.end() - 4);

  const struct {
    std::uint32_t seq;
    std::string id;  // served as
    bool same;
    std::string error;
  } want[] = {{6, "uid 1001", false, ""},
              {7, "uid 1000", true, ""},
              {8, "uid 0", true, ""},
              {9, "", false, "the peer's socket is gone"},
              {10, "", false, "the peer has closed its socket"},
              {11, "", false, "socket diagnostics: Operation not permitted"},
              {15, "", false, "the peer's socket is gone (a listener answered)"}};
  const std::vector<DiagAnswer> got = DiagAnswers(truncated, kOwnUid);
  ASSERT_EQ(got.size(), std::size(want)) << "the truncated last part is left out";
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seq, want[i].seq) << i;
    if (want[i].error.empty()) {
      ASSERT_TRUE(got[i].user.ok()) << i << ": " << got[i].user.error().text();
      EXPECT_EQ(got[i].user->id, want[i].id) << i;
      EXPECT_EQ(got[i].user->sameAsServer, want[i].same) << i;
    } else {
      ASSERT_FALSE(got[i].user.ok()) << i;
      EXPECT_EQ(got[i].user.error().text(), want[i].error) << i;
    }
  }
}
#endif

#ifdef _WIN32
// A peer that has not used its socket yet: Windows names its process, Wine
// reports process 0; an owner that cannot be told is refused, saying why.
TEST(PeerUsers, SilentPeerIsOwnUserOrSaysWhyNot) {
  LoopbackPair c(/*speakFirst=*/false);
  Result<PeerUser> u = Lookup(c.ioc, c.pair());
  if (u.ok()) {
    EXPECT_TRUE(u->sameAsServer);
  } else {
    EXPECT_EQ(u.error().text(), "the system names no process for the peer's socket");
  }
}
#endif

// The decision Windows makes from its TCP table: the server at
// 127.0.0.1:5038 (process 100, user S-1-5-21-1-2-3-1000) and a client at
// 127.0.0.1:50000. Every table holds the server's own row of the
// connection, the same four numbers the other way round: a look-up that
// took it would find the server and serve anyone.
struct TableCase {
  const char* name;
  std::vector<TcpRow> peerRows;  // besides the server's own row
  std::string user;              // the id expected, when served or refused as another user
  bool same = false;
  std::string error;  // expected when the user cannot be told
};

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::uint32_t kOtherLoopback = 0x7F000002;
constexpr std::uint16_t kServerPort = 5038;
constexpr std::uint16_t kClientPort = 50000;
constexpr std::uint32_t kServerPid = 100;
const std::string kOwnSid = "S-1-5-21-1-2-3-1000";

TcpRow clientRow(std::uint32_t pid, std::uint32_t state = kTcpStateEstablished) {
  return {kLoopback, kClientPort, kLoopback, kServerPort, state, pid};
}

class PeerTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(PeerTableTest, Decides) {
  const TableCase& c = GetParam();
  std::vector<TcpRow> rows = {
      {kLoopback, kServerPort, kLoopback, kClientPort, kTcpStateEstablished, kServerPid}};
  rows.insert(rows.end(), c.peerRows.begin(), c.peerRows.end());
  std::vector<std::uint32_t> asked;
  // Processes 200 and 201 run as the server's user, 300 as another; 400
  // cannot be opened.
  const ProcessUser userOf = [&](std::uint32_t pid) -> Result<std::string> {
    asked.push_back(pid);
    if (pid == 200 || pid == 201) return kOwnSid;
    if (pid == 300) return std::string("S-1-5-21-1-2-3-1001");
    return Error("open it", Error("Access is denied (error 5)"));
  };
  const TcpPair conn{kLoopback, kServerPort, kLoopback, kClientPort};
  Result<PeerUser> u = PeerFromTable(conn, rows, kServerPid, kOwnSid, userOf);
  if (!c.error.empty()) {
    ASSERT_FALSE(u.ok()) << "served as " << u->id;
    EXPECT_EQ(u.error().text(), c.error);
    return;
  }
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(u->id, c.user);
  EXPECT_EQ(u->sameAsServer, c.same);
  EXPECT_LE(asked.size(), 1u) << "one process asked about, at most";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerTableTest,
    ::testing::Values(
        TableCase{"OwnUsersProcess", {clientRow(200)}, kOwnSid, true, ""},
        TableCase{"TheServerItself", {clientRow(kServerPid)}, kOwnSid, true, ""},
        TableCase{"HalfClosedByThePeer", {clientRow(201, kTcpStateFinWait2)}, kOwnSid, true, ""},
        TableCase{"AnotherUsersProcess", {clientRow(300)}, "S-1-5-21-1-2-3-1001", false, ""},
        // Rows that share three of the four numbers belong to others.
        TableCase{
            "OnlyNeighbours",
            {{kLoopback, kClientPort + 1, kLoopback, kServerPort, kTcpStateEstablished, 200},
             {kOtherLoopback, kClientPort, kLoopback, kServerPort, kTcpStateEstablished, 200},
             {kLoopback, kClientPort, kLoopback, kServerPort + 1, kTcpStateEstablished, 200},
             {kLoopback, kClientPort, kOtherLoopback, kServerPort, kTcpStateEstablished, 200}},
            "",
            false,
            "the peer's socket is gone"},
        TableCase{"NoRow", {}, "", false, "the peer's socket is gone"},
        TableCase{"NoProcessNamed",
                  {clientRow(0)},
                  "",
                  false,
                  "the system names no process for the peer's socket"},
        TableCase{"ProcessCannotBeOpened",
                  {clientRow(400)},
                  "",
                  false,
                  "process 400: open it: Access is denied (error 5)"},
        TableCase{"Closing",
                  {clientRow(200, /*TIME_WAIT*/ 11)},
                  "",
                  false,
                  "the peer's socket is closing (state 11)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerGate, ServesOwnUserAndEveryoneWhenOff) {
  LoopbackPair c;
  EXPECT_EQ(Refusal(PeerGate(true), c), std::nullopt);
  c.client.close();
  EXPECT_EQ(Refusal(PeerGate(false), c), std::nullopt) << "the check is off";
}

TEST(RefusalLogLimit, OneLinePerSecond) {
  RefusalLogLimit limit;
  const auto t0 = std::chrono::steady_clock::now();
  const struct {
    std::chrono::milliseconds at;
    bool due;
  } cases[] = {{0ms, true},    {10ms, false},   {999ms, false},
               {1000ms, true}, {1500ms, false}, {2100ms, true}};
  for (const auto& c : cases) EXPECT_EQ(limit.Due(t0 + c.at), c.due) << c.at.count();
}

// Only "1" turns the check off: a value that is not understood keeps it.
TEST(PeerGateFromEnvironment, OnlyOneTurnsTheCheckOff) {
  const char* saved = std::getenv(kAllowOtherUsersEnv);
  const std::string savedValue = saved ? saved : "";
  for (const auto& [value, enforcing] : std::vector<std::pair<std::string, bool>>{
           {"1", false}, {"0", true}, {"", true}, {"yes", true}, {"true", true}, {"on", true}}) {
    zel::testing::SetEnv(kAllowOtherUsersEnv, value);
    EXPECT_EQ(PeerGate::FromEnvironment()->enforcing(), enforcing) << "\"" << value << "\"";
  }
  zel::testing::UnsetEnv(kAllowOtherUsersEnv);
  EXPECT_TRUE(PeerGate::FromEnvironment()->enforcing()) << "unset";
  if (saved) zel::testing::SetEnv(kAllowOtherUsersEnv, savedValue);
}

}  // namespace
}  // namespace zel::net
