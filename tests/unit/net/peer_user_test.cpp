// The look-up of the user at the far end of a loopback connection, and the
// gate built on it: a connection of this process is its own user's; one
// whose peer went away is refused, never served.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <thread>

#include "net/peer_gate.h"
#include "net/peer_user.h"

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

}  // namespace
}  // namespace zel::net
