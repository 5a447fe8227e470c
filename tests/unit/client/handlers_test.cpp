// connect, disconnect and devices against a scripted server, with fake adb
// and hdc on PATH that record their arguments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/mask.h"
#include "base/phone_type.h"
#include "client/handler/base.h"
#include "client/handler/connect.h"
#include "client/handler/devices.h"
#include "client/handler/disconnect.h"
#include "client/token_source.h"
#include "client/usbmux_hint.h"
#include "test_support.h"
#include "tracelog/log.h"

namespace zel::client {
namespace {

using zel::testing::FakeHttpServer;
using zel::testing::LogTail;
using zel::testing::ReadFile;
using zel::testing::ScopedEnv;
using zel::testing::TempDir;
using zel::testing::WriteFakeTool;

// What a handler run printed and which tools it ran with which arguments.
struct Outcome {
  std::string error;
  std::string out;
  std::string err;
  // The fake tool's record: for each call the number of arguments, then each argument in brackets
  // on its own line. `adb connect X` gives "2\n[connect]\n[X]\n". Empty means that the tool was
  // not run.
  std::string adbCalls;
  std::string hdcCalls;
  std::string log;
};

class HandlerTest : public ::testing::Test {
 protected:
  // gtest calls this once for each suite, and the parameterised suites below inherit it, so
  // `initLog` runs several times in one process.
  static void SetUpTestSuite() { tracelog::initLog(); }

  // Each test gets its own tool directory, so the call records start empty. The handlers learn the
  // fake server's port from the environment, so the variable has to be set before a handler runs.
  void SetUp() override {
    tools_ = std::make_unique<TempDir>("zel-tools-");
    WriteFakeTool(tools_->path(), "adb", 0);
    WriteFakeTool(tools_->path(), "hdc", 0);
    port_ = std::make_unique<ScopedEnv>(kServerPortEnv, std::to_string(server_.port()).c_str());
    // The fake directory comes first, so its adb and hdc win over installed ones. The rest of PATH
    // is kept.
    std::string path = tools_->path() + zel::testing::kPathListSeparator + std::getenv("PATH");
    path_ = std::make_unique<ScopedEnv>("PATH", path.c_str());
  }

  // Calls a handler directly, with an empty App and Command. No option parsing takes place: `args`
  // are the positional arguments, and a test sets options such as the token on the handler itself.
  Outcome run(const std::function<Error(cli::Invocation&)>& handle, std::vector<std::string> args) {
    cli::App app;
    cli::Command cmd;
    cli::Invocation ctx(app, &cmd, std::move(args));
    LogTail log;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Error e = handle(ctx);
    Outcome r;
    // Both captures end before the Outcome is checked, so gtest's own failure messages are not
    // swallowed. The capture works on the file descriptor, so output of a tool that inherits it is
    // included.
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    r.error = e.text();
    // The record grows over all runs of one test. A test that runs a tool several times must
    // remove the file in between to see a single run.
    r.adbCalls = ReadFile(tools_->path() + "/adb.calls");
    r.hdcCalls = ReadFile(tools_->path() + "/hdc.calls");
    r.log = log.text();
    return r;
  }

  // Gives the handler its token directly. An empty string leaves it without one, so that the other
  // token sources come into play.
  Outcome connect(std::vector<std::string> args, const std::string& token = "tok") {
    auto h = NewConnectHandler(std::make_shared<ClientConfig>());
    h->token = token;
    return run([h](cli::Invocation& c) { return h->handle(c); }, std::move(args));
  }
  Outcome disconnect(std::vector<std::string> args) {
    auto h = NewDisConnectHandler(std::make_shared<ClientConfig>());
    return run([h](cli::Invocation& c) { return h->handle(c); }, std::move(args));
  }

  // Builds the body of a /connect answer. The doubled braces are literal ones for fmt. `dump()`
  // adds the quotes and escapes the content, so a serial with quotes or backslashes still gives
  // valid JSON.
  static std::string connectAnswer(const std::string& phoneType, const std::string& serial) {
    return fmt::format(
        R"({{"local_serial":{},"remote_addr":"farm:1","phone_type":{},"token":"","ret":200,"msg":"connect ok"}})",
        nlohmann::json(serial).dump(), nlohmann::json(phoneType).dump());
  }

  // Members are destroyed in reverse order, so the environment objects go before the tool
  // directory and the server that their values point to. Keep this order when adding members.
  FakeHttpServer server_;
  std::unique_ptr<TempDir> tools_;
  std::unique_ptr<ScopedEnv> port_;
  std::unique_ptr<ScopedEnv> path_;
};

struct ConnectCase {
  const char* name;
  std::string phoneType;  // the answer's phone_type text
  std::string serial;
  std::string out;  // standard output, the tool's included
  std::string adbCalls;
  std::string hdcCalls;
};

class ConnectTest : public HandlerTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTest, BranchesOnPhoneTypeText) {
  const ConnectCase& c = GetParam();
  server_.answer("/connect", 200, connectAnswer(c.phoneType, c.serial));
  // The second argument must have no effect: the request checked below carries only the first.
  Outcome r = connect({"farm:1", "ignored"});
  EXPECT_EQ(r.error, "<nil>");
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.adbCalls, c.adbCalls);
  EXPECT_EQ(r.hdcCalls, c.hdcCalls);
  // The check is limited to rows that run adb, because an iOS link may print a hint on standard
  // error instead.
  if (!c.adbCalls.empty()) {
    EXPECT_EQ(r.err, "adb err\n") << "the tool's error output is ours";
  }
  auto seen = server_.seen();
  // ASSERT stops the test here, since reading `seen[0]` from an empty list would be undefined.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/connect");
  // The body is compared as text, so the order of the keys and the absence of blanks matter too.
  EXPECT_EQ(seen[0].body, R"({"token":"tok","addr":"farm:1"})");
}

// The phone type is compared exactly, including case. Only "IOS" and "HarmonyOSNext" have branches
// of their own, and any other text, even "iOS" or "42", is handled as Android and goes to adb. An
// iOS link has no serial and runs no tool.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectTest,
    ::testing::Values(
        ConnectCase{"IOS", "IOS", "", "connect remote iOS device ok\n", "", ""},
        ConnectCase{"HarmonyOSNext", "HarmonyOSNext", "127.0.0.1:5001",
                    "connect remote HarmonyOSNext device ok, assign port 127.0.0.1:5001\nhdc out\n",
                    "", "2\n[tconn]\n[127.0.0.1:5001]\n"},
        ConnectCase{"Android", "ANDROID", "127.0.0.1:5002",
                    "connect remote Android device ok, assign port 127.0.0.1:5002\nadb out\n",
                    "2\n[connect]\n[127.0.0.1:5002]\n", ""},
        ConnectCase{"OtherNameIsAndroid", "CustomizedAndroid", "127.0.0.1:5003",
                    "connect remote Android device ok, assign port 127.0.0.1:5003\nadb out\n",
                    "2\n[connect]\n[127.0.0.1:5003]\n", ""},
        ConnectCase{"NumberIsAndroid", "42", "127.0.0.1:5004",
                    "connect remote Android device ok, assign port 127.0.0.1:5004\nadb out\n",
                    "2\n[connect]\n[127.0.0.1:5004]\n", ""},
        ConnectCase{"DisplayNameIsNotTheEnumName", "iOS", "127.0.0.1:5005",
                    "connect remote Android device ok, assign port 127.0.0.1:5005\nadb out\n",
                    "2\n[connect]\n[127.0.0.1:5005]\n", ""},
        // The console shows what came from the server escaped; the tool
        // gets it as it is.
        ConnectCase{"SerialShownEscaped", "ANDROID", "127.0.0.1:5\u202e6",
                    "connect remote Android device ok, assign port 127.0.0.1:5\\u202e6\nadb out\n",
                    "2\n[connect]\n[127.0.0.1:5\u202e6]\n", ""},
        // The tool gets the serial as one argument, whatever it holds: on
        // Windows blanks, quotes and the backslashes before them must be
        // escaped on the command line.
        ConnectCase{"SerialIsOneArgument", "ANDROID", R"(dir x\"q" \)",
                    "connect remote Android device ok, assign port dir x\\\"q\" \\\nadb out\n",
                    "2\n[connect]\n[dir x\\\"q\" \\]\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlerTest, ConnectSendsTokenAndMasksItInTheLog) {
  server_.answer("/connect", 200, connectAnswer("IOS", ""));
  const std::string token = "s3cr3t-t0ken-0123456789";
  Outcome r = connect({"farm:1"}, token);
  EXPECT_EQ(r.error, "<nil>");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The server must get the full token. Masking applies to the log line only.
  EXPECT_EQ(seen[0].body, R"({"token":")" + token + R"(","addr":"farm:1"})");
  // The line break after the masked token makes sure that nothing more of the token follows it on
  // the line.
  EXPECT_NE(r.log.find(" INFO in client handler,addr:farm:1,token:" + MaskToken(token) + "\n"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find(token), std::string::npos) << "the token in clear reached the log";
}

// The environment variable wins over the token file. Both blocks name the same file, but the first
// request carries the variable's token, and only the second, with the variable unset, carries the
// file's.
TEST_F(HandlerTest, ConnectTakesTokenFromEnvironmentOrFile) {
  server_.answer("/connect", 200, connectAnswer("IOS", ""));
  const std::string file = tools_->path() + "/token";
  // The temporary stream closes at the end of this statement, so the content is on disk before a
  // handler reads it. The line break must not become part of the token.
  std::ofstream(file) << "file-token-0001\n";
  {
    ScopedEnv env(kTokenEnv, "env-token-0001");
    auto h = NewConnectHandler(std::make_shared<ClientConfig>());
    h->tokenFile = file;
    Outcome r = run([h](cli::Invocation& c) { return h->handle(c); }, {"farm:1"});
    EXPECT_EQ(r.error, "<nil>");
    EXPECT_EQ(r.log.find("env-token-0001"), std::string::npos)
        << "the token in clear reached the log";
  }
  {
    ScopedEnv env(kTokenEnv, nullptr);
    auto h = NewConnectHandler(std::make_shared<ClientConfig>());
    h->tokenFile = file;
    Outcome r = run([h](cli::Invocation& c) { return h->handle(c); }, {"farm:1"});
    EXPECT_EQ(r.error, "<nil>");
  }
  // Both requests went to the same server, which lists them in order of arrival: the environment's
  // token first, then the file's.
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"token":"env-token-0001","addr":"farm:1"})");
  EXPECT_EQ(seen[1].body, R"({"token":"file-token-0001","addr":"farm:1"})");
}

// A token file that was named but cannot be found is an error of its own. It is reported with its
// path, not as a missing token, and before any request is sent.
TEST_F(HandlerTest, ConnectWithUnusableTokenFileSendsNothing) {
  ScopedEnv env(kTokenEnv, nullptr);
  auto h = NewConnectHandler(std::make_shared<ClientConfig>());
  h->tokenFile = tools_->path() + "/absent";
  Outcome r = run([h](cli::Invocation& c) { return h->handle(c); }, {"farm:1"});
  EXPECT_EQ(r.error, "token file " + h->tokenFile + " does not exist");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(server_.seen().empty());
}

// After an iOS link, one hint line on standard error when iOS tools in
// this shell would not find zel's endpoint; never after other platforms,
// and never on Windows, where the tools use 127.0.0.1:27015 already.
TEST_F(HandlerTest, ConnectHintsWhereIosToolsLook) {
  // Unset so that a value from the developer's shell cannot change the hint. The expected text is
  // built with a null second argument to match.
  ScopedEnv zelPort("ZEL_USBMUXD_PORT", nullptr);
  struct Case {
    const char* address;  // USBMUXD_SOCKET_ADDRESS; null: unset
    std::string phoneType;
    bool hint;
  } cases[] = {
      {nullptr, "IOS", true},
      {"UNIX:/var/run/usbmuxd", "IOS", true},
      {"127.0.0.1:27015", "IOS", false},
      {nullptr, "ANDROID", false},
      {nullptr, "HarmonyOSNext", false},
  };
  for (const Case& c : cases) {
    // The null check is needed because building a std::string from a null pointer is undefined.
    SCOPED_TRACE(std::string(c.address ? c.address : "unset") + " " + c.phoneType);
    ScopedEnv address("USBMUXD_SOCKET_ADDRESS", c.address);
    server_.answer("/connect", 200,
                   connectAnswer(c.phoneType, c.phoneType == "IOS" ? "" : "127.0.0.1:5002"));
    Outcome r = connect({"farm:1"});
    EXPECT_EQ(r.error, "<nil>");
    // For the other platforms the fake tool's own error line is the whole expected output. The
    // comparison is exact, so an extra hint line would fail it.
    std::string want = c.phoneType == "IOS"
                           ? ""
                           : std::string(c.phoneType == "ANDROID" ? "adb" : "hdc") + " err\n";
#ifndef _WIN32
    // Only the rows marked with `hint` replace the empty text, and only outside Windows. The hint
    // depends on the address set for this row.
    if (c.hint) want = UsbmuxHint(c.address, nullptr) + "\n";
#endif
    EXPECT_EQ(r.err, want);
  }
}

TEST_F(HandlerTest, ConnectWithoutTokenSendsNothing) {
  // The variable has to be unset here, or a token from the developer's shell would be sent and the
  // test would not reach the error.
  ScopedEnv env(kTokenEnv, nullptr);
  Outcome r = connect({"farm:1"}, "");
  EXPECT_EQ(r.error, kNoTokenMessage);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(HandlerTest, ConnectWithoutAddressSendsNothing) {
  // An empty first word counts as a missing address. In the last list the handler must not move on
  // to "farm:1" behind it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {""}, {"", "farm:1"}}) {
    Outcome r = connect(args);
    EXPECT_EQ(r.error, "usage: zel connect <addr>");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(server_.seen().empty());
}

// A failed link runs no tool; a failed tool is the command's error, after
// the link's own line.
TEST_F(HandlerTest, ConnectFailuresAreTheError) {
  struct Case {
    const char* name;
    int adbStatus;
    int httpStatus;
    std::string answer;
    std::string error, out, adbCalls;
  };
  // In the refused row the server's `msg` becomes the error text and nothing is printed. In the
  // other the link succeeds, so its line is already on standard output when exit status 3 turns
  // into "adb: exit status 3".
  const Case cases[] = {
      {"refused", 0, 400, R"({"ret":400,"msg":"start debug failed:[dial refused]"})",
       "start debug failed:[dial refused]", "", ""},
      {"adb fails", 3, 200, connectAnswer("ANDROID", "127.0.0.1:5002"), "adb: exit status 3",
       "connect remote Android device ok, assign port 127.0.0.1:5002\nadb out\n",
       "2\n[connect]\n[127.0.0.1:5002]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool is written again for each row, because its exit status is fixed when the script is
    // created.
    WriteFakeTool(tools_->path(), "adb", c.adbStatus);
    // Clears the previous row's calls, which would otherwise be counted for this one. Where no
    // file exists yet, the failed remove does no harm.
    std::remove((tools_->path() + "/adb.calls").c_str());
    server_.answer("/connect", c.httpStatus, c.answer);
    Outcome r = connect({"farm:1"});
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.adbCalls, c.adbCalls);
  }
}

// The device is linked; the error says so and how to hand it to the tool.
TEST_F(HandlerTest, ConnectToolMissingSaysHowToGoOn) {
  // PATH is replaced by one empty directory instead of being extended, so an installed adb or hdc
  // cannot be found either.
  TempDir empty("zel-no-tools-");
  ScopedEnv path("PATH", empty.path().c_str());
  struct Case {
    std::string phoneType, serial, out, error;
  } cases[] = {
      {"HarmonyOSNext", "127.0.0.1:5001",
       "connect remote HarmonyOSNext device ok, assign port 127.0.0.1:5001\n",
       "device linked at 127.0.0.1:5001, but hdc was not found on PATH: install it, then run hdc "
       "tconn 127.0.0.1:5001"},
      {"ANDROID", "127.0.0.1:5002",
       "connect remote Android device ok, assign port 127.0.0.1:5002\n",
       "device linked at 127.0.0.1:5002, but adb was not found on PATH: install it, then run adb "
       "connect 127.0.0.1:5002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phoneType);
    server_.answer("/connect", 200, connectAnswer(c.phoneType, c.serial));
    Outcome r = connect({"farm:1"});
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, c.out);
    // The same text must reach the log at ERROR level. In the matching disconnect case below it is
    // only INFO, because there the command succeeds.
    EXPECT_NE(r.log.find(" ERROR " + c.error + "\n"), std::string::npos) << r.log;
  }
}

// Unlinking needs no tool; a missing one is said, the command succeeds.
TEST_F(HandlerTest, DisconnectToolMissingIsSaidNotAnError) {
  TempDir empty("zel-no-tools-");
  ScopedEnv path("PATH", empty.path().c_str());
  server_.answer(
      "/disconnect", 200,
      R"({"local_addr":"127.0.0.1:5002","phone_type":0,"ret":200,"msg":"disconnect ok"})");
  Outcome r = disconnect({"tokA"});
  EXPECT_EQ(r.error, "<nil>");
  // The notice goes to standard output ahead of the usual last line, and it carries the command
  // the user can run by hand.
  EXPECT_EQ(r.out,
            "device at 127.0.0.1:5002 unlinked, but adb was not found on PATH: if adb still lists "
            "it, run adb disconnect 127.0.0.1:5002\ndisconnect tokA\n");
  EXPECT_NE(r.log.find(" INFO exec adb command,err:adb: executable file not found on PATH\n"),
            std::string::npos)
      << r.log;
}

struct DisconnectCase {
  const char* name;
  std::vector<std::string> args;
  std::string answer;  // the /disconnect answer body
  std::string requestBody;
  std::string out;
  std::string adbCalls;
  std::string hdcCalls;
  std::string logLine;  // the tool's outcome line; empty: none
};

class DisconnectTest : public HandlerTest, public ::testing::WithParamInterface<DisconnectCase> {};

// The /disconnect answer gives the phone type as a number, whereas /connect gives it as text.
// These rows check that the number alone chooses the tool.
TEST_P(DisconnectTest, ToolByPhoneTypeNumber) {
  const DisconnectCase& c = GetParam();
  server_.answer("/disconnect", 200, c.answer);
  Outcome r = disconnect(c.args);
  EXPECT_EQ(r.error, "<nil>");
  EXPECT_EQ(r.out, c.out) << "the tool's output is discarded";
  // The fake adb and hdc write to standard error as well, so an empty string here shows that this
  // stream is discarded too.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.adbCalls, c.adbCalls);
  EXPECT_EQ(r.hdcCalls, c.hdcCalls);
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, c.requestBody);
  EXPECT_NE(r.log.find(" INFO disconnect resp:{"), std::string::npos) << r.log;
  // A row without a tool must leave no line with "exec " in the log, neither for a success nor for
  // a failure.
  if (c.logLine.empty()) {
    EXPECT_EQ(r.log.find("exec "), std::string::npos) << r.log;
  } else {
    EXPECT_NE(r.log.find(" INFO " + c.logLine + "\n"), std::string::npos) << r.log;
  }
}

// In the "Everything" row the list has four entries. The two of type 0 give two adb calls in list
// order, 5002 and then 5003, the one of type 9 gives one hdc call, and the iOS entry gives none.
// The outer `local_addr` is empty and must not reach adb. Only the hdc log line is looked for,
// though adb ran as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisconnectTest,
    ::testing::Values(
        DisconnectCase{
            "Android",
            {"tokA", "ignored"},
            R"({"local_addr":"127.0.0.1:5002","phone_type":0,"ret":200,"msg":"disconnect ok"})",
            R"({"addr":"tokA"})",
            "disconnect tokA\n",
            "2\n[disconnect]\n[127.0.0.1:5002]\n",
            "",
            "exec adb command,err:<nil>"},
        DisconnectCase{
            "HarmonyOSNext",
            {"tokH"},
            R"({"local_addr":"127.0.0.1:5001","phone_type":9,"ret":200,"msg":"disconnect ok"})",
            R"({"addr":"tokH"})",
            "disconnect tokH\n",
            "",
            "3\n[tconn]\n[127.0.0.1:5001]\n[-remove]\n",
            "exec hdc command,err:<nil>"},
        DisconnectCase{"IOS",
                       {"tokI"},
                       R"({"local_addr":"","phone_type":1,"ret":200,"msg":"disconnect ok"})",
                       R"({"addr":"tokI"})",
                       "disconnect tokI\n",
                       "",
                       "",
                       ""},
        DisconnectCase{
            "OtherNumberIsAndroid",
            {"tokW"},
            R"({"local_addr":"127.0.0.1:5003","phone_type":5,"ret":200,"msg":"disconnect ok"})",
            R"({"addr":"tokW"})",
            "disconnect tokW\n",
            "2\n[disconnect]\n[127.0.0.1:5003]\n",
            "",
            "exec adb command,err:<nil>"},
        // Each device the server unlinked is undone as one unlink of its
        // token would; adb never gets an empty serial (it would drop every
        // network device, also ones zel never linked).
        DisconnectCase{
            "Everything",
            {},
            R"({"local_addr":"","phone_type":0,"unlinked":[{"local_addr":"127.0.0.1:5002","phone_type":0},)"
            R"({"local_addr":"","phone_type":1},{"local_addr":"127.0.0.1:5001","phone_type":9},)"
            R"({"local_addr":"127.0.0.1:5003","phone_type":0}],"ret":200,"msg":"disconnect ok"})",
            R"({"addr":""})",
            "disconnect everything\n",
            "2\n[disconnect]\n[127.0.0.1:5002]\n2\n[disconnect]\n[127.0.0.1:5003]\n",
            "3\n[tconn]\n[127.0.0.1:5001]\n[-remove]\n",
            "exec hdc command,err:<nil>"},
        DisconnectCase{
            "EverythingOnAnEmptyTable",
            {},
            R"({"local_addr":"","phone_type":0,"unlinked":[],"ret":200,"msg":"disconnect ok"})",
            R"({"addr":""})",
            "disconnect everything\n",
            "",
            "",
            ""},
        // A server that does not name what it unlinked: nothing is undone
        // rather than everything.
        DisconnectCase{"EverythingWithoutTheList",
                       {},
                       R"({"local_addr":"","phone_type":0,"ret":200,"msg":"disconnect ok"})",
                       R"({"addr":""})",
                       "disconnect everything\n",
                       "",
                       "",
                       ""}),
    [](const auto& info) { return std::string(info.param.name); });

// For every platform the farm may name, disconnect runs the tool that
// connect ran, with the same local serial, and undoes its work.
TEST_F(HandlerTest, DisconnectUndoesWhatConnectDidOnEveryPlatform) {
  struct Case {
    // The number sent in the /disconnect answer. It has to name the same platform as the text in
    // `name`, or the two halves of a row would test different devices.
    PhoneType type;
    std::string name;  // as the /connect answer spells it
    std::string serial;
    std::string adbConnect, adbDisconnect, hdcConnect, hdcDisconnect;
  };
  // iOS runs no tool, HarmonyOS NEXT runs hdc, every other number adb.
  const Case cases[] = {
      {0, "ANDROID", "127.0.0.1:6000", "2\n[connect]\n[127.0.0.1:6000]\n",
       "2\n[disconnect]\n[127.0.0.1:6000]\n", "", ""},
      {1, "IOS", "", "", "", "", ""},
      {2, "CustomizedAndroid", "127.0.0.1:6002", "2\n[connect]\n[127.0.0.1:6002]\n",
       "2\n[disconnect]\n[127.0.0.1:6002]\n", "", ""},
      {3, "HarmonyOS", "127.0.0.1:6003", "2\n[connect]\n[127.0.0.1:6003]\n",
       "2\n[disconnect]\n[127.0.0.1:6003]\n", "", ""},
      {4, "EmulatorAndroid", "127.0.0.1:6004", "2\n[connect]\n[127.0.0.1:6004]\n",
       "2\n[disconnect]\n[127.0.0.1:6004]\n", "", ""},
      {5, "Windows", "127.0.0.1:6005", "2\n[connect]\n[127.0.0.1:6005]\n",
       "2\n[disconnect]\n[127.0.0.1:6005]\n", "", ""},
      {6, "MacOS", "127.0.0.1:6006", "2\n[connect]\n[127.0.0.1:6006]\n",
       "2\n[disconnect]\n[127.0.0.1:6006]\n", "", ""},
      {7, "Linux", "127.0.0.1:6007", "2\n[connect]\n[127.0.0.1:6007]\n",
       "2\n[disconnect]\n[127.0.0.1:6007]\n", "", ""},
      {8, "Board", "127.0.0.1:6008", "2\n[connect]\n[127.0.0.1:6008]\n",
       "2\n[disconnect]\n[127.0.0.1:6008]\n", "", ""},
      {9, "HarmonyOSNext", "127.0.0.1:6009", "", "", "2\n[tconn]\n[127.0.0.1:6009]\n",
       "3\n[tconn]\n[127.0.0.1:6009]\n[-remove]\n"},
      {42, "42", "127.0.0.1:6042", "2\n[connect]\n[127.0.0.1:6042]\n",
       "2\n[disconnect]\n[127.0.0.1:6042]\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    server_.answer("/connect", 200, connectAnswer(c.name, c.serial));
    // The number is written without quotes here. The serial is inserted as it is, which works
    // because these serials hold nothing that JSON would have to escape.
    server_.answer("/disconnect", 200,
                   fmt::format(R"({{"local_addr":"{}","phone_type":{},"ret":200,"msg":"ok"}})",
                               c.serial, c.type));
    std::remove((tools_->path() + "/adb.calls").c_str());
    std::remove((tools_->path() + "/hdc.calls").c_str());
    const Outcome linked = connect({"farm:1"});
    EXPECT_EQ(linked.error, "<nil>");
    EXPECT_EQ(linked.adbCalls, c.adbConnect);
    EXPECT_EQ(linked.hdcCalls, c.hdcConnect);
    // The records are removed a second time between the two halves. Otherwise the result of
    // disconnect would still begin with the call made by connect.
    std::remove((tools_->path() + "/adb.calls").c_str());
    std::remove((tools_->path() + "/hdc.calls").c_str());
    const Outcome unlinked = disconnect({"tok"});
    EXPECT_EQ(unlinked.error, "<nil>");
    EXPECT_EQ(unlinked.adbCalls, c.adbDisconnect);
    EXPECT_EQ(unlinked.hdcCalls, c.hdcDisconnect);
  }
}

TEST_F(HandlerTest, DisconnectToolFailureIsOnlyLogged) {
  // Replaces the adb that SetUp wrote with exit status 0.
  WriteFakeTool(tools_->path(), "adb", 1);
  server_.answer(
      "/disconnect", 200,
      R"({"local_addr":"127.0.0.1:5002","phone_type":0,"ret":200,"msg":"disconnect ok"})");
  Outcome r = disconnect({"tokA"});
  // A failing adb makes connect fail, but not disconnect: the server has already dropped the link,
  // so the tool's status goes to the log at INFO level and the command reports success.
  EXPECT_EQ(r.error, "<nil>");
  EXPECT_EQ(r.out, "disconnect tokA\n");
  EXPECT_NE(r.log.find(" INFO exec adb command,err:adb: exit status 1\n"), std::string::npos)
      << r.log;
}

// A refused request must stop before the tool step, as there is no local address to undo. The
// answer's `msg` becomes the error.
TEST_F(HandlerTest, DisconnectRefusedRunsNoTool) {
  // The refusal quotes the token: the user sees it in full, the log masked.
  const std::string token = "unknown-token-0123456789";
  server_.answer("/disconnect", 400,
                 R"({"ret":400,"msg":"no such remote device ')" + token + R"('"})");
  Outcome r = disconnect({token});
  EXPECT_EQ(r.error, "no such remote device '" + token + "'");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.adbCalls, "");
  // The token stands inside a message from the server here, so masking must also cover it within
  // longer text and not only where the handler logs a token itself.
  EXPECT_NE(
      r.log.find("ERROR resp code:400,resp err:no such remote device '" + MaskToken(token) + "'\n"),
      std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find(token), std::string::npos) << "the token in clear reached the log";
}

// Empty fields print as "----". The first column is aligned left and the others are centred, with
// an odd blank going to the right: "farm:2" in a column of 25 gets 9 blanks before it and 10
// after. The rows keep the order of the answer and are not sorted by address. The phone type is
// printed as the server spells it.
TEST_F(HandlerTest, DevicesPrintsTheRowsInAnswerOrder) {
  server_.answer(
      "/devices", 200,
      R"({"devices":[{"local_serial":"127.0.0.1:5002","remote_addr":"farm:2","phone_type":"Android","token":"tokA"},)"
      R"({"local_serial":"","remote_addr":"farm:1","phone_type":"iOS","token":""}],"ret":200,"msg":"list ok"})");
  auto h = std::make_shared<DevicesHandler>(std::make_shared<ClientConfig>());
  Outcome r = run([h](cli::Invocation& c) { return h->handle(c); }, {});
  EXPECT_EQ(r.error, "<nil>");
  EXPECT_EQ(
      r.out,
      "Device Local Serial    |  Remote Device address  |  Remote Device Token  |  Phone Type  |\n"
      "-----------------------|-------------------------|-----------------------|--------------|\n"
      "127.0.0.1:5002         |         farm:2          |         tokA          |   Android    |\n"
      "----                   |         farm:1          |         ----          |     iOS      "
      "|\n");
}

TEST_F(HandlerTest, DevicesUnreachable) {
  // Overrides the port that SetUp put in the environment, so the running fake server is not
  // reached.
  ScopedEnv port(kServerPortEnv, "1");  // nothing listens on port 1
  auto h = std::make_shared<DevicesHandler>(std::make_shared<ClientConfig>());
  Outcome r = run([h](cli::Invocation& c) { return h->handle(c); }, {});
  // The user gets this fixed advice instead of the socket's own error, and no table header may be
  // printed before it.
  EXPECT_EQ(r.error, "cannot connect to zel server, ensure you have started");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace zel::client
