// The server out of descriptors, end to end: its open-file limit lowered
// under it (prlimit(2), soft and hard, since tests run as root) and more
// local connections than it can hold. It must log, back off, keep the
// device and answer /ping; once descriptors are free it relays again.
//
// Its own binary: CTest reports it as skipped, not passed, where it cannot
// run.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "faults_support.h"

namespace zel::e2e {
namespace {

class ShortageE2E : public FaultsE2E {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The server's sanitizer runtime needs descriptors of its own (UBSan's
    // vptr check probes memory through a pipe) and stops the process when
    // it has none.
    GTEST_SKIP() << "a sanitizer runtime cannot run out of descriptors";
#endif
    FaultsE2E::SetUp();
  }
};

// The number of descriptors a process holds.
int OpenDescriptors(Pid pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

bool SetNoFile(Pid pid, rlim_t limit) {
  const rlimit lim{limit, limit};
  return ::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &lim, nullptr) == 0;
}

TEST_F(ShortageE2E, OutOfDescriptorsTheServerBacksOffAndRecovers) {
  const std::string token = "fault-emfile-token-93aa0c4e";
  const std::string remote = startFarm({token + ",mode=echo"});
  const int port = link(token, remote);
  ASSERT_GT(port, 0);
  const Pid server = serverPid();
  ASSERT_GT(server, 0);
  // Settled: the link's probe and the first check have closed theirs.
  ASSERT_TRUE(WaitUntil([&] { return farm_.OpenConnections() == 0; }, seconds(10)));
  const int idle = OpenDescriptors(server);
  ASSERT_GT(idle, 0);

  // Room for a few relays (two descriptors each) and no more.
  constexpr int kSpare = 12;
  ASSERT_TRUE(SetNoFile(server, static_cast<rlim_t>(idle + kSpare))) << std::strerror(errno);
  const std::string acceptFailed =
      "accept connection failed:accept tcp 127.0.0.1:" + std::to_string(port) +
      ": Too many open files";
  const int failedBefore = Count(log(), acceptFailed);

  std::vector<std::unique_ptr<LocalConn>> conns;
  for (int i = 0; i < 3 * kSpare; ++i) {
    conns.push_back(std::make_unique<LocalConn>(port, 2000));
    ASSERT_TRUE(conns.back()->connected()) << i;  // the kernel's backlog takes them
  }
  // Logged more than once: the loop went on after the first failure.
  const bool logged = waitLog(acceptFailed, failedBefore + 2, seconds(20));
  const bool alive = Alive(server);
  const int held = OpenDescriptors(server);
  // The API still answers meanwhile, more than once: it keeps a descriptor
  // back that the device link cannot take.
  const std::string pong = R"({"ret":200,"msg":"pong"})";
  std::vector<std::string> pings;
  for (int i = 0; i < 3; ++i) pings.push_back(PostRaw(port_, "/ping", 10000));
  // The last ping's descriptor may not be given back yet.
  int stillHeld = 0;
  WaitUntil([&] { return (stillHeld = OpenDescriptors(server)) == idle + kSpare; }, seconds(10));

  // Descriptors back: every held connection ends.
  conns.clear();
  ASSERT_TRUE(alive) << "the server died of the shortage";
  EXPECT_TRUE(logged) << log();
  EXPECT_LE(held, idle + kSpare) << "more descriptors than its limit allows";
  for (const std::string& p : pings) EXPECT_NE(p.find(pong), std::string::npos) << p;
  EXPECT_EQ(stillHeld, idle + kSpare) << "the shortage was over before the pings";
  EXPECT_EQ(Count(log(), "start to clean listener"), 0) << "the device was unlinked";

  // The connections queued meanwhile are taken and end (each may still meet
  // the limit on its way); then the device link serves again, without any
  // restart.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(server) <= idle; }, seconds(15)))
      << OpenDescriptors(server) << " descriptors open, " << idle << " when idle";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return PostRaw(port_, "/ping").find(R"({"ret":200,"msg":"pong"})") != std::string::npos;
      },
      seconds(15)));
  EXPECT_NE(PostRaw(port_, "/devices").find(token), std::string::npos) << "the device was dropped";
  // A connection taken while the last queued ones still churn may yet meet
  // the limit; a fresh one then gets through.
  EXPECT_TRUE(WaitUntil(
      [&] {
        LocalConn after(port, 3000);
        return after.connected() && after.echoes(Pattern(0, 200 * 1024));
      },
      seconds(20)))
      << "no relay after the shortage";
  EXPECT_EQ(serverPid(), server);
  // Nothing held on to a descriptor of a connection that has ended, but for
  // the empty pipes the echo's loop keeps for its next burst (two, of two
  // descriptors each).
  constexpr int kPooledPipes = 4;
  EXPECT_TRUE(
      WaitUntil([&] { return OpenDescriptors(server) <= idle + kPooledPipes; }, seconds(15)))
      << OpenDescriptors(server) << " descriptors open, " << idle << " when idle";
}

}  // namespace
}  // namespace zel::e2e
