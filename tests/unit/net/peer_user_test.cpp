// The look-up of the user at the far end of a loopback connection, and the
// gate built on it: a connection of this process is its own user's; one
// whose peer went away is refused, never served.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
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

std::string ownId() {
#ifdef _WIN32
  return {};  // a SID: checked by sameAsServer only
#else
  return "uid " + std::to_string(::geteuid());
#endif
}

TEST(PeerUsers, OwnConnectionIsOwnUser) {
  PeerUsers users;
  LoopbackPair c;
  Result<PeerUser> u = users.Lookup(c.pair());
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_TRUE(u->sameAsServer);
  if (!ownId().empty()) {
    EXPECT_EQ(u->id, ownId());
  }
  // The socket is kept: a second look-up on the same object answers too.
  LoopbackPair again;
  EXPECT_TRUE(users.Lookup(again.pair()).ok());
}

TEST(PeerUsers, ConnectionThatWentAwayIsNotServed) {
  PeerUsers users;
  LoopbackPair c;
  const TcpPair pair = c.pair();
  c.client.close();
  // Whether the kernel still holds the closed end for a while or has freed
  // it, its user can no longer be told.
  std::this_thread::sleep_for(50ms);
  Result<PeerUser> u = users.Lookup(pair);
  EXPECT_FALSE(u.ok()) << "served a closed connection as " << u->id;

  PeerGate gate(true);
  const std::optional<std::string> refusal = gate.Refusal(c.server);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->find("its user is unknown"), std::string::npos) << *refusal;
}

TEST(PeerUsers, NoSuchConnection) {
  PeerUsers users;
  LoopbackPair c;
  TcpPair pair = c.pair();
  pair.peerPort = static_cast<std::uint16_t>(pair.peerPort + 1);  // no socket has that four-tuple
  EXPECT_FALSE(users.Lookup(pair).ok());
}

#ifdef _WIN32
// A peer that has not used its socket yet: Windows names its process, Wine
// reports process 0; an owner that cannot be told is refused, saying why.
TEST(PeerUsers, SilentPeerIsOwnUserOrSaysWhyNot) {
  PeerUsers users;
  LoopbackPair c(/*speakFirst=*/false);
  Result<PeerUser> u = users.Lookup(c.pair());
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
  EXPECT_EQ(PeerGate(true).Refusal(c.server), std::nullopt);
  c.client.close();
  EXPECT_EQ(PeerGate(false).Refusal(c.server), std::nullopt) << "the check is off";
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
