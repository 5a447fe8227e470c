// Every listener (API port, device ports, usbmux endpoint) takes its port
// alone: a port that another socket listens on fails to listen, on Windows
// (SO_EXCLUSIVEADDRUSE; SO_REUSEADDR there would take the port over) as on
// Linux, and the port is free again once its listener has closed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cctype>

#include "proxy/tcp.h"
#include "support/socket.h"

namespace zel::proxy {
namespace {

namespace sock = zel::testing::sock;

TEST(Listen, APortInUseFailsToListenUntilItsListenerCloses) {
  asio::io_context ioc;
  auto first = listenTcp(ioc.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const unsigned short port = (*first)->local_endpoint().port();

  auto second = listenTcp(ioc.get_executor(), "127.0.0.1", port);
  ASSERT_FALSE(second.ok()) << "a second listener took port " << port;
  const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: ";
  const std::string text = second.error().text();
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // The cause in words, also on Windows, whose C runtime has none for
  // Winsock codes ("Unknown error (10048)").
  const std::string cause = text.substr(prefix.size());
  EXPECT_TRUE(!cause.empty() && std::isalpha(static_cast<unsigned char>(cause[0]))) << text;
  EXPECT_EQ(cause.find("Unknown error"), std::string::npos) << text;
  EXPECT_NE(cause.rfind("error ", 0), 0u) << text;

  // Another program's listener on our port fails too.
  int bound = 0;
  const sock::Socket other = sock::ListenLoopback(port, 1, &bound);
  EXPECT_EQ(other, sock::kNone) << "another program listens on port " << bound;
  sock::Close(other);

  (*first)->close();
  auto third = listenTcp(ioc.get_executor(), "127.0.0.1", port);
  EXPECT_TRUE(third.ok()) << third.error().text();
}

// And the other way round: a port another program holds is not ours.
TEST(Listen, APortAnotherProgramHoldsFailsToListen) {
  int port = 0;
  const sock::Socket other = sock::ListenLoopback(0, 1, &port);
  ASSERT_NE(other, sock::kNone);
  asio::io_context ioc;
  auto mine = listenTcp(ioc.get_executor(), "127.0.0.1", static_cast<unsigned short>(port));
  EXPECT_FALSE(mine.ok()) << "took port " << port << " from its listener";
  sock::Close(other);
}

}  // namespace
}  // namespace zel::proxy
