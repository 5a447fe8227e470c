// Where `connect` takes its token from: the option, ZEL_TOKEN, a token file
// or standard input, in that order, and the errors of a file that holds none.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/token_source.h"
#include "test_support.h"

namespace zel::client {
namespace {

using zel::testing::TempDir;

struct TokenCase {
  const char* name;
  std::string flag;
  std::string env;
  const char* fileContent;  // written to <dir>/token when not null
  std::string file;         // the option: "" none, "-" stdin, "@" <dir>/token, else as given
  std::string stdinText;
  std::string token;  // expected, when error is empty
  std::string error;  // expected; "@" stands for the token file's path
};

class TokenSourceTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenSourceTest, Resolves) {
  const TokenCase& c = GetParam();
  TempDir dir("zel-token-");
  const std::string path = dir.path() + "/token";
  if (c.fileContent) {
    std::ofstream(path, std::ios::binary) << c.fileContent;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  auto subst = [&](std::string s) {
    if (const auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, path);
    return s;
  };
  std::istringstream in(c.stdinText);
  std::ostringstream warn;
  Result<std::string> r = ResolveToken({c.flag, c.env, subst(c.file)}, in, warn);
  if (c.error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.token);
  } else {
    EXPECT_EQ(r.error().text(), subst(c.error));
  }
  EXPECT_EQ(warn.str(), "") << "a private file needs no warning";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenSourceTest,
    ::testing::Values(
        TokenCase{"None", "", "", nullptr, "", "", "", ""},
        TokenCase{"OptionFirst", "opt", "env", "file\n", "@", "", "opt", ""},
        TokenCase{"EnvBeforeFile", "", "env", "file\n", "@", "", "env", ""},
        TokenCase{"FileFirstLine", "", "", "  file-tok \r\nsecond\n", "@", "", "file-tok", ""},
        TokenCase{"FileWithoutLineEnd", "", "", "file-tok", "@", "", "file-tok", ""},
        TokenCase{"Stdin", "", "", nullptr, "-", "in-tok\r\nmore\n", "in-tok", ""},
        TokenCase{"FileMissing", "", "", nullptr, "@", "", "", "token file @ does not exist"},
        TokenCase{"FileEmpty", "", "", "", "@", "", "", "token file @ is empty: no token"},
        TokenCase{"FileFirstLineEmpty", "", "", " \r\nlater\n", "@", "", "",
                  "token file @: the first line is empty: no token"},
        TokenCase{"FileIsAFolder", "", "", nullptr, ".", "", "",
                  "cannot read token file .: it is a directory"},
        TokenCase{"StdinEmpty", "", "", nullptr, "-", "", "", "standard input is empty: no token"},
        TokenCase{"StdinEmptyLine", "", "", nullptr, "-", "\n", "",
                  "standard input: the first line is empty: no token"}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
TEST(TokenFileTest, ReadableByOthersIsUsedWithAWarning) {
  TempDir dir("zel-token-open-");
  const std::string path = dir.path() + "/token";
  std::ofstream(path) << "tok\n";
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  std::istringstream in;
  std::ostringstream warn;
  Result<std::string> r = ResolveToken({"", "", path}, in, warn);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "tok");
  EXPECT_EQ(warn.str(),
            "warning: token file " + path +
                " is readable by other users (mode 0644); make it private (chmod 600)\n");
}
#endif

}  // namespace
}  // namespace zel::client
