// zel end to end: the built zel and farmsim binaries in a temporary folder,
// the server on a free port (ZEL_SERVER_PORT), fake adb and hdc on PATH that
// record their arguments. Every test stops every server it started, also
// when it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cli/e2e_support.h"
#include "ioskit/usbmux.h"
#include "support/blocking_client.h"
#include "support/fake_http_server.h"
#include "support/socket.h"

namespace zel::e2e {
namespace {

using std::chrono::seconds;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    zel_ = Env("ZEL_BIN");
    farmsim_ = Env("FARMSIM_BIN");
    ASSERT_FALSE(zel_.empty()) << "ZEL_BIN names the built zel";
    ASSERT_FALSE(farmsim_.empty()) << "FARMSIM_BIN names the built farmsim";
    ASSERT_FALSE(dir_.path().empty());
    bin_ = dir_.path() + "/bin";
    std::filesystem::create_directories(bin_);
    fakeTool("adb", 0);
    fakeTool("hdc", 0);
    port_ = FreePort();
    // The usbmux endpoint on a free port too, so that this runs beside a
    // zel that holds 27015.
    usbmuxPort_ = FreePort();
    // iOS tools pointed at it, as a user of zel points them (otherwise an
    // iOS link adds a hint on standard error).
    env_ = MakeEnv({{"ZEL_SERVER_PORT", std::to_string(port_)},
                    {"ZEL_USBMUXD_PORT", std::to_string(usbmuxPort_)},
                    {"USBMUXD_SOCKET_ADDRESS", "127.0.0.1:" + std::to_string(usbmuxPort_)},
                    {"ZEL_DAEMON", ""},
                    {"PATH", bin_ + testing::kPathListSeparator + Env("PATH")}});
  }

  void TearDown() override {
    for (int p : otherPorts_) EXPECT_EQ(StopServer(zel_, p, dir_.path()), "");
    EXPECT_EQ(StopServer(zel_, port_, dir_.path()), "");
    EXPECT_FALSE(Listening(port_)) << "the server could not be stopped";
    EXPECT_EQ(AwaitExitIn(dir_.path(), zel_), "");
    if (farm_) {
      farm_->closeStdin();  // farmsim ends at the end of its input
      farm_->finish(seconds(5));
    }
    // Whatever the test did, the logs carry no token in clear and are
    // writable by their owner only.
    EXPECT_EQ(LogFileProblems(dir_.path(), {"tokA", "tokH", "tokI", "nobody"}), "");
    EXPECT_EQ(sanitizer_.Reports(), "") << "a process of this test had a sanitizer report";
  }

  // Writes bin/<name>: appends "<count>" and "[arg]" lines to <name>.calls,
  // prints "<name> out" and "<name> err", exits with `status`.
  void fakeTool(const std::string& name, int status) {
    ASSERT_TRUE(testing::WriteFakeTool(bin_, name, dir_.path() + "/" + name + ".calls", status));
  }
  std::string calls(const std::string& name) {
    return ReadFile(dir_.path() + "/" + name + ".calls");
  }

  // farmsim with an Android, a HarmonyOS NEXT and an iOS token; the remote
  // address to give `connect`.
  std::string startFarm() {
    farm_ = std::make_unique<Process>(
        std::vector<std::string>{farmsim_, "--token", "tokA,platform=android", "--token",
                                 "tokH,platform=harmony", "--token",
                                 "tokI,platform=ios,mode=usbmux,udid=UDID-E2E-1"},
        env_, dir_.path(), true);
    std::string line = farm_->readLine(seconds(10));
    const std::string prefix = "farmsim listening on ";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    return line.size() > prefix.size() ? line.substr(prefix.size()) : "";
  }

  Outcome zel(std::vector<std::string> args) {
    args.insert(args.begin(), zel_);
    return RunProcess(args, env_, dir_.path(), std::chrono::milliseconds(20000));
  }

  std::string startLine() const {
    return "* zel server not running; starting now at tcp:" + std::to_string(port_) + "\n";
  }

  // What a local tool gets back after sending msg to a linked device's local
  // endpoint (the farm's devices echo); "" when it cannot connect.
  static std::string echoThrough(int port, const std::string& msg) {
    testing::Client c = testing::Client::Dial(port);
    if (!c.valid() || !c.Send(msg)) return "";
    return c.Read(msg.size(), seconds(10));
  }
  // As a usbmux client does: Connect to the endpoint's device 1 (the first
  // id a fresh server gives), then the tunnel echoes msg.
  static std::string usbmuxEcho(int port, const std::string& msg) {
    namespace sock = testing::sock;
    const sock::Socket s = sock::ConnectLoopback(port);
    if (s == sock::kNone) return "";
    sock::SetRecvTimeout(s, 10000);
    const std::string connect =
        ioskit::UsbmuxPlistMessage(1, ioskit::Plist::Dict()
                                          .set("MessageType", ioskit::Plist::String("Connect"))
                                          .set("DeviceID", ioskit::Plist::Integer(1))
                                          .set("PortNumber", ioskit::Plist::Integer(0x7ef2)));
    std::string got;
    auto readN = [&](std::size_t n) {
      char buf[256];
      for (long r;
           got.size() < n && (r = sock::Recv(s, buf, std::min(sizeof buf, n - got.size()))) > 0;)
        got.append(buf, static_cast<std::size_t>(r));
    };
    if (sock::Send(s, connect.data(), connect.size()) == static_cast<long>(connect.size())) {
      readN(ioskit::kUsbmuxHeaderLen);
      if (got.size() == ioskit::kUsbmuxHeaderLen) {
        std::array<std::uint8_t, ioskit::kUsbmuxHeaderLen> head{};
        std::copy(got.begin(), got.end(), head.begin());
        readN(ioskit::DecodeUsbmuxHeader(head).length);
        auto answer = ioskit::DecodeUsbmuxPlist(got.substr(ioskit::kUsbmuxHeaderLen));
        got.clear();
        if (answer.ok() && ioskit::IntegerField(*answer, "Number").ok() &&
            ioskit::IntegerField(*answer, "Number").value() == 0 &&
            sock::Send(s, msg.data(), msg.size()) == static_cast<long>(msg.size())) {
          readN(msg.size());
        }
      }
    }
    sock::Close(s);
    return got;
  }
  static int portOf(const std::string& serial) {
    const auto colon = serial.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(serial.c_str() + colon + 1);
  }

  // "127.0.0.1:<port>" from "..., assign port 127.0.0.1:<port>\n...".
  static std::string assigned(const std::string& out) {
    auto at = out.find("assign port ");
    if (at == std::string::npos) return "";
    at += 12;
    return out.substr(at, out.find('\n', at) - at);
  }

  std::string zel_, farmsim_;
  TempDir dir_;
  SanitizerLogs sanitizer_{dir_.path()};
  std::string bin_;
  int port_ = 0;
  int usbmuxPort_ = 0;
  std::vector<std::string> env_;
  std::unique_ptr<Process> farm_;
  std::vector<int> otherPorts_;  // servers on these are stopped too
};

TEST_F(ClientE2E, ConnectEachPlatformListAndDisconnect) {
  std::string remote = startFarm();
  ASSERT_FALSE(remote.empty());

  // The first command starts the server and waits for it.
  Outcome a = zel({"connect", "--token=tokA", remote});
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  std::string serialA = assigned(a.out);
  EXPECT_EQ(serialA.rfind("127.0.0.1:", 0), 0u) << a.out;
  EXPECT_EQ(a.out, startLine() + "connect remote Android device ok, assign port " + serialA +
                       "\nadb out\n");
  EXPECT_EQ(a.err, "adb err\n");
  EXPECT_EQ(calls("adb"), "2\n[connect]\n[" + serialA + "]\n");
  EXPECT_TRUE(a.outputEnded) << "the started server still holds zel's output";
  ASSERT_TRUE(Listening(port_));

  // The server runs now: no second start line.
  Outcome h = zel({"connect", remote, "-t=tokH"});
  EXPECT_EQ(h.status, 0) << h.out << h.err;
  std::string serialH = assigned(h.out);
  EXPECT_EQ(h.out,
            "connect remote HarmonyOSNext device ok, assign port " + serialH + "\nhdc out\n");
  EXPECT_EQ(h.err, "hdc err\n");
  EXPECT_EQ(calls("hdc"), "2\n[tconn]\n[" + serialH + "]\n");

  Outcome i = zel({"connect", "-t", "tokI", remote});
  EXPECT_EQ(i.status, 0) << i.out << i.err;
  EXPECT_EQ(i.out, "connect remote iOS device ok\n");
  EXPECT_EQ(i.err, "");

  // Bytes reach each device through its local endpoint and come back.
  const std::vector<std::pair<std::string, int>> endpoints = {
      {"Android", portOf(serialA)}, {"HarmonyOSNext", portOf(serialH)}, {"iOS", usbmuxPort_}};
  for (const auto& [platform, port] : endpoints) {
    const std::string msg = "bytes for the " + platform + " device";
    const std::string got = platform == "iOS" ? usbmuxEcho(port, msg) : echoThrough(port, msg);
    EXPECT_EQ(got, msg) << platform << " on port " << port;
  }

  // devices: the four headers, one row per device in the server's order
  // (which the table does not promise). Ephemeral ports have five digits,
  // so every address is 15 columns wide and the padding below holds.
  Outcome d = zel({"devices"});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err, "");
  for (const std::string& addr : {serialA, serialH, remote}) ASSERT_EQ(addr.size(), 15u) << addr;
  const std::map<std::string, std::string> rows{
      {"tokA",
       serialA + "        |     " + remote + "     |         tokA          |     Android     |\n"},
      {"tokH",
       serialH + "        |     " + remote + "     |         tokH          |  HarmonyOSNext  |\n"},
      {"tokI", "UDID-E2E-1             |     " + remote +
                   "     |         tokI          |       iOS       |\n"}};
  std::string want =
      "Device Local Serial    |  Remote Device address  |  Remote Device Token  |   Phone Type    "
      "|\n"
      "-----------------------|-------------------------|-----------------------|-----------------|"
      "\n";
  std::istringstream lines(d.out);
  for (std::string line; std::getline(lines, line);) {
    for (const auto& [tok, row] : rows) {
      if (line.find(tok) != std::string::npos) want += row;
    }
  }
  EXPECT_EQ(d.out, want);
  EXPECT_EQ(want.size(), 5 * want.find('\n') + 5) << "three rows, once each";

  Outcome dh = zel({"disconnect", "tokH"});
  EXPECT_EQ(dh.status, 0);
  EXPECT_EQ(dh.out, "disconnect tokH\n");
  EXPECT_EQ(dh.err, "") << "the tool's output is discarded";
  EXPECT_EQ(calls("hdc"),
            "2\n[tconn]\n[" + serialH + "]\n3\n[tconn]\n[" + serialH + "]\n[-remove]\n");

  Outcome di = zel({"disconnect", "tokI"});
  EXPECT_EQ(di.status, 0);
  EXPECT_EQ(di.out, "disconnect tokI\n");

  Outcome all = zel({"disconnect"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, "disconnect everything\n");
  EXPECT_EQ(all.err, "");
  // Only the device still linked is undone, by its serial.
  EXPECT_EQ(calls("adb"), "2\n[connect]\n[" + serialA + "]\n2\n[disconnect]\n[" + serialA + "]\n");
  EXPECT_EQ(calls("hdc"),
            "2\n[tconn]\n[" + serialH + "]\n3\n[tconn]\n[" + serialH + "]\n[-remove]\n");

  Outcome empty = zel({"devices"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(
      empty.out,
      "Device Local Serial    |  Remote Device address  |  Remote Device Token  |  Phone Type  |\n"
      "-----------------------|-------------------------|-----------------------|--------------|"
      "\n");

  Outcome kill = zel({"kill-server"});
  EXPECT_EQ(kill.status, 0);
  EXPECT_EQ(kill.out, "");
  EXPECT_EQ(kill.err, "");
  EXPECT_TRUE(WaitPortFree(port_, seconds(5)));
}

// What adb's exit status does to connect and disconnect: a failed connect
// is the user's error; a failed disconnect is only logged (the client's
// own log, in the test folder).
TEST_F(ClientE2E, AdbOutcomesOfConnectAndDisconnect) {
  struct Case {
    const char* name;
    int adbStatus;
    std::string connectTail;  // after the "assign port" line
    int connectStatus;
    std::string adbLogLine;  // logged for the disconnect (connect logs none)
  };
  const Case cases[] = {
      {"adb succeeds", 0, "adb out\n", 0, " INFO exec adb command,err:<nil>\n"},
      {"adb fails", 1, "adb out\nadb: exit status 1\n", 2,
       " INFO exec adb command,err:adb: exit status 1\n"},
  };
  std::string remote = startFarm();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTool("adb", c.adbStatus);
    std::remove((dir_.path() + "/adb.calls").c_str());
    const std::size_t logMark = ReadLogIn(dir_.path()).size();
    Outcome a = zel({"connect", "-t", "tokA", remote});
    const std::string serial = assigned(a.out);
    ASSERT_FALSE(serial.empty()) << a.out << a.err;
    const std::string started = a.out.rfind(startLine(), 0) == 0 ? startLine() : "";
    EXPECT_EQ(a.out, started + "connect remote Android device ok, assign port " + serial + "\n" +
                         c.connectTail);
    EXPECT_EQ(a.err, "adb err\n");
    EXPECT_EQ(a.status, c.connectStatus);

    Outcome d = zel({"disconnect", "tokA"});
    EXPECT_EQ(d.out, "disconnect tokA\n");
    EXPECT_EQ(d.err, "") << "the tool's output is discarded";
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(calls("adb"), "2\n[connect]\n[" + serial + "]\n2\n[disconnect]\n[" + serial + "]\n");
    const std::string log = ReadLogIn(dir_.path()).substr(logMark);
    EXPECT_EQ(Count(log, c.adbLogLine), 1) << "the disconnect's: " << log;
  }
}

TEST_F(ClientE2E, ConnectRefusedByTheFarm) {
  std::string remote = startFarm();
  Outcome a = zel({"connect", "-t", "nobody", remote});
  EXPECT_EQ(a.status, 2);
  EXPECT_EQ(a.out.rfind(startLine() + "start debug failed:[", 0), 0u) << a.out;
  EXPECT_EQ(calls("adb"), "");
}

// The error line repeats the address or token as typed; a right-to-left
// override or an escape sequence in it prints escaped.
TEST_F(ClientE2E, ErrorLinesEscapeWhatWasTyped) {
  Outcome a = zel({"connect", "-t=tok", "farm\u202e:1"});
  EXPECT_EQ(a.out, startLine() +
                       "start debug failed:[dial tcp farm\\u202e:1: host holds a character that "
                       "is not printable]\n");
  EXPECT_EQ(a.status, 2);
  Outcome d = zel({"disconnect", "tok\u2066\x1b[2J"});
  EXPECT_EQ(d.out, "no such remote device 'tok\\u2066\\x1b[2J'\n");
  EXPECT_EQ(d.status, 2);
}

#ifndef _WIN32
// ZEL_TOKEN given to `connect` reaches neither the server it starts (which
// lives for hours) nor adb; the adb that `disconnect` runs neither.
TEST_F(ClientE2E, TokenVariableReachesNeitherServerNorTools) {
  const std::string seen = dir_.path() + "/adb.env";
  {
    std::ofstream adb(bin_ + "/adb", std::ios::trunc);
    adb << "#!/bin/sh\necho \"[${ZEL_TOKEN-unset}]\" >> '" << seen << "'\n";
  }
  std::filesystem::permissions(bin_ + "/adb", std::filesystem::perms(0755));
  const std::string remote = startFarm();
  env_.push_back("ZEL_TOKEN=tokA");
  Outcome a = zel({"connect", remote});
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(a.out.rfind(startLine() + "connect remote Android device ok", 0), 0u) << a.out;
  const std::vector<Pid> server = ListenerPids(port_);
  ASSERT_EQ(server.size(), 1u);
  const std::string environ = ReadFile("/proc/" + std::to_string(server[0]) + "/environ");
  ASSERT_NE(environ.find("ZEL_DAEMON=SUB_PROCESS"), std::string::npos) << "not the server's";
  EXPECT_EQ(environ.find("ZEL_TOKEN"), std::string::npos);
  EXPECT_EQ(zel({"disconnect", "tokA"}).status, 0);
  EXPECT_EQ(ReadFile(seen), "[unset]\n[unset]\n");
}
#endif

TEST_F(ClientE2E, ConnectWithoutAddressStartsTheServerFirst) {
  Outcome a = zel({"connect"});
  EXPECT_EQ(a.out, startLine() + "usage: zel connect <addr>\n");
  EXPECT_EQ(a.status, 2);
  EXPECT_TRUE(Listening(port_));
}

TEST_F(ClientE2E, StartServerWhenOneRuns) {
  Outcome first = zel({"start-server"});
  EXPECT_EQ(first.out, startLine());
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(first.outputEnded);
  // The server said when it accepted; the client did not fall back to
  // checking every second.
  std::string log = ReadLogIn(dir_.path());
  EXPECT_EQ(Count(log, "zel server at tcp:" + std::to_string(port_) + " signalled ready\n"), 1)
      << log;
  EXPECT_EQ(Count(log, "gave no ready signal"), 0) << log;
  std::vector<Pid> server = ListenerPids(port_);
  ASSERT_EQ(server.size(), 1u);

  for (const char* cmd : {"start-server", "devices"}) {
    Outcome again = zel({cmd});
    EXPECT_EQ(again.status, 0) << cmd;
    EXPECT_EQ(again.out.find("* zel server"), std::string::npos) << again.out;
    EXPECT_EQ(ListenerPids(port_), server) << "nothing new was started";
  }
}

// The Unix process whose arguments, joined by spaces, hold `needle`, and
// the session it is in, from /proc: under Wine a Windows program reads it
// through drive Z:, and a Windows process is a Unix one. Nothing where
// there is no /proc; an empty pid when no process matches.
struct UnixProcess {
  std::string pid, session;
};
std::optional<UnixProcess> unixProcessWith(const std::string& needle) {
#ifdef _WIN32
  const std::filesystem::path proc = "Z:/proc";
#else
  const std::filesystem::path proc = "/proc";
#endif
  std::error_code ec;
  if (!std::filesystem::is_directory(proc / "self", ec)) return std::nullopt;
  UnixProcess found;
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    std::string args = ReadFile((it->path() / "cmdline").string());
    std::replace(args.begin(), args.end(), '\0', ' ');
    if (args.find(needle) == std::string::npos) continue;
    const std::string stat = ReadFile((it->path() / "stat").string());
    // pid (name) state ppid pgrp session ...: the name may hold anything.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state, ppid, pgrp;
    fields >> state >> ppid >> pgrp >> found.session;
    found.pid = it->path().filename().string();
  }
  return found;
}

// The server outlives the terminal session that started it: it leads a
// session of its own on Linux; on Windows it has a process group of its
// own, which Wine shows as a Unix session that it leads (a process left in
// the session of the terminal is hung up with it).
TEST_F(ClientE2E, ServerLeadsASessionOfItsOwn) {
  ASSERT_EQ(zel({"start-server"}).out, startLine());
  const std::optional<UnixProcess> server =
      unixProcessWith("-p " + std::to_string(port_) + " start-server");
  if (!server) GTEST_SKIP() << "Windows shows no other process's group (only Wine's /proc does)";
  ASSERT_FALSE(server->pid.empty()) << "no server process found in /proc";
  EXPECT_EQ(server->session, server->pid) << "the server is in the session of another process";
}

TEST_F(ClientE2E, PortOptionWinsOverTheVariable) {
  int other = FreePort();
  otherPorts_.push_back(other);
  Outcome o = zel({"start-server", "--port=" + std::to_string(other)});
  EXPECT_EQ(o.out, "* zel server not running; starting now at tcp:" + std::to_string(other) + "\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(Listening(other));
  EXPECT_FALSE(Listening(port_));
}

// kill-server unlinks as disconnect does: adb and hdc forget the ports
// that go away with the server (iOS has no tool), and nothing is printed.
TEST_F(ClientE2E, KillServerTellsTheToolsWhatItUnlinks) {
  const std::string remote = startFarm();
  const std::string serialA = assigned(zel({"connect", "-t", "tokA", remote}).out);
  const std::string serialH = assigned(zel({"connect", "-t", "tokH", remote}).out);
  ASSERT_EQ(zel({"connect", "-t", "tokI", remote}).status, 0);
  ASSERT_FALSE(serialA.empty());
  ASSERT_FALSE(serialH.empty());
  Outcome kill = zel({"kill-server"});
  EXPECT_EQ(kill.status, 0);
  EXPECT_EQ(kill.out, "");
  EXPECT_EQ(kill.err, "");
  EXPECT_EQ(calls("adb"), "2\n[connect]\n[" + serialA + "]\n2\n[disconnect]\n[" + serialA + "]\n");
  EXPECT_EQ(calls("hdc"),
            "2\n[tconn]\n[" + serialH + "]\n3\n[tconn]\n[" + serialH + "]\n[-remove]\n");
  EXPECT_TRUE(WaitPortFree(port_, seconds(5)));
}

// ZEL_ALLOW_OTHER_USERS takes 1 or 0. Another value keeps the check on and
// is said once, by the client that starts the server (on standard error)
// and in the server's log; a client that finds a server running says
// nothing.
TEST_F(ClientE2E, AllowOtherUsersValueNotUnderstood) {
  env_.push_back("ZEL_ALLOW_OTHER_USERS=yes");
  const std::size_t logMark = ReadLogIn(dir_.path()).size();
  Outcome start = zel({"start-server"});
  EXPECT_EQ(start.status, 0);
  EXPECT_EQ(start.out, startLine());
  EXPECT_EQ(start.err,
            "warning: ZEL_ALLOW_OTHER_USERS=\"yes\" is not understood (1 or 0): connections from "
            "other local users are refused\n");
  Outcome again = zel({"devices"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  const std::string log = ReadLogIn(dir_.path()).substr(logMark);
  EXPECT_EQ(Count(log,
                  " WARN ZEL_ALLOW_OTHER_USERS=\"yes\" is not understood (1 or 0): "
                  "connections from other local users are refused\n"),
            1)
      << log;
  EXPECT_EQ(Count(log, "connections from other local users are served"), 0) << log;
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A server that cannot listen for want of descriptors says so: another
// port would fail the same way.
TEST_F(ClientE2E, ServerOutOfDescriptorsSaysSo) {
  Outcome o = RunProcess({"/bin/sh", "-c", "ulimit -n 8 && exec \"$0\" start-server", zel_}, env_,
                         dir_.path(), std::chrono::milliseconds(30000));
  const std::string port = std::to_string(port_);
  EXPECT_EQ(o.out, startLine() + "* zel server cannot listen at tcp:" + port +
                       ": it has run out of file descriptors (listen tcp 127.0.0.1:" + port +
                       ": Too many open files)\n"
                       "* raise the limit of open files (ulimit -n), then start it again\n"
                       "* start failed at tcp:" +
                       port + "\n");
  EXPECT_EQ(o.status, 2);
  EXPECT_FALSE(Listening(port_));
}
#endif

TEST_F(ClientE2E, KillServerWithoutServer) {
  Outcome k = zel({"kill-server"});
  EXPECT_EQ(k.out, "cannot connect to zel server, ensure you have started\n");
  EXPECT_EQ(k.err, "");
  EXPECT_EQ(k.status, 2);
  EXPECT_FALSE(Listening(port_)) << "kill-server never starts a server";
}

// A server role run by hand serves in the foreground; once it stops, the
// command goes on and its output appears again.
TEST_F(ClientE2E, ServerRoleInTheForeground) {
  std::vector<std::string> env = env_;
  env.push_back("ZEL_DAEMON=SUB_PROCESS");
  Process devices({zel_, "devices"}, env, dir_.path());
  ASSERT_GT(devices.pid(), 0);
  std::string first = devices.readLine(seconds(10));
  EXPECT_EQ(first + "\n", startLine());
  auto deadline = Clock::now() + seconds(10);
  while (!Listening(port_) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Listening(port_));
  Outcome k = zel({"kill-server"});
  EXPECT_EQ(k.status, 0);
  Outcome o = devices.finish(seconds(15));
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.out, "cannot connect to zel server, ensure you have started\n");
  EXPECT_EQ(o.status, 2);
}

// A link planted under the day's log name (by another user, say) is not
// followed: the file it points to stays as it was, and zel works without
// its log.
TEST_F(ClientE2E, LogFileIsNotFollowedThroughASymbolicLink) {
  if (!testing::kPermissionBits) GTEST_SKIP() << "POSIX links and modes";
  const std::string victim = dir_.path() + "/victim";
  { std::ofstream(victim) << "keep\n"; }
  const unsigned victimMode = testing::Mode(victim);
  std::filesystem::create_directories(dir_.path() + "/zellogs");
  const std::string logPath = dir_.path() + "/" + testing::TodayLogPath();
  std::filesystem::create_symlink(victim, logPath);

  // Client and server both write lines: a connect, a failed one, a list.
  std::string remote = startFarm();
  Outcome a = zel({"connect", "-t", "tokA", remote});
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  Outcome refused = zel({"connect", "-t", "nobody", remote});
  EXPECT_EQ(refused.status, 2);
  Outcome d = zel({"devices"});
  EXPECT_EQ(d.status, 0);
  EXPECT_NE(d.out.find("tokA"), std::string::npos) << d.out;

  EXPECT_EQ(ReadFile(victim), "keep\n");
  EXPECT_TRUE(std::filesystem::is_symlink(logPath)) << "the link was replaced";
  EXPECT_EQ(testing::Mode(victim), victimMode) << "its mode was changed";
}

// Another program holds the port and answers /ping with something else: the
// started server cannot listen and says so, and the client, told that it
// will not serve, checks every second until its ten seconds are over.
TEST_F(ClientE2E, PortHeldByAnotherProgram) {
  zel::testing::FakeHttpServer other(port_);
  ASSERT_TRUE(other.listening());
  other.answer("/ping", 200, "not zel");
  Outcome o = zel({"devices"});
  std::string p = std::to_string(port_);
  EXPECT_EQ(o.out, startLine() + "* port " + p +
                       " may have been used, set variable \"ZEL_SERVER_PORT\" in your system "
                       "environment to specify a port\n"
                       "* or start up server by \"zel -p <port> start-server\"\n"
                       "* start failed at tcp:" +
                       p + "\n");
  EXPECT_EQ(o.status, 2);
  std::string log = ReadLogIn(dir_.path());
  EXPECT_EQ(Count(log, "zel server at tcp:" + p + " gave no ready signal; checking every second\n"),
            1)
      << log;
  // The server that could not listen still released what it holds.
  EXPECT_EQ(Count(log, "start to clean usbmuxd listener\n"), 1) << log;
  EXPECT_TRUE(ProcessesIn(dir_.path(), zel_).empty()) << "the server that failed has ended";
}

// Another program holds the port, takes the connection and never answers:
// the client gives up after its wait for an answer, names port and wait, and
// starts nothing.
TEST_F(ClientE2E, ForeignProgramNeverAnswers) {
  zel::testing::FakeHttpServer other(port_);
  ASSERT_TRUE(other.listening());
  other.hang("*");
  Outcome o = zel({"devices"});
  EXPECT_TRUE(o.exited) << "still waiting when the test's bound ran out";
  EXPECT_EQ(o.out, "zel server at tcp:" + std::to_string(port_) + " did not answer within 10 s\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 2);
  auto seen = other.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/ping");
  EXPECT_TRUE(ProcessesIn(dir_.path(), zel_).empty()) << "no server was started";
}

// A server at its connection cap takes each new connection and closes it at
// once: the client says the server is busy and starts no second one (which
// could not listen and would blame the port).
TEST_F(ClientE2E, ServerAtItsConnectionCapIsBusy) {
  namespace sock = testing::sock;
  Outcome first = zel({"start-server"});
  ASSERT_EQ(first.status, 0) << first.out;
  const std::vector<Pid> server = ListenerPids(port_);
  ASSERT_EQ(server.size(), 1u);
  // The server's cap (its default); each held connection counts from its
  // accept until the server's 10 s request deadline, far beyond this test.
  constexpr int kCap = 256;
  struct Held {
    std::vector<sock::Socket> all;
    ~Held() {
      for (sock::Socket s : all) sock::Close(s);
    }
  } held;
  for (int i = 0; i < kCap; ++i) {
    const sock::Socket s = sock::ConnectLoopback(port_);
    ASSERT_NE(s, sock::kNone) << i;
    held.all.push_back(s);
  }
  Outcome o = zel({"devices"});
  EXPECT_EQ(o.out,
            "zel server at tcp:" + std::to_string(port_) + " is busy (too many connections)\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(ListenerPids(port_), server) << "nothing new was started";
  EXPECT_EQ(Count(ReadLogIn(dir_.path()), "256 api connections open, closing new ones"), 1);
}

}  // namespace
}  // namespace zel::e2e
