// zel end to end: the built zel and farmsim binaries in a temporary folder,
// the server on a free port (ZEL_SERVER_PORT), fake adb and hdc on PATH that
// record their arguments. Every test stops every server it started, also
// when it fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "cli/e2e_support.h"
#include "ioskit/usbmux.h"
#include "support/blocking_client.h"
#include "support/fake_http_server.h"
#include "support/socket.h"
#include "support/wait.h"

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

// --json: standard output holds one JSON document, whatever happened, and
// nothing else; the exit status is the text form's.
TEST_F(ClientE2E, JsonOutputOfEachCommand) {
  using nlohmann::json;
  const std::string remote = startFarm();
  ASSERT_FALSE(remote.empty());
  // Parses the whole of out as one document: a stray line before or after
  // it fails the parse.
  auto parse = [](const Outcome& o) {
    try {
      return json::parse(o.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << o.out;
      return json();
    }
  };

  // The first command starts the server: its start line goes to standard
  // error, the document alone to standard output.
  Outcome a = zel({"connect", "--json", "--token=tokA", remote});
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(a.err, startLine()) << "the start line, and the tool's lines are discarded";
  json ja = parse(a);
  const std::string serialA = ja.value("local_serial", "");
  EXPECT_EQ(serialA.rfind("127.0.0.1:", 0), 0u) << a.out;
  EXPECT_EQ(ja["remote_addr"], remote);
  EXPECT_EQ(ja["phone_type"], "ANDROID");
  EXPECT_EQ(ja["tool"]["name"], "adb");
  EXPECT_EQ(ja["tool"]["args"], json::array({"connect", serialA}));
  EXPECT_EQ(ja["tool"]["ran"], true);
  EXPECT_EQ(ja["tool"]["status"], "ok");
  EXPECT_EQ(calls("adb"), "2\n[connect]\n[" + serialA + "]\n");
  EXPECT_TRUE(a.outputEnded) << "the started server still holds zel's output";

  Outcome i = zel({"connect", "--json", "-t", "tokI", remote});
  EXPECT_EQ(i.status, 0) << i.out << i.err;
  json ji = parse(i);
  EXPECT_EQ(ji["local_serial"], "UDID-E2E-1");
  EXPECT_EQ(ji["phone_type"], "IOS");
  EXPECT_TRUE(ji.contains("tool") && ji["tool"].is_null()) << i.out;

  // A relay through the Android device, so that the long list has bytes.
  const std::string msg = "json bytes";
  EXPECT_EQ(echoThrough(portOf(serialA), msg), msg);

  Outcome d = zel({"devices", "--json"});
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(d.err, "");
  json jd = parse(d);
  ASSERT_TRUE(jd["devices"].is_array()) << d.out;
  ASSERT_EQ(jd["devices"].size(), 2u) << d.out;
  for (const json& row : jd["devices"]) {
    std::set<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"local_serial", "remote_addr", "token", "phone_type"}))
        << row.dump();
  }

  // The long list: the same rows and the link's figures; the bytes come
  // once the relayed connection has ended.
  json row;
  ASSERT_TRUE(zel::testing::WaitFor([&] {
    Outcome l = zel({"devices", "-l", "--json"});
    EXPECT_EQ(l.status, 0) << l.out << l.err;
    const json doc = parse(l);
    for (const json& r : doc["devices"]) {
      if (r["token"] == "tokA") row = r;
    }
    return row.is_object() && row["bytes_up"] == msg.size() && !row["round_trip_ms"].is_null();
  })) << row.dump();
  EXPECT_EQ(row["local_serial"], serialA);
  EXPECT_EQ(row["phone_type"], "Android");
  EXPECT_EQ(row["state"], "ok");
  EXPECT_EQ(row["check_failures"], 0);
  EXPECT_EQ(row["check_error"], "");
  EXPECT_GE(row["round_trip_ms"].get<double>(), 0.0);
  EXPECT_EQ(row["connections"], 0);
  EXPECT_EQ(row["bytes_up"], msg.size());
  EXPECT_EQ(row["bytes_down"], msg.size());
  EXPECT_GE(row["linked_seconds"].get<long>(), 0);

  // The long table, as a person reads it: the plain table's columns and
  // the figures, aligned.
  Outcome t = zel({"devices", "--long"});
  EXPECT_EQ(t.status, 0) << t.out << t.err;
  std::istringstream tableLines(t.out);
  std::string header, separator, line;
  std::getline(tableLines, header);
  std::getline(tableLines, separator);
  EXPECT_EQ(header.rfind("Device Local Serial    |  Remote Device address  |", 0), 0u) << header;
  for (const char* column :
       {"State", "Farm Round Trip", "Connections", "Bytes Up", "Bytes Down", "Linked For"}) {
    EXPECT_NE(header.find(column), std::string::npos) << column << " in " << header;
  }
  int rows = 0;
  for (; std::getline(tableLines, line); ++rows) {
    EXPECT_EQ(line.size(), header.size()) << line;
    EXPECT_EQ(Count(line, "|"), 10) << line;
    if (line.find("tokA") == std::string::npos) continue;
    std::vector<std::string> cells;
    std::istringstream cellText(line);
    for (std::string cell; std::getline(cellText, cell, '|');) {
      const auto first = cell.find_first_not_of(' ');
      cells.push_back(first == std::string::npos
                          ? ""
                          : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
    }
    ASSERT_EQ(cells.size(), 10u) << line;
    EXPECT_EQ(cells[4], "ok") << line;
    EXPECT_EQ(cells[5].substr(cells[5].size() - 3), " ms") << line;
    EXPECT_EQ(cells[6], "0") << line;
    EXPECT_EQ(cells[7], "10 B") << line;
    EXPECT_EQ(cells[8], "10 B") << line;
    EXPECT_EQ(cells[9].back(), 's') << line;
  }
  EXPECT_EQ(rows, 2) << t.out;
  EXPECT_EQ(separator.size(), header.size());

  Outcome x = zel({"disconnect", "--json", "tokA"});
  EXPECT_EQ(x.status, 0) << x.out << x.err;
  EXPECT_EQ(x.err, "");
  json jx = parse(x);
  EXPECT_EQ(jx["addr"], "tokA");
  EXPECT_EQ(jx["local_addr"], serialA);
  EXPECT_EQ(jx["phone_type"], 0);
  ASSERT_EQ(jx["unlinked"].size(), 1u) << x.out;
  EXPECT_EQ(jx["unlinked"][0]["tool"]["name"], "adb");
  EXPECT_EQ(jx["unlinked"][0]["tool"]["args"], json::array({"disconnect", serialA}));
  EXPECT_EQ(jx["unlinked"][0]["tool"]["status"], "ok");

  Outcome all = zel({"disconnect", "--json"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  json jall = parse(all);
  EXPECT_EQ(jall["addr"], "");
  ASSERT_EQ(jall["unlinked"].size(), 1u) << all.out;
  EXPECT_EQ(jall["unlinked"][0]["local_addr"], "UDID-E2E-1");
  EXPECT_EQ(jall["unlinked"][0]["tool"], nullptr) << "no tool runs for iOS";

  Outcome none = zel({"devices", "-l", "--json"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(parse(none), json::parse(R"({"devices":[]})"));
}

// Each failure with --json: one {"error": ...} document on standard output,
// the status of the text form.
TEST_F(ClientE2E, JsonErrors) {
  using nlohmann::json;
  // Before any server runs: disconnect never starts one.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string errorStart;  // the start of the error text
  };
  const std::string remote = startFarm();
  ASSERT_FALSE(remote.empty());
  const std::vector<Case> beforeServer = {
      {"disconnect without a server",
       {"disconnect", "--json", "tokA"},
       "cannot connect to zel server"},
  };
  const std::vector<Case> withServer = {
      {"connect without an address", {"connect", "--json"}, "usage: zel connect"},
      {"connect refused by the farm",
       {"connect", "--json", "-t", "nobody", remote},
       "start debug failed:["},
      {"disconnect of an unknown token",
       {"disconnect", "--json", "nobody"},
       "no such remote device 'nobody'"},
  };
  auto check = [&](const Case& c) {
    Outcome o = zel(c.args);
    EXPECT_EQ(o.status, 2) << c.what << ": " << o.out << o.err;
    json doc;
    try {
      doc = json::parse(o.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": not one JSON document: " << e.what() << "\n" << o.out;
      return;
    }
    ASSERT_TRUE(doc.is_object()) << c.what;
    EXPECT_EQ(doc.value("error", "").rfind(c.errorStart, 0), 0u) << c.what << ": " << o.out;
  };
  for (const Case& c : beforeServer) check(c);
  EXPECT_FALSE(Listening(port_)) << "disconnect started a server";
  ASSERT_EQ(zel({"start-server"}).status, 0);
  for (const Case& c : withServer) check(c);

  // The tool fails after the link: the error document still says what was
  // linked and what the tool did; the status is the text form's.
  fakeTool("adb", 3);
  Outcome failed = zel({"connect", "--json", "-t", "tokA", remote});
  EXPECT_EQ(failed.status, 2) << failed.out << failed.err;
  json jf = json::parse(failed.out, nullptr, false);
  ASSERT_TRUE(jf.is_object()) << failed.out;
  EXPECT_FALSE(jf.value("error", "").empty()) << failed.out;
  EXPECT_EQ(jf["local_serial"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << failed.out;
  EXPECT_EQ(jf["tool"]["ran"], true);
  EXPECT_EQ(jf["tool"]["status"], jf["error"]);

  // No tool at all: it did not run.
  std::filesystem::remove(bin_ + "/hdc");
  std::filesystem::remove(bin_ + "/hdc.exe");
  const std::vector<std::string> noTools =
      MakeEnv({{"ZEL_SERVER_PORT", std::to_string(port_)},
               {"ZEL_USBMUXD_PORT", std::to_string(usbmuxPort_)},
               {"ZEL_DAEMON", ""},
               {"PATH", bin_}});
  Outcome missing = RunProcess({zel_, "connect", "--json", "-t", "tokH", remote}, noTools,
                               dir_.path(), std::chrono::milliseconds(20000));
  EXPECT_EQ(missing.status, 2) << missing.out << missing.err;
  json jm = json::parse(missing.out, nullptr, false);
  ASSERT_TRUE(jm.is_object()) << missing.out;
  EXPECT_EQ(jm["tool"]["name"], "hdc");
  EXPECT_EQ(jm["tool"]["ran"], false);
  EXPECT_NE(jm.value("error", "").find("was not found on PATH"), std::string::npos) << missing.out;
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

// Completion after `disconnect` offers the linked tokens, asked of the
// running server, and writes no log line for it.
TEST_F(ClientE2E, CompletionAfterDisconnectOffersTheLinkedTokens) {
  const std::string remote = startFarm();
  ASSERT_EQ(zel({"connect", "-t", "tokA", remote}).status, 0);
  ASSERT_EQ(zel({"connect", "-t", "tokH", remote}).status, 0);
  const std::size_t logMark = ReadLogIn(dir_.path()).size();
  Outcome o = zel({"disconnect", "", "--generate-bash-completion"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  std::vector<std::string> offered;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) offered.push_back(line);
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"tokA", "tokH"})) << o.out;
  EXPECT_EQ(ReadLogIn(dir_.path()).size(), logMark) << "completion wrote to the log";
  EXPECT_EQ(zel({"kill-server"}).status, 0);
}

// ZEL_ALLOW_OTHER_USERS takes 1 or 0. Another value keeps the check on and
// is said once, by the client that starts the server (on standard error)
// and in the server's log; a client that finds a server running says
// nothing.
TEST_F(ClientE2E, AllowOtherUsersValueNotUnderstood) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine the test servers run with ZEL_ALLOW_OTHER_USERS=1: Wine names no "
                  "process for a socket before its first byte, so the check cannot stay on";
#endif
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
  // Which step meets the limit first depends on how many event loops this
  // machine's cores ask for: making them, or the listen after them. Either
  // way the server says so and ends; it does not abort.
  const std::string hint =
      "* raise the limit of open files (ulimit -n), then start it again\n"
      "* start failed at tcp:" +
      port + "\n";
  const std::string atListen =
      startLine() + "* zel server cannot listen at tcp:" + port +
      ": it has run out of file descriptors (listen tcp 127.0.0.1:" + port +
      ": Too many open files)\n" + hint;
  const std::string atLoops = startLine() + "* zel server cannot start at tcp:" + port +
                              ": it has run out of file descriptors (make event loops: Too many "
                              "open files)\n" +
                              hint;
  EXPECT_TRUE(o.out == atListen || o.out == atLoops) << o.out;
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
  std::filesystem::permissions(dir_.path() + "/zellogs", std::filesystem::perms::owner_all);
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

  // Each client that logs says once why its log goes to standard error,
  // and keeps its lines off standard output (a listing logs nothing).
  const std::string warning = "warning: log file ./" + testing::TodayLogPath() +
                              " is a symbolic link: not written to; the log goes to standard "
                              "error only\n";
  for (const Outcome* o : {&a, &refused}) {
    EXPECT_EQ(o->err.find(warning), 0u) << o->out << "\n---\n" << o->err;
    EXPECT_EQ(o->err.find("warning: ", 1), std::string::npos) << o->err;
    EXPECT_EQ(o->out.find("INFO"), std::string::npos) << o->out;
  }
  EXPECT_EQ(ReadFile(victim), "keep\n");
  EXPECT_TRUE(std::filesystem::is_symlink(logPath)) << "the link was replaced";
  EXPECT_EQ(testing::Mode(victim), victimMode) << "its mode was changed";
}

// A flood of connections past a 1 MiB cap on the day's log: every byte is
// still relayed, the file stops under the cap with one line that says so,
// and the server's stop adds the count of what it dropped.
TEST_F(ClientE2E, LogFloodStopsAtTheDaysCap) {
  env_ = MakeEnv({{"ZEL_SERVER_PORT", std::to_string(port_)},
                  {"ZEL_USBMUXD_PORT", std::to_string(usbmuxPort_)},
                  {"ZEL_DAEMON", ""},
                  {"ZEL_LOG_MAX_MB", "1"},
                  {"PATH", bin_ + testing::kPathListSeparator + Env("PATH")}});
  std::string remote = startFarm();
  Outcome a = zel({"connect", "-t", "tokA", remote});
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  const int port = portOf(assigned(a.out));
  ASSERT_NE(port, 0) << a.out;

  const std::string capLine = " reached its cap of 1 MiB (ZEL_LOG_MAX_MB)";
  int connections = 0;
  int afterCap = -1;  // connections relayed once the cap line was there
  // About a KiB of lines per connection: the cap comes after about a
  // thousand; 200 more are relayed past it.
  while (connections < 5000 && afterCap < 200) {
    const std::string msg = "flood " + std::to_string(connections);
    ASSERT_EQ(echoThrough(port, msg), msg) << "connection " << connections;
    ++connections;
    if (afterCap >= 0) {
      ++afterCap;
    } else if (connections % 50 == 0 && ReadLogIn(dir_.path()).find(capLine) != std::string::npos) {
      afterCap = 0;
    }
  }
  ASSERT_EQ(afterCap, 200) << "no cap line after " << connections << " connections";

  EXPECT_EQ(StopServer(zel_, port_, dir_.path()), "");
  EXPECT_EQ(AwaitExitIn(dir_.path(), zel_), "");
  const std::string log = ReadLogIn(dir_.path());
  EXPECT_LE(log.size(), 1024u * 1024u);
  EXPECT_EQ(Count(log, capLine + ": the day's later lines are dropped, 1 so far\n"), 1);
  const std::string stopped = " stopped at its cap of 1 MiB (ZEL_LOG_MAX_MB): ";
  EXPECT_EQ(Count(log, stopped), 1);
  const std::size_t at = log.find(stopped);
  ASSERT_NE(at, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  const long dropped = std::atol(log.c_str() + at + stopped.size());
  // Each relayed connection logs several lines, the 200 past the cap among
  // them.
  EXPECT_GE(dropped, 200 * 3) << log.substr(at);
  EXPECT_GT(log.find(stopped), log.find(capLine));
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
