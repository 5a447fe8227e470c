// The command-line facility, driven by literal argument arrays.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.h"

namespace zel::cli {
namespace {

// What one run left behind.
struct Outcome {
  // A successful run has the text "<nil>", as `Error::text()` gives it, so the tests compare
  // success and failure with the same string check.
  std::string error = "<nil>";     // the run's error text
  std::string out;                 // Writer
  std::string err;                 // ErrWriter
  bool unknownCommand = false;     // the error is caused by errUnknownCommand
  std::vector<std::string> calls;  // "before:<cmd>", "action:<cmd>"
  std::vector<std::string> args;   // the positional arguments the action saw
  // Zero is deliberately not the option's default of 5038. A run without the option must leave 0
  // here, which shows that defaults are not written to destinations.
  int port = 0;                    // the global option's destination
  // The start value differs from the option's empty default, so "unset" means that nothing was
  // written, while an explicit `-t=` leaves an empty string.
  std::string token = "unset";     // the command option's destination
  std::string tokenSeen;           // Invocation::String("t") in the action
  bool tokenSet = false;           // Invocation::IsSet("token") in the action
};

// A small application shaped like a real one: a global int option with a
// default and a destination, a command with a string option, a before-hook
// and an action, a command with an alias, a command whose hook fails and a
// command whose action fails.
class Fixture {
 public:
  // The hooks capture `this` and the options hold pointers into `o`, so a Fixture has to stay
  // where it was built. A copy would still record into the original.
  Fixture() {
    app.Name = "Demo App";
    app.Usage = "a demo";
    app.UsageText = "demo does things.";
    app.Version = "9.9";
    app.EnableShellCompletion = true;
    app.Writer = &out;
    app.ErrWriter = &err;
    app.VersionPrinter = [](std::ostream& w) { w << "demo version text\n"; };
    app.Flags = {IntFlag("port", {"p"}, "port to use", 5038, &o.port)};

    Command get;
    get.Name = "get";
    get.Usage = "get a thing";
    get.Description = "get a thing from somewhere";
    get.ArgsUsage = "[thing]";
    get.Flags = {StringFlag("token", {"t"}, "the token", "", &o.token)};
    get.Before = [this](Invocation&) {
      o.calls.push_back("before:get");
      return Error();
    };
    get.Action = [this](Invocation& ctx) {
      o.calls.push_back("action:get");
      // Only the action of `get` records its positional arguments. Rows for other commands
      // therefore expect an empty list, even `broken x`, which does get one.
      o.args = ctx.Args();
      // The value is read by the short name and its presence by the long one, so both names must
      // lead to the same option whichever was typed.
      o.tokenSeen = ctx.String("t");
      o.tokenSet = ctx.IsSet("token");
      return Error();
    };
    Command ver;
    ver.Name = "version";
    ver.Aliases = {"v"};
    ver.Usage = "show the version";
    ver.Action = [this](Invocation&) {
      o.calls.push_back("action:version");
      return Error();
    };
    Command hookFails;
    // This command has no usage text, so the app help must print its bare name without trailing
    // blanks.
    hookFails.Name = "guarded";
    // What a running server would name; a candidate with a line break must
    // not become two.
    hookFails.CompleteArgs = [] {
      return std::vector<std::string>{"tok-a", "two\nlines", "tok-b"};
    };
    hookFails.Before = [this](Invocation&) {
      o.calls.push_back("before:guarded");
      return Error("hook says no");
    };
    hookFails.Action = [this](Invocation&) {
      o.calls.push_back("action:guarded");
      return Error();
    };
    Command actionFails;
    actionFails.Name = "broken";
    actionFails.Action = [this](Invocation& ctx) {
      o.calls.push_back("action:broken");
      // The argument becomes part of the error, so one comparison shows that the argument arrived
      // and that the action's error was returned unchanged: `broken x` gives "broken: x".
      return Error("broken: " + ctx.Arg(0));
    };
    // Help and completion list the commands in this order, followed by the built-in `help`. `get`
    // has to stay first, because a later test replaces the action of `Commands[0]`.
    app.Commands = {get, ver, hookFails, actionFails};
  }

  // Puts the program path in front of the given words, runs the app and copies everything recorded
  // into the returned Outcome. Use a new Fixture for each run: the streams and `o.calls` are not
  // cleared, so a second run would return the first one's output as well.
  Outcome run(std::vector<std::string> args) {
    // The path has a directory part on purpose. The expected texts say "demo get" and 'demo help',
    // so only the last path component may be shown.
    args.insert(args.begin(), "/usr/bin/demo");
    Error e = app.Run(args);
    o.error = e.text();
    // The cause is tested apart from the text, because the text carries the whole message in front
    // of the cause.
    o.unknownCommand = e.is(errUnknownCommand);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  App app;
  std::ostringstream out;
  std::ostringstream err;
  Outcome o;
};

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;               // "<nil>" for success
  std::vector<std::string> calls;  // hooks and actions that ran
  std::vector<std::string> positional;
  int port;           // the destination after the run
  std::string token;  // the destination after the run
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// The last two checks hold for every row, including those whose hook or action fails. Such an
// error is only returned: it is not printed to ErrWriter and does not count as an unknown command.
TEST_P(ParseTest, Run) {
  const ParseCase& c = GetParam();
  Fixture f;
  Outcome o = f.run(c.args);
  EXPECT_EQ(o.error, c.error);
  EXPECT_EQ(o.calls, c.calls);
  EXPECT_EQ(o.args, c.positional);
  EXPECT_EQ(o.port, c.port);
  EXPECT_EQ(o.token, c.token);
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(o.unknownCommand);
}

// The vectors are compared in order, so an action that ran before its hook would fail every row
// that uses this.
const std::vector<std::string> kGetRan{"before:get", "action:get"};
using V = std::vector<std::string>;

// The rows fix the parsing rules. `--token=a=b` splits at the first equals sign and gives "a=b".
// In `-t -x addr` the option takes the next word whatever it begins with. Options end at the first
// positional, so in `get addr -t tok` all three words after `get` are arguments. A `--` ends them
// too and is dropped, while a lone `-` is kept as an argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{"PortOneDashNextToken", {"-port", "7", "get"}, "<nil>", kGetRan, {}, 7, "unset"},
        ParseCase{
            "PortTwoDashesNextToken", {"--port", "7", "get"}, "<nil>", kGetRan, {}, 7, "unset"},
        ParseCase{"PortOneDashEquals", {"-port=7", "get"}, "<nil>", kGetRan, {}, 7, "unset"},
        ParseCase{"PortAliasTwoDashesEquals", {"--p=7", "get"}, "<nil>", kGetRan, {}, 7, "unset"},
        ParseCase{"PortAlias", {"-p", "7", "get"}, "<nil>", kGetRan, {}, 7, "unset"},
        ParseCase{"PortSigned", {"-p", "+8", "get"}, "<nil>", kGetRan, {}, 8, "unset"},
        ParseCase{"PortNegative", {"-p", "-8", "get"}, "<nil>", kGetRan, {}, -8, "unset"},
        ParseCase{"NoOptionLeavesDestination", {"get", "x"}, "<nil>", kGetRan, {"x"}, 0, "unset"},
        ParseCase{
            "TokenNextToken", {"get", "-t", "tok", "addr"}, "<nil>", kGetRan, {"addr"}, 0, "tok"},
        ParseCase{
            "TokenEquals", {"get", "--token=a=b", "addr"}, "<nil>", kGetRan, {"addr"}, 0, "a=b"},
        ParseCase{"TokenEmptyValue", {"get", "-t=", "addr"}, "<nil>", kGetRan, {"addr"}, 0, ""},
        ParseCase{"ValueMayStartWithDash",
                  {"get", "-t", "-x", "addr"},
                  "<nil>",
                  kGetRan,
                  {"addr"},
                  0,
                  "-x"},
        ParseCase{"OptionsStopAtFirstPositional",
                  {"get", "addr", "-t", "tok"},
                  "<nil>",
                  kGetRan,
                  {"addr", "-t", "tok"},
                  0,
                  "unset"},
        ParseCase{"DoubleDashEndsOptions",
                  {"get", "--", "-t", "x"},
                  "<nil>",
                  kGetRan,
                  {"-t", "x"},
                  0,
                  "unset"},
        ParseCase{
            "LoneDashIsPositional", {"get", "-", "x"}, "<nil>", kGetRan, {"-", "x"}, 0, "unset"},
        ParseCase{
            "EmptyWordIsPositional", {"get", "", "x"}, "<nil>", kGetRan, {"", "x"}, 0, "unset"},
        ParseCase{"AliasFindsCommand", {"v"}, "<nil>", {"action:version"}, {}, 0, "unset"},
        ParseCase{"HookErrorStopsAction",
                  {"guarded"},
                  "hook says no",
                  {"before:guarded"},
                  {},
                  0,
                  "unset"},
        ParseCase{"ActionErrorIsTheResult",
                  {"broken", "x"},
                  "broken: x",
                  {"action:broken"},
                  {},
                  0,
                  "unset"},
        ParseCase{
            "HelpFalseRunsCommand", {"get", "--help=false"}, "<nil>", kGetRan, {}, 0, "unset"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::string reason;  // the returned error
  bool global;         // "Incorrect Usage." + app help, else "Incorrect Usage:" + command help
};

class UsageErrorTest : public ::testing::TestWithParam<UsageCase> {};

// The page after the reason is rendered again from the same app into a separate stream, so these
// rows do not depend on the help layout. The literal pages are checked in the help tests below.
TEST_P(UsageErrorTest, ReportsThenReturnsTheReason) {
  const UsageCase& c = GetParam();
  Fixture f;
  Outcome o = f.run(c.args);
  EXPECT_EQ(o.error, c.reason);
  EXPECT_TRUE(o.calls.empty()) << "nothing runs after a usage error";
  // In `-p 1 -t=x get` the port parses well before `-t` is refused, and the destination must still
  // be 0. Values may be stored only after the whole option list has been accepted.
  EXPECT_EQ(o.port, 0) << "no destination is written";
  std::ostringstream help;
  if (c.global) {
    f.app.ShowAppHelp(help);
    EXPECT_EQ(o.out, "Incorrect Usage. " + c.reason + "\n\n" + help.str());
  } else {
    // The topic is fixed, so a row with `global` false must fail inside the options of `get`.
    f.app.ShowCommandHelp(help, "get");
    EXPECT_EQ(o.out, "Incorrect Usage: " + c.reason + "\n\n" + help.str());
  }
  EXPECT_EQ(o.err, "");
}

// A reason names the option as it was typed, with one dash: `--port=2` after `-p 1` is reported as
// `-port`. The repeat check comes before a word is taken as a value, so `-p -p 1` is a repeat and
// not a bad integer. A different option is taken as a value: in `-t -h -t A` the first `-t` takes
// "-h", and the second `-t` is the repeat.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrorTest,
    ::testing::Values(
        UsageCase{"NotAnInteger",
                  {"-p", "get"},
                  "invalid value \"get\" for flag -p: not an integer",
                  true},
        UsageCase{"IntegerOutOfRange",
                  {"-p", "99999999999", "get"},
                  "invalid value \"99999999999\" for flag -p: not an integer",
                  true},
        UsageCase{"IntegerWithBlank",
                  {"-p", " 7", "get"},
                  "invalid value \" 7\" for flag -p: not an integer",
                  true},
        UsageCase{"CommandOptionBeforeCommand",
                  {"-p", "1", "-t=x", "get"},
                  "flag provided but not defined: -t",
                  true},
        UsageCase{"ThreeDashes", {"---port=7000", "get"}, "bad flag syntax: ---port=7000", true},
        UsageCase{"GlobalMissingValue", {"-p"}, "flag needs an argument: -p", true},
        UsageCase{"GlobalOptionAfterCommand",
                  {"get", "-p", "1"},
                  "flag provided but not defined: -p",
                  false},
        UsageCase{"CommandMissingValue", {"get", "-t"}, "flag needs an argument: -t", false},
        // An option given twice, by any of its names, in any form: which
        // value was meant is not guessed.
        UsageCase{"RepeatedGlobal",
                  {"-p", "1", "--port=2", "get"},
                  "flag provided more than once: -port (give each option once)",
                  true},
        UsageCase{"RepeatedGlobalAsItsOwnValue",
                  {"-p", "-p", "1", "get"},
                  "flag provided more than once: -p (give each option once)",
                  true},
        UsageCase{"RepeatedCommandOptionAsItsOwnValue",
                  {"get", "-t", "-t", "A", "B"},
                  "flag provided more than once: -t (give each option once)",
                  false},
        UsageCase{"RepeatedByAliasAsItsOwnValue",
                  {"get", "-t", "--token=B", "A"},
                  "flag provided more than once: -token (give each option once)",
                  false},
        UsageCase{"RepeatedByAlias",
                  {"get", "-t=A", "--token", "B"},
                  "flag provided more than once: -token (give each option once)",
                  false},
        UsageCase{"RepeatedAfterAnother",
                  {"get", "-t", "-h", "-t", "A"},
                  "flag provided more than once: -t (give each option once)",
                  false},
        UsageCase{"RepeatedBoolean",
                  {"get", "-h", "--help=false"},
                  "flag provided more than once: -help (give each option once)",
                  false},
        UsageCase{"BadBoolean",
                  {"get", "--help=maybe"},
                  "invalid boolean value \"maybe\" for -help",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the program path is passed. That is a success which prints the help page, not a usage
// error.
TEST(Cli, NoCommandShowsAppHelp) {
  Fixture f;
  Outcome o = f.run({});
  EXPECT_EQ(o.error, "<nil>");
  std::ostringstream help;
  f.app.ShowAppHelp(help);
  EXPECT_EQ(o.out, help.str());
}

// The page is spelled out to fix the layout. Names are padded to the longest entry plus two
// blanks: "version, v" has 10 characters, so the usage texts start after 12. The `help` command
// and the `--help` and `--version` options come from the facility, as the fixture defines none of
// them.
TEST(Cli, AppHelpListsTheTable) {
  Fixture f;
  Outcome o = f.run({"--help"});
  EXPECT_EQ(o.error, "<nil>");
  EXPECT_EQ(o.out,
            "NAME:\n"
            "   Demo App - a demo\n"
            "\n"
            "USAGE:\n"
            "   demo does things.\n"
            "\n"
            "VERSION:\n"
            "   9.9\n"
            "\n"
            "COMMANDS:\n"
            "   get         get a thing\n"
            "   version, v  show the version\n"
            "   guarded\n"
            "   broken\n"
            "   help, h     Shows a list of commands or help for one command\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --port value, -p value  port to use (default: 5038)\n"
            "   --help, -h              show help\n"
            "   --version, -v           print the version\n");
  EXPECT_TRUE(o.calls.empty());
}

// Four ways to ask must give the same page. The option line for `token` shows no default because
// its default is empty, whereas the port's 5038 is printed in the app help.
TEST(Cli, CommandHelpByOptionAndByHelpCommand) {
  const std::string expected =
      "NAME:\n"
      "   get - get a thing\n"
      "\n"
      "USAGE:\n"
      "   demo get [command options] [thing]\n"
      "\n"
      "DESCRIPTION:\n"
      "   get a thing from somewhere\n"
      "\n"
      "OPTIONS:\n"
      "   --token value, -t value  the token\n"
      "   --help, -h               show help\n";
  // Each list needs at least two words, because the failure messages read `args[1]`.
  for (const V& args :
       {V{"get", "--help"}, V{"get", "-h", "addr"}, V{"help", "get"}, V{"h", "get"}}) {
    Fixture f;
    Outcome o = f.run(args);
    EXPECT_EQ(o.error, "<nil>") << args[1];
    EXPECT_EQ(o.out, expected) << args[0] << " " << args[1];
    EXPECT_TRUE(o.calls.empty()) << "the help option skips the hook and the action";
  }
}

TEST(Cli, HelpCommandWithoutTopicShowsAppHelp) {
  Fixture f;
  Outcome o = f.run({"help"});
  std::ostringstream help;
  f.app.ShowAppHelp(help);
  EXPECT_EQ(o.error, "<nil>");
  EXPECT_EQ(o.out, help.str());
}

// `-v` is the version option although `v` is also an alias of the `version` command. The dash
// decides: `-v` prints through VersionPrinter and runs no action, while `v` runs the command's
// action.
TEST(Cli, VersionOption) {
  for (const char* opt : {"-v", "--version", "-version"}) {
    Fixture f;
    Outcome o = f.run({opt});
    EXPECT_EQ(o.error, "<nil>");
    EXPECT_EQ(o.out, "demo version text\n") << opt;
    EXPECT_TRUE(o.calls.empty());
  }
}

// The facility reports an unknown command and returns; ending the process
// is the program's business.
TEST(Cli, UnknownCommandOrTopicIsReportedAndReturned) {
  // The first positional word alone selects the command. In the last list `nope` is looked up and
  // the `get` behind it is not tried.
  for (const V& args : {V{"nope"}, V{"help", "nope"}, V{"-p", "1", "nope", "get"}}) {
    Fixture f;
    Outcome o = f.run(args);
    EXPECT_TRUE(o.unknownCommand);
    // The returned text is the printed message followed by the text of its cause,
    // errUnknownCommand. ErrWriter gets the message without that ending.
    EXPECT_EQ(o.error, "unknown command 'nope'; 'demo help' lists the commands: unknown command");
    EXPECT_EQ(o.err, "unknown command 'nope'; 'demo help' lists the commands\n");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.calls.empty());
  }
}

// The reports quote what was typed: control and format characters in it
// print escaped, so a report stays one line and cannot drive or reorder the
// terminal. The returned reason keeps the typed text; its printer escapes it.
TEST(Cli, TypedTextInReportsIsEscaped) {
  struct Case {
    V args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"get", "--b\u202ead"},
       "Incorrect Usage: flag provided but not defined: -b\\u202ead\n\n",
       ""},
      {{"-p", "1\x1b[2J\u2066", "get"},
       "Incorrect Usage. invalid value \"1\\x1b[2J\\u2066\" for flag -p: not an integer\n\n",
       ""},
      {{"n\u200bope\n"}, "", "unknown command 'n\\u200bope\\n'; 'demo help' lists the commands\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Outcome o = f.run(c.args);
    // Only the beginning is compared, because the help page follows the reason.
    EXPECT_EQ(o.out.substr(0, c.out.size()), c.out) << o.out;
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(o.calls.empty());
  }
}

TEST(Cli, ContextGivesDefaultsAndTypedValues) {
  Fixture f;
  // Both variables start with the opposite of what is expected, so the checks fail if the replaced
  // action does not run.
  int seenPort = -1;
  bool portSet = true;
  f.app.Commands[0].Action = [&](Invocation& ctx) {
    // The command's context knows only its own options.
    seenPort = ctx.Int("port");
    portSet = ctx.IsSet("t");
    return Error();
  };
  f.run({"get", "x"});
  EXPECT_EQ(seenPort, 0);
  EXPECT_FALSE(portSet);

  // The original action is used again here. `--t` shows that a one-letter name also works with two
  // dashes, and `IsSet("token")` must be true although the alias was typed.
  Fixture g;
  Outcome p = g.run({"get", "--t", "abc", "x"});
  EXPECT_EQ(p.tokenSeen, "abc");
  EXPECT_TRUE(p.tokenSet);
  Fixture h;
  Outcome q = h.run({"get", "x"});
  EXPECT_EQ(q.tokenSeen, "") << "the default";
  EXPECT_FALSE(q.tokenSet);
}

struct CompletionCase {
  const char* name;
  std::vector<std::string> args;  // before the switch
  std::string out;
};

class CompletionTest : public ::testing::TestWithParam<CompletionCase> {};

// The switch is appended as the last word, as a shell would do it. The word before it is the one
// under the cursor.
TEST_P(CompletionTest, ListsCandidatesAndRunsNothing) {
  const CompletionCase& c = GetParam();
  Fixture f;
  V args = c.args;
  args.push_back(kCompletionSwitch);
  Outcome o = f.run(args);
  EXPECT_EQ(o.error, "<nil>");
  EXPECT_EQ(o.out, c.out);
  EXPECT_TRUE(o.calls.empty());
  EXPECT_FALSE(o.unknownCommand);
}

// `get` alone is still being typed, so the commands are listed. `get` with an empty word after it
// asks for arguments, and `get` names none. Options are matched by prefix, so `--p` gives `--port`
// but not `-p`, while the unknown word `ge` does not narrow the command list. Of the three
// candidates of `guarded`, the one with a line break is left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionTest,
    ::testing::Values(
        CompletionCase{"Commands", {}, "get\nversion\nguarded\nbroken\nhelp\n"},
        CompletionCase{
            "CommandsAfterGlobalOption", {"-p", "1"}, "get\nversion\nguarded\nbroken\nhelp\n"},
        CompletionCase{"CommandsAfterUnknownWord", {"ge"}, "get\nversion\nguarded\nbroken\nhelp\n"},
        CompletionCase{"GlobalOptions", {"-"}, "--port\n-p\n--help\n-h\n--version\n-v\n"},
        CompletionCase{"GlobalOptionsByPrefix", {"--p"}, "--port\n"},
        CompletionCase{"CommandOptions", {"get", "-"}, "--token\n-t\n--help\n-h\n"},
        CompletionCase{"CommandOptionsByPrefix", {"get", "--t"}, "--token\n"},
        CompletionCase{"CommandWordUnderCursor", {"get"}, "get\nversion\nguarded\nbroken\nhelp\n"},
        CompletionCase{"NothingAfterCommandWord", {"get", ""}, ""},
        CompletionCase{"ArgumentsTheCommandNames", {"guarded", ""}, "tok-a\ntok-b\n"},
        CompletionCase{"OptionsBeforeArguments", {"guarded", "--h"}, "--help\n"},
        CompletionCase{"OptionsAfterPositional", {"get", "x", "--h"}, "--help\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Wherever the switch is not honoured it is parsed like any other option, so it ends in the error
// for an undefined one. In the first run the global options refuse it, in the second those of
// `get`.
TEST(Cli, CompletionSwitchIsOnlyHonouredLastAndWhenEnabled) {
  Fixture f;
  Outcome o = f.run({kCompletionSwitch, "get"});
  EXPECT_EQ(o.error, "flag provided but not defined: -generate-bash-completion")
      << "not last: an undefined option";
  Fixture g;
  g.app.EnableShellCompletion = false;
  Outcome p = g.run({"get", kCompletionSwitch});
  EXPECT_EQ(p.error, "flag provided but not defined: -generate-bash-completion");
}

// The whole text must be one optional sign followed by decimal digits. 2147483647 is the largest
// 32-bit int, and one more must give no value instead of wrapping or being clamped.
TEST(Cli, ParseIntGrammar) {
  EXPECT_EQ(ParseInt("5038"), 5038);
  EXPECT_EQ(ParseInt("+5"), 5);
  EXPECT_EQ(ParseInt("-5"), -5);
  EXPECT_EQ(ParseInt("2147483647"), 2147483647);
  for (const char* bad :
       {"", "+", "-", "+-5", "--5", " 5", "5 ", "0x10", "1e3", "2147483648", "abc"}) {
    EXPECT_EQ(ParseInt(bad), std::nullopt) << bad;
  }
}

// Validate sees a value only after it has parsed as an integer. An empty string accepts it, and
// other text becomes the reason at the end of the error. With the range 0 to 1000, 80 is stored,
// while 70000 and -1 are refused and leave the destination at 0.
TEST(Cli, ValidateRefusesWellFormedValues) {
  struct Case {
    V args;
    std::string error;
    int port;
  } cases[] = {
      {{"-p", "70000", "get"}, "invalid value \"70000\" for flag -p: too large", 0},
      {{"--port=-1", "get"}, "invalid value \"-1\" for flag -port: too large", 0},
      {{"-p", "80", "get"}, "<nil>", 80},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.app.Flags[0].Validate = [](int v) {
      return v >= 0 && v <= 1000 ? std::string() : std::string("too large");
    };
    Outcome o = f.run(c.args);
    EXPECT_EQ(o.error, c.error) << c.args[0];
    EXPECT_EQ(o.port, c.port) << c.args[0];
    if (c.error != "<nil>") {
      EXPECT_TRUE(o.calls.empty());
      // `rfind` with position 0 can match only at the start, so this tests that the output begins
      // with the reason. The help page follows it.
      EXPECT_EQ(o.out.rfind("Incorrect Usage. " + c.error + "\n\n", 0), 0u) << o.out;
    }
  }
}

}  // namespace
}  // namespace zel::cli
