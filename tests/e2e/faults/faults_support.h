// The fault suites' fixture: the built zel binary in a temporary folder, a
// server on a free port, the usbmux endpoint on another, fake adb and hdc on
// PATH, the farm simulator in this process (so that a test scripts the
// farm's faults with plain calls), and blocking loopback clients with
// bounded reads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mask.h"
#include "cli/e2e_support.h"
#include "farm_sim.h"
#include "ioskit/plist.h"
#include "ioskit/usbmux.h"
#include "support/socket.h"
#include "support/wait.h"

namespace zel::e2e {

using std::chrono::seconds;

// The byte at offset k of a test stream: 251 is prime, so a stream shifted,
// truncated in the middle or spliced from another never matches by chance.
inline char PatternByte(std::uint64_t k) {
  return static_cast<char>(k % 251);
}
inline std::string Pattern(std::uint64_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = PatternByte(from + i);
  return out;
}

// A blocking loopback client. Every read gives up after the bound set with
// the constructor, so a relay that neither answers nor closes fails the
// test instead of hanging it.
class LocalConn {
 public:
  explicit LocalConn(int port, int readBoundMs = 10000) : readBoundMs_(readBoundMs) {
    s_ = testing::sock::ConnectLoopback(port);
    // A relay that takes no byte fails a send rather than holding it.
    if (s_ != testing::sock::kNone) testing::sock::SetSendTimeout(s_, readBoundMs);
  }
  ~LocalConn() { close(); }
  LocalConn(const LocalConn&) = delete;
  LocalConn& operator=(const LocalConn&) = delete;

  bool connected() const { return s_ != testing::sock::kNone; }
  void close() {
    if (s_ != testing::sock::kNone) testing::sock::Close(s_);
    s_ = testing::sock::kNone;
  }
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const long n = testing::sock::Send(s_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // How a read ended.
  enum class End { kFull, kEof, kError, kTimeout };
  struct Read {
    std::string bytes;
    End end = End::kFull;
  };
  // Up to n bytes; ends early at the end of the stream, an error or when
  // nothing arrives within the bound.
  Read read(std::size_t n) {
    Read r;
    char buf[65536];
    while (r.bytes.size() < n) {
      if (!testing::sock::WaitReadable(s_, readBoundMs_)) {
        r.end = End::kTimeout;
        break;
      }
      const long got = testing::sock::Recv(s_, buf, std::min(sizeof buf, n - r.bytes.size()));
      if (got > 0) {
        r.bytes.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      r.end = got == 0 ? End::kEof : End::kError;
      break;
    }
    return r;
  }
  // Sends text and reads it back in full.
  bool echoes(const std::string& text) { return send(text) && read(text.size()).bytes == text; }
  // A usbmux Connect to the first linked iOS device (local id 1, port
  // 62078) and its answer: true when the endpoint answered Result 0, after
  // which the connection carries the device's bytes.
  bool usbmuxConnects() {
    const std::string request =
        ioskit::UsbmuxPlistMessage(1, ioskit::Plist::Dict()
                                          .set("MessageType", ioskit::Plist::String("Connect"))
                                          .set("DeviceID", ioskit::Plist::Integer(1))
                                          .set("PortNumber", ioskit::Plist::Integer(0x7ef2)));
    if (!send(request)) return false;
    const std::string head = read(ioskit::kUsbmuxHeaderLen).bytes;
    if (head.size() != ioskit::kUsbmuxHeaderLen) return false;
    std::array<std::uint8_t, ioskit::kUsbmuxHeaderLen> bytes{};
    std::copy(head.begin(), head.end(), bytes.begin());
    const auto length = ioskit::DecodeUsbmuxHeader(bytes).length;
    if (length < ioskit::kUsbmuxHeaderLen) return false;
    auto answer = ioskit::DecodeUsbmuxPlist(read(length - ioskit::kUsbmuxHeaderLen).bytes);
    if (!answer.ok()) return false;
    auto number = ioskit::IntegerField(*answer, "Number");
    return number.ok() && *number == 0;
  }

 private:
  testing::sock::Socket s_ = testing::sock::kNone;
  int readBoundMs_;
};

// One POST without a body; the whole answer, or "" when none came within
// the bound.
inline std::string PostRaw(int port, const std::string& path, int boundMs = 5000) {
  LocalConn c(port, boundMs);
  if (!c.connected()) return "";
  if (!c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"))
    return "";
  return c.read(1 << 20).bytes;
}

inline bool Alive(Pid pid) {
  return !testing::WaitProcessEnd(pid, milliseconds(0));
}

// Polls pred every 20 ms until it holds or the bound passes.
inline bool WaitUntil(const std::function<bool()>& pred, milliseconds bound) {
  return testing::WaitFor(pred, bound, milliseconds(20));
}

class FaultsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    zel_ = Env("ZEL_BIN");
    ASSERT_FALSE(zel_.empty()) << "ZEL_BIN names the built zel";
    ASSERT_FALSE(dir_.path().empty());
    bin_ = dir_.path() + "/bin";
    std::filesystem::create_directories(bin_);
    ASSERT_TRUE(testing::WriteFakeTool(bin_, "adb", dir_.path() + "/adb.calls", 0));
    ASSERT_TRUE(testing::WriteFakeTool(bin_, "hdc", dir_.path() + "/hdc.calls", 0));
    port_ = FreePort();
    usbmuxPort_ = FreePort();
    env_ = MakeEnv({{"ZEL_SERVER_PORT", std::to_string(port_)},
                    {"ZEL_USBMUXD_PORT", std::to_string(usbmuxPort_)},
                    {"ZEL_DAEMON", ""},
                    {"PATH", bin_ + testing::kPathListSeparator + Env("PATH")}});
  }

  void TearDown() override {
    EXPECT_EQ(StopServer(zel_, port_, dir_.path()), "");
    EXPECT_FALSE(Listening(port_)) << "the server could not be stopped";
    EXPECT_EQ(AwaitExitIn(dir_.path(), zel_), "");
    farm_.stop();
    EXPECT_EQ(LogFileProblems(dir_.path(), tokens_), "");
    EXPECT_EQ(sanitizer_.Reports(), "") << "a process of this test had a sanitizer report";
  }

  // The farm accepting the given token definitions (farmsim's --token
  // grammar); the remote address.
  std::string startFarm(const std::vector<std::string>& defs) {
    for (const auto& d : defs) {
      auto def = farmsim::ParseTokenDef(d);
      EXPECT_TRUE(def.ok()) << d;
      if (!def.ok()) return "";
      EXPECT_TRUE(farm_.SetToken(def->first, def->second).ok()) << d;
      tokens_.push_back(def->first);
    }
    EXPECT_TRUE(farm_.start().ok());
    return "127.0.0.1:" + std::to_string(farm_.port());
  }

  Outcome zel(std::vector<std::string> args) {
    args.insert(args.begin(), zel_);
    return RunProcess(args, env_, dir_.path(), milliseconds(20000));
  }

  // Links token at remote; the local port of an Android or HarmonyOS NEXT
  // device, the usbmux port for iOS, 0 on failure.
  int link(const std::string& token, const std::string& remote) {
    const Outcome o = zel({"connect", "--token=" + token, remote});
    if (o.out.find("iOS device ok") != std::string::npos) return usbmuxPort_;
    const std::string mark = "assign port 127.0.0.1:";
    const auto at = o.out.find(mark);
    EXPECT_NE(at, std::string::npos) << o.out << o.err;
    if (at == std::string::npos) return 0;
    return std::atoi(o.out.c_str() + at + mark.size());
  }

  // The pid of the server serving port_, or 0.
  Pid serverPid() const {
    std::vector<Pid> pids = ListenerPids(port_);
    // Wine's TCP table names process 0 as a listener's owner: the server is
    // then the one zel process that runs in the test's folder.
    if (pids.size() != 1 || pids[0] <= 0) pids = testing::ProcessesIn(dir_.path(), zel_);
    return pids.size() == 1 ? pids[0] : 0;
  }

  std::string log() const { return ReadLogIn(dir_.path()); }
  bool waitLog(const std::string& what, int times, milliseconds bound) const {
    return WaitUntil([&] { return Count(log(), what) >= times; }, bound);
  }

  std::string zel_;
  TempDir dir_;
  SanitizerLogs sanitizer_{dir_.path()};
  std::string bin_;
  int port_ = 0;
  int usbmuxPort_ = 0;
  std::vector<std::string> env_;
  std::vector<std::string> tokens_;  // never to be found in clear in a log
  farmsim::FarmSim farm_{farmsim::Options{0, 128 * 1024, 2}};
};

}  // namespace zel::e2e
