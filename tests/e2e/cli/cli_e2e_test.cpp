// The built zel binary: help, version, unknown commands, usage errors and
// completion, each run in a temporary folder with standard output, standard
// error and exit status checked apart.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/e2e_support.h"

namespace zel::e2e {
namespace {

const char* const kAppHelp =
    "NAME:\n"
    "   Quelto Debug Bridge - a versatile command-line tool\n"
    "\n"
    "USAGE:\n"
    "   Quelto Debug Bridge lets you communicate with a remote device from Quelto Device Farm "
    "conveniently.\n"
    "\n"
    "VERSION:\n"
    "   1.2.0-beta\n"
    "\n"
    "COMMANDS:\n"
    "   connect       connect a remote device\n"
    "   start-server  start zel server\n"
    "   devices       list connected remote device\n"
    "   disconnect    disconnect devices\n"
    "   kill-server   kill zel server\n"
    "   version, v    show zel version\n"
    "   help, h       Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --port value, -p value  port of zel server (default: 5038)\n"
    "   --help, -h              show help\n"
    "   --version, -v           print the version\n"
    "\n"
    "EXAMPLES:\n"
    "   zel connect --token-file <file> <host:port>  link a device; the token is the file's first "
    "line\n"
    "   zel connect --token-file - <host:port>       the same, the token read from standard input\n"
    "   zel connect <host:port>                      the same, the token taken from ZEL_TOKEN\n"
    "   zel devices                                  list the linked devices (any number of iOS)\n"
    "   zel disconnect <token>                       unlink one device (no token: every device)\n"
    "   zel help connect                             more on connect and its token\n";

const char* const kConnectHelp =
    "NAME:\n"
    "   connect - connect a remote device\n"
    "\n"
    "USAGE:\n"
    "   zel connect [command options] <host:port>\n"
    "\n"
    "DESCRIPTION:\n"
    "   connect remote device from Quelto Device Farm\n"
    "\n"
    "   <host:port> is the remote address that the farm gives for the test. The token is the\n"
    "   first of: --token, the ZEL_TOKEN environment variable, --token-file. Other local users\n"
    "   can read a command line (ps): prefer ZEL_TOKEN or a token file.\n"
    "   An Android or HarmonyOS NEXT device gets a local port (then adb connect or hdc tconn\n"
    "   runs); any number of iOS devices share the usbmux endpoint 127.0.0.1:27015.\n"
    "\n"
    "OPTIONS:\n"
    "   --token-file value       read the authorization token from the first line of this file "
    "(\"-\": standard input)\n"
    "   --token value, -t value  authorization token (other users can see it in the process list)\n"
    "   --json                   print one JSON document instead of text\n"
    "   --help, -h               show help\n"
    "\n"
    "EXAMPLES:\n"
    "   zel connect --token-file ~/farm-token <host:port>\n"
    "   pass show farm/token | zel connect --token-file - <host:port>\n"
    "   export ZEL_TOKEN   (set from a secret store, as CI does)\n"
    "   zel connect <host:port>\n";

class CliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    zel_ = Env("ZEL_BIN");
    ASSERT_FALSE(zel_.empty()) << "ZEL_BIN names the built zel";
    ASSERT_FALSE(dir_.path().empty());
    // Nothing here should start a server; if one does, it is on this port
    // and the teardown stops it.
    port_ = FreePort();
    env_ = MakeEnv(
        {{"ZEL_SERVER_PORT", std::to_string(port_)}, {"ZEL_DAEMON", ""}, {"ZEL_TOKEN", ""}});
  }
  void TearDown() override {
    bool serverRan = Listening(port_);
    EXPECT_EQ(StopServer(zel_, port_, dir_.path()), "");
    EXPECT_FALSE(serverRan) << "a server was started";
    // A server started on some other port (a bad port value taken for
    // another number) runs in our folder too.
    const std::string strays = AwaitExitIn(dir_.path(), zel_);
    EXPECT_EQ(strays, "") << "a server was started elsewhere";
    EXPECT_EQ(sanitizer_.Reports(), "") << "a process of this test had a sanitizer report";
  }
  Outcome zel(std::vector<std::string> args) {
    args.insert(args.begin(), zel_);
    return RunProcess(args, env_, dir_.path());
  }

  std::string zel_;
  TempDir dir_;
  SanitizerLogs sanitizer_{dir_.path()};
  int port_ = 0;
  std::vector<std::string> env_;
};

TEST_F(CliE2E, NoCommandShowsAppHelp) {
  Outcome o = zel({});
  EXPECT_EQ(o.out, kAppHelp);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  for (const char* opt : {"--help", "-h", "help"}) {
    Outcome h = zel({opt});
    EXPECT_EQ(h.out, kAppHelp) << opt;
    EXPECT_EQ(h.status, 0) << opt;
  }
}

TEST_F(CliE2E, VersionThreeWays) {
  Outcome first = zel({"version"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out.rfind("Quelto Debug Bridge\nVersion: 1.2.0-beta \nTime: ", 0), 0u)
      << first.out;
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 4);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"v"}, {"-v"}, {"--version"}, {"", "version"}}) {
    Outcome o = zel(args);
    EXPECT_EQ(o.out, first.out) << args[0];
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
  }
}

// The report of an unknown command names the program as it was started:
// "zel.exe" on Windows.
std::string unknownCommand(const std::string& zel, const std::string& word) {
  return "unknown command '" + word + "'; '" + std::filesystem::path(zel).filename().string() +
         " help' lists the commands\n";
}

TEST_F(CliE2E, UnknownCommand) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"foo"}, {"help", "foo"}, {"foo", "devices"}}) {
    Outcome o = zel(args);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, unknownCommand(zel_, "foo"));
    EXPECT_EQ(o.status, 3);
  }
}

// Text outside the ANSI code page reaches zel intact: Windows hands the
// command line over as UTF-16, which zel must not read through that code
// page (it would see '?').
TEST_F(CliE2E, NonAsciiArgumentsArriveIntact) {
  const std::string word = "\xe4\xbb\xa4\xe7\x89\x8c\xce\xb4";  // U+4EE4 U+724C U+03B4
  Outcome o = zel({word});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, unknownCommand(zel_, word));
  EXPECT_EQ(o.status, 3);
}

// A command's usage line names the program as it was started: "zel.exe" on
// Windows.
std::string connectHelpOf(const std::string& zel) {
  std::string help = kConnectHelp;
  const std::string name = std::filesystem::path(zel).filename().string();
  const std::string plain = "   zel connect ";
  help.replace(help.find(plain), plain.size(), "   " + name + " connect ");
  return help;
}

TEST_F(CliE2E, CommandHelp) {
  for (std::vector<std::string> args : {std::vector<std::string>{"connect", "--help"},
                                        {"connect", "addr", "-h"},
                                        {"help", "connect"}}) {
    Outcome o = zel(args);
    EXPECT_EQ(o.out, connectHelpOf(zel_)) << args[1];
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
  }
}

TEST_F(CliE2E, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
    std::string help;  // the help that follows the report
    bool global;
  } cases[] = {
      {{"devices", "-p", "6000"},
       "invalid value \"devices\" for flag -p: not an integer",
       kAppHelp,
       true},
      {{"-p", "6000", "connect", "addr", "-t=tok"},
       "flag provided but not defined: -t",
       kAppHelp,
       true},
      {{"devices", "---port=7000"}, "bad flag syntax: ---port=7000", kAppHelp, true},
      {{"connect", "--bogus", "addr"},
       "flag provided but not defined: -bogus",
       connectHelpOf(zel_),
       false},
  };
  for (const Case& c : cases) {
    Outcome o = zel(c.args);
    std::string report = std::string(c.global ? "Incorrect Usage. " : "Incorrect Usage: ") +
                         c.reason + "\n\n" + c.help + c.reason + "\n";
    EXPECT_EQ(o.out, report) << c.args[0];
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 2);
  }
}

// An option given twice, in any position and by any of its names, is
// refused before anything runs: the argument normalisation moves values
// typed apart behind all the options, so the second option would otherwise
// be read as the value of the first (a file named "--token-file", a farm
// at the first token).
TEST_F(CliE2E, RepeatedOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string name;  // as the report names it
    bool global;
  } cases[] = {
      {{"connect", "--token-file", "a", "--token-file", "b", "farm:1"}, "token-file", false},
      {{"connect", "farm:1", "--token-file", "a", "--token-file", "b"}, "token-file", false},
      {{"connect", "--token-file", "a", "farm:1", "--token-file", "b"}, "token-file", false},
      {{"connect", "--token-file=a", "farm:1", "--token-file=b"}, "token-file", false},
      {{"connect", "-t", "A", "-t", "B", "farm:1"}, "t", false},
      {{"connect", "farm:1", "-t", "A", "-t", "B"}, "t", false},
      {{"connect", "-t", "A", "farm:1", "-t", "B"}, "t", false},
      {{"connect", "-t=A", "-t", "B", "farm:1"}, "t", false},
      {{"connect", "-t", "A", "--token=B", "farm:1"}, "token", false},
      {{"connect", "--token", "A", "farm:1", "-t", "B"}, "t", false},
      {{"connect", "-h", "--help", "farm:1"}, "help", false},
      {{"-p", "1", "-p", "2", "devices"}, "p", true},
      {{"devices", "-p", "1", "-p", "2"}, "p", true},
      {{"-p", "1", "devices", "-p", "2"}, "p", true},
      {{"--port=1", "devices", "-p=2"}, "p", true},
      {{"-p", "1", "connect", "--port", "2", "farm:1", "-t=x"}, "port", true},
  };
  for (const Case& c : cases) {
    Outcome o = zel(c.args);
    const std::string reason =
        "flag provided more than once: -" + c.name + " (give each option once)";
    const std::string report = std::string(c.global ? "Incorrect Usage. " : "Incorrect Usage: ") +
                               reason + "\n\n" + (c.global ? kAppHelp : connectHelpOf(zel_)) +
                               reason + "\n";
    std::string typed;
    for (const std::string& a : c.args) typed += a + " ";
    EXPECT_EQ(o.out, report) << typed;
    EXPECT_EQ(o.err, "") << typed;
    EXPECT_EQ(o.status, 2) << typed;
  }
}

// What was typed is quoted with its control and format characters escaped:
// a right-to-left override in a report would reverse the rest of the line.
TEST_F(CliE2E, TypedTextInReportsIsEscaped) {
  Outcome o = zel({"ab\u202ecd\x1b[2J"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, unknownCommand(zel_, "ab\\u202ecd\\x1b[2J"));
  EXPECT_EQ(o.status, 3);
  Outcome u = zel({"connect", "--to\u2066ken=x", "farm:1"});
  const std::string reason = "flag provided but not defined: -to\\u2066ken";
  EXPECT_EQ(u.out, "Incorrect Usage: " + reason + "\n\n" + connectHelpOf(zel_) + reason + "\n");
  EXPECT_EQ(u.status, 2);
}

// A port value that is not a port number (1..65535) stops the command
// before anything is started or asked, and says which value is wrong.
TEST_F(CliE2E, BadPortOptionIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    std::string value;  // as typed
    std::string flag;   // as typed, without dashes
  } cases[] = {
      {{"-p", "70000", "devices"}, "70000", "p"},
      {{"--port=65536", "start-server"}, "65536", "port"},
      {{"devices", "--port=-1"}, "-1", "port"},
      {{"-port", "99999", "connect", "farm:1", "-t=x"}, "99999", "port"},
      {{"kill-server", "-p=100000"}, "100000", "p"},
  };
  for (const Case& c : cases) {
    Outcome o = zel(c.args);
    std::string reason =
        "invalid value \"" + c.value + "\" for flag -" + c.flag + ": not a port number (1..65535)";
    EXPECT_EQ(o.out, "Incorrect Usage. " + reason + "\n\n" + kAppHelp + reason + "\n") << c.args[0];
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 2) << c.args[0];
  }
}

TEST_F(CliE2E, BadPortVariableIsAnError) {
  struct Case {
    std::string value;
    std::vector<std::string> args;
  } cases[] = {
      {"abc", {"devices"}},
      {"65536", {"devices"}},
      {"0", {"devices"}},
      {"-1", {"devices"}},
      {" 6001", {"devices"}},
      {"6001x", {"devices"}},
      // Every command that asks the server.
      {"70000", {"start-server"}},
      {"70000", {"connect", "farm:1", "-t=x"}},
      {"70000", {"disconnect", "tok"}},
      {"70000", {"kill-server"}},
      // -p 0 is no option: the variable decides.
      {"70000", {"-p", "0", "devices"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = MakeEnv({{"ZEL_SERVER_PORT", c.value}, {"ZEL_DAEMON", ""}});
    std::vector<std::string> argv{zel_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = RunProcess(argv, env, dir_.path());
    EXPECT_EQ(o.out, "invalid value \"" + c.value +
                         "\" for ZEL_SERVER_PORT: not a port number (1..65535)\n")
        << c.value << " " << c.args[0];
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 2) << c.value << " " << c.args[0];
  }
  // A typed port wins over the variable, which is then not looked at.
  std::vector<std::string> env = MakeEnv({{"ZEL_SERVER_PORT", "abc"}, {"ZEL_DAEMON", ""}});
  Outcome o = RunProcess({zel_, "-p", std::to_string(port_), "kill-server"}, env, dir_.path());
  EXPECT_EQ(o.out, "cannot connect to zel server, ensure you have started\n");
  EXPECT_EQ(o.status, 2);
  // Commands that never reach the server do not care.
  Outcome v = RunProcess({zel_, "version"}, env, dir_.path());
  EXPECT_EQ(v.status, 0);
}

// A token that is missing or cannot be read stops `connect` before a server
// is started or anything is dialled (the teardown sees that none was).
TEST_F(CliE2E, TokenProblemsStartNothing) {
  const std::string noToken =
      "no token: give it in a file (--token-file <file>, \"-\" for standard input), in the "
      "ZEL_TOKEN environment variable, or with --token <token>\n";
  struct Case {
    std::vector<std::string> argv;  // after zel's path; "sh -c" lines on POSIX
    std::string out;
  };
  std::vector<Case> cases = {
      {{"connect", "farm:1"}, noToken},
      {{"connect", "farm:1", "-t="}, noToken},
      {{"connect", "--token-file", dir_.path() + "/absent", "farm:1"},
       "token file " + dir_.path() + "/absent does not exist\n"},
      {{"connect", "--token-file", dir_.path(), "farm:1"},
       "cannot read token file " + dir_.path() + ": it is a directory\n"},
  };
#ifndef _WIN32
  cases.push_back({{"connect", "--token-file", "/dev/zero", "farm:1"},
                   "token file /dev/zero: the first line is longer than 64 KiB: not a token\n"});
#endif
  for (const Case& c : cases) {
    Outcome o = zel(c.argv);
    EXPECT_EQ(o.out, c.out) << c.argv[2];
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 2);
  }
#ifndef _WIN32
  // Standard input without an end: read no further than the bound.
  Outcome o =
      RunProcess({"/bin/sh", "-c", "exec \"$0\" connect --token-file - farm:1 </dev/zero", zel_},
                 env_, dir_.path());
  EXPECT_EQ(o.out, "standard input: the first line is longer than 64 KiB: not a token\n");
  EXPECT_EQ(o.status, 2);
#endif
}

TEST_F(CliE2E, CompletionRunsNothing) {
  const std::string commands =
      "connect\nstart-server\ndevices\ndisconnect\nkill-server\nversion\nhelp\n";
  struct Case {
    std::vector<std::string> args;  // the switch follows
    std::string out;
  } cases[] = {
      {{""}, commands},
      {{"dev"}, commands},
      {{"-p", "6000", ""}, commands},
      {{"--p"}, "--port\n"},
      {{"connect", "farm:1", "--t"}, "--token-file\n--token\n"},
      {{"connect", "farm:1"}, ""},  // would run connect without the switch
      {{"devices", ""}, ""},
      {{"disconnect", ""}, ""},  // no server runs: nothing to offer, none started
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--generate-bash-completion");
    Outcome o = zel(args);
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
  }
}

}  // namespace
}  // namespace zel::e2e
