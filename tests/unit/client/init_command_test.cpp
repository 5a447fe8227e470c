// Argument normalisation, against literal argument lists.
#include <gtest/gtest.h>

#include "app/init_command.h"

namespace zel::app {
namespace {

using V = std::vector<std::string>;

// One row of the table. The two lists are compared in full, so a row pins the order of the words
// as well as which of them are dropped.
struct Case {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  V typed;  // without the program name
  V normalised;
};

class InitCommandTest : public ::testing::TestWithParam<Case> {};

TEST_P(InitCommandTest, Reorders) {
  // The program name heads both lists, so each row also checks that it stays first and is not
  // taken for the command word.
  V in{"zel"};
  in.insert(in.end(), GetParam().typed.begin(), GetParam().typed.end());
  V want{"zel"};
  want.insert(want.end(), GetParam().normalised.begin(), GetParam().normalised.end());
  EXPECT_EQ(initCommand(in), want);
}

// The rows expect four groups, each in typed order: global options, the first bare word as
// command, other options, remaining words. An option's separate value counts as a bare word: in -a
// connect -p 1 -b X, -p goes first, connect is the command, -a and -b follow, then 1 and X.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitCommandTest,
    ::testing::Values(
        // The documented examples, including the ones that end in usage errors.
        Case{"TokenEqualsAfterAddress",
             {"connect", "ADDR", "-t=TOK"},
             {"connect", "-t=TOK", "ADDR"}},
        Case{"TokenBeforeAddress",
             {"connect", "-t", "TOK", "ADDR"},
             {"connect", "-t", "TOK", "ADDR"}},
        Case{"TokenValueAfterAddressSwaps",
             {"connect", "ADDR", "-t", "TOK"},
             {"connect", "-t", "ADDR", "TOK"}},
        Case{"PortAfterCommand", {"devices", "--port=6000"}, {"--port=6000", "devices"}},
        Case{"PortValueBecomesCommandWord", {"-p", "6000", "devices"}, {"-p", "6000", "devices"}},
        Case{"PortValueAfterCommand", {"devices", "-p", "6000"}, {"-p", "devices", "6000"}},
        Case{"CommandOptionMovesBehindCommand",
             {"-p", "6000", "connect", "ADDR", "-t=TOK"},
             {"-p", "6000", "-t=TOK", "connect", "ADDR"}},
        Case{"CommandHelp", {"connect", "--help"}, {"connect", "--help"}},
        Case{"GlobalVersion", {"--version"}, {"--version"}},
        // Edge cases.
        Case{"Nothing", {}, {}},
        Case{"EmptyWordBeforeCommandDropped", {"", "devices"}, {"devices"}},
        Case{"EmptyWordsOnlyDropped", {"", ""}, {}},
        Case{"EmptyWordAfterCommandKept", {"disconnect", ""}, {"disconnect", ""}},
        Case{"EmptyWordsAroundCommand", {"", "connect", "", "ADDR"}, {"connect", "", "ADDR"}},
        Case{"LoneDashMovesBehindCommand", {"-", "devices"}, {"devices", "-"}},
        Case{"LoneDoubleDashMovesBehindCommand", {"--", "devices", "x"}, {"devices", "--", "x"}},
        Case{"ThreeDashesIsGlobal", {"devices", "---port=7000"}, {"---port=7000", "devices"}},
        Case{"GlobalAliasWithEquals", {"devices", "-p=1", "-x"}, {"-p=1", "devices", "-x"}},
        Case{"PortPrefixIsNotPort", {"devices", "--ports=1"}, {"devices", "--ports=1"}},
        Case{"OptionsKeepTypedOrder",
             {"-a", "connect", "-p", "1", "-b", "X"},
             {"-p", "connect", "-a", "-b", "1", "X"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the row Nothing, which still passes the program name, this list has no first element at
// all.
TEST(InitCommand, EmptyListStaysEmpty) {
  EXPECT_EQ(initCommand({}), V{});
}

}  // namespace
}  // namespace zel::app
