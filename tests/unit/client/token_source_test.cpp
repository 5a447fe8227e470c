// Where `connect` takes its token from: the option, ZEL_TOKEN, a token file
// or standard input, in that order, and the errors of a file that holds none.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "client/token_source.h"
#include "test_support.h"

namespace zel::client {
namespace {

using zel::testing::TempDir;
using namespace std::string_literals;  // texts with NUL bytes: UTF-16

struct TokenCase {
  const char* name;
  std::string flag;
  std::string env;
  std::optional<std::string> fileContent;  // written to <dir>/token when set
  std::string file;  // the option: "" none, "-" stdin, "@" <dir>/token, else as given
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
    std::ofstream(path, std::ios::binary) << *c.fileContent;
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
        TokenCase{"None", "", "", std::nullopt, "", "", "", ""},
        TokenCase{"OptionFirst", "opt", "env", "file\n", "@", "", "opt", ""},
        TokenCase{"EnvBeforeFile", "", "env", "file\n", "@", "", "env", ""},
        TokenCase{"FileFirstLine", "", "", "  file-tok \r\nsecond\n", "@", "", "file-tok", ""},
        TokenCase{"FileWithoutLineEnd", "", "", "file-tok", "@", "", "file-tok", ""},
        TokenCase{"Stdin", "", "", std::nullopt, "-", "in-tok\r\nmore\n", "in-tok", ""},
        TokenCase{"FileMissing", "", "", std::nullopt, "@", "", "", "token file @ does not exist"},
        TokenCase{"FileEmpty", "", "", "", "@", "", "", "token file @ is empty: no token"},
        TokenCase{"FileFirstLineEmpty", "", "", " \r\nlater\n", "@", "", "",
                  "token file @: the first line is empty: no token"},
        TokenCase{"FileIsAFolder", "", "", std::nullopt, ".", "", "",
                  "cannot read token file .: it is a directory"},
        TokenCase{"StdinEmpty", "", "", std::nullopt, "-", "", "",
                  "standard input is empty: no token"},
        TokenCase{"StdinEmptyLine", "", "", std::nullopt, "-", "\n", "",
                  "standard input: the first line is empty: no token"},
        // As Windows tools write text: a byte-order mark, UTF-16, CR LF.
        TokenCase{"FileUtf8WithMark", "", "",
                  "\xEF\xBB\xBF"
                  "file-tok\r\nsecond\n",
                  "@", "", "file-tok", ""},
        TokenCase{"FileUtf16LeWithMark", "", "", "\xFF\xFEt\0o\0k\0\r\0\n\0x\0\n\0"s, "@", "",
                  "tok", ""},
        TokenCase{"FileUtf16BeWithMark", "", "", "\xFE\xFF\0t\0o\0k\0\r\0\n\0x\0\n"s, "@", "",
                  "tok", ""},
        TokenCase{"FileUtf16WithoutLineEnd", "", "", "\xFF\xFE \0t\0o\0k\0"s, "@", "", "tok", ""},
        // U+00E9 and U+1F600 (a surrogate pair) come out as UTF-8.
        TokenCase{"FileUtf16BeyondAscii", "", "", "\xFF\xFE\xE9\0\x3D\xD8\x00\xDE\n\0"s, "@", "",
                  "\xC3\xA9\xF0\x9F\x98\x80", ""},
        TokenCase{"StdinUtf16Le", "", "", std::nullopt, "-", "\xFF\xFEi\0n\0\r\0\n\0m\0"s, "in",
                  ""},
        // Bytes that begin like a mark and are none are the token's own.
        TokenCase{"FileAlmostAMark", "", "", "\xEF\xBBtok\n", "@", "", "\xEF\xBBtok", ""},
        TokenCase{"StdinAlmostAMark", "", "", std::nullopt, "-", "\xFE\n", "\xFE", ""},
        TokenCase{"FileOnlyAMark", "", "", "\xFF\xFE", "@", "", "",
                  "token file @ is empty: no token"},
        TokenCase{"FileUtf8MarkThenEmptyLine", "", "", "\xEF\xBB\xBF\r\ntok\n", "@", "", "",
                  "token file @: the first line is empty: no token"},
        TokenCase{"FileUtf16FirstLineEmpty", "", "", "\xFF\xFE \0\r\0\n\0t\0"s, "@", "", "",
                  "token file @: the first line is empty: no token"},
        // UTF-16 that is none: refused, naming the file, not sent as bytes.
        TokenCase{"FileUtf16OddLengthAfterTheLine", "", "", "\xFF\xFEt\0\n\0x"s, "@", "", "",
                  "token file @ is not valid UTF-16: its length is odd"},
        TokenCase{"StdinUtf16OddLength", "", "", std::nullopt, "-", "\xFF\xFEt\0o"s, "",
                  "standard input is not valid UTF-16: its length is odd"},
        TokenCase{"FileUtf16LoneHighSurrogate", "", "",
                  "\xFF\xFE"
                  "a\0\x3D\xD8\x62\0\n\0"s,
                  "@", "", "", "token file @ is not valid UTF-16: an unpaired surrogate 0xD83D"},
        TokenCase{"FileUtf16HighSurrogateAtTheEnd", "", "", "\xFE\xFF\0a\xD8\x3D"s, "@", "", "",
                  "token file @ is not valid UTF-16: an unpaired surrogate 0xD83D"},
        TokenCase{"FileUtf16HighSurrogateBeforeLineEnd", "", "", "\xFF\xFE\x3D\xD8\n\0t\0"s, "@",
                  "", "", "token file @ is not valid UTF-16: an unpaired surrogate 0xD83D"},
        TokenCase{"FileUtf16LoneLowSurrogate", "", "",
                  "\xFF\xFE\x00\xDE"
                  "a\0"s,
                  "@", "", "", "token file @ is not valid UTF-16: an unpaired surrogate 0xDE00"}),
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
