// The server out of descriptors: a link that cannot make its socket still
// gets its answer, with the reason, and the log says why.
//
// Its own binary: the open-file limit is the whole process's, and CTest
// reports the binary as skipped, not passed, where it cannot run. POSIX
// only: Windows has no open-file limit to lower.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server_fixture.h"
#include "support/descriptor_shortage.h"

namespace zel::server::testing {
namespace {

using zel::testing::DescriptorShortage;
using zel::testing::PreOpenedFile;

class ShortageTest : public ServerTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's runtime in that build probes memory through a pipe of its
    // own and fails without a free descriptor.
    GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors";
#endif
    ServerTest::SetUp();
  }
};

TEST_F(ShortageTest, ConnectOutOfDescriptorsAnswers400WithTheReason) {
  AddToken("emfile-token-00000001", 0);
  // The server serves: whatever Run opens at its start is open.
  ASSERT_EQ(PostNoBody("/ping").status, 200);
  // Made before the shortage: connect() needs no new descriptor.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // The log's writer opens its file at its first line; in a shortage it
  // could not.
  tracelog::Info("server shortage test: the log is open");
  const PreOpenedFile log(TodayLogPath());
  ASSERT_TRUE(log.ok());

  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.Begin());
  // The server may still be closing the ping's connection; a descriptor
  // freed that way would let the dial succeed. Take it too.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    shortage.TopUp();
  }
  // One descriptor for the server's accept, none for its dial.
  ASSERT_TRUE(shortage.Spare(1));

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string reply;
  if (connected && SendAll(client, HttpRequest("POST", "/connect",
                                               Connect("emfile-token-00000001", farmAddr_)))) {
    reply = ReadToEnd(client, 20s);
  }
  shortage.End();
  ::close(client);
  const std::string logText = log.Read();

  ASSERT_TRUE(connected);
  const Answer a = ParseAnswer(reply);
  EXPECT_EQ(a.status, 400) << reply;
  EXPECT_EQ(a.body.rfind(R"({"ret":400,"msg":"start debug failed:[)", 0), 0u) << a.body;
  EXPECT_NE(a.body.find("Too many open files"), std::string::npos) << a.body;
  EXPECT_NE(logText.find("start debug failed:"), std::string::npos);
  EXPECT_NE(logText.find("Too many open files"), std::string::npos);
  EXPECT_TRUE(Devices().empty());
}

}  // namespace
}  // namespace zel::server::testing
