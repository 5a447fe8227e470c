// Where `connect` takes its token from: the option, ZEL_TOKEN, a token file
// or standard input, in that order; the errors of a file that holds none or
// too much, and of no source at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
        // No token at all would send an empty one.
        TokenCase{"None", "", "", std::nullopt, "", "", "", kNoTokenMessage},
        TokenCase{"NoneWithAnEmptyOption", "", "", "file\n", "", "", "", kNoTokenMessage},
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
        // A line is read no further than 64 KiB: a longer one is no token.
        TokenCase{"FileLineAtTheBound", "", "", std::string(kMaxTokenBytes, 'a') + "\n", "@", "",
                  std::string(kMaxTokenBytes, 'a'), ""},
        TokenCase{"FileLineOneByteOver", "", "", std::string(kMaxTokenBytes + 1, 'a') + "\n", "@",
                  "", "", "token file @: the first line is longer than 64 KiB: not a token"},
        TokenCase{"FileMegabyteLine", "", "", std::string(1 << 20, 'a') + "\n", "@", "", "",
                  "token file @: the first line is longer than 64 KiB: not a token"},
        TokenCase{"FileMegabyteWithoutLineEnd", "", "", std::string(1 << 20, '\0'), "@", "", "",
                  "token file @: the first line is longer than 64 KiB: not a token"},
        TokenCase{"StdinMegabyteLine", "", "", std::nullopt, "-", std::string(1 << 20, 'a'), "",
                  "standard input: the first line is longer than 64 KiB: not a token"},
        TokenCase{"FileUtf16MegabyteLine", "", "", "\xFF\xFE"s + std::string(1 << 20, 'a'), "@", "",
                  "", "token file @: the first line is longer than 64 KiB: not a token"},
        TokenCase{"EnvOverTheBound", "", std::string(kMaxTokenBytes + 1, 'e'), std::nullopt, "", "",
                  "", "ZEL_TOKEN is longer than 64 KiB: not a token"},
        TokenCase{"OptionOverTheBound", std::string(kMaxTokenBytes + 1, 'o'), "", std::nullopt, "",
                  "", "", "the --token value is longer than 64 KiB: not a token"},
        TokenCase{"FileUtf8MarkAndCrLf", "", "", "\xEF\xBB\xBFtok\r\n", "@", "", "tok", ""},
        TokenCase{"FileCrWithoutLineEnd", "", "", "tok\r", "@", "", "tok", ""},
        TokenCase{"FileUtf16LoneLowSurrogate", "", "",
                  "\xFF\xFE\x00\xDE"
                  "a\0"s,
                  "@", "", "", "token file @ is not valid UTF-16: an unpaired surrogate 0xDE00"}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard input without an end (`--token-file - < /dev/zero`): the reader
// stops at the bound instead of taking all it is given. The stream ends
// after 16 MiB, so that a reader without a bound fails here instead of
// running out of memory.
TEST(TokenSourceBound, EndlessStandardInputIsReadNoFurtherThanTheBound) {
  struct Zeros : std::streambuf {
    std::size_t served = 0;
    char block[4096] = {};
    int_type underflow() override {
      if (served >= (16u << 20)) return traits_type::eof();
      served += sizeof block;
      setg(block, block, block + sizeof block);
      return traits_type::to_int_type(block[0]);
    }
  } zeros;
  std::istream in(&zeros);
  std::ostringstream warn;
  Result<std::string> r = ResolveToken({"", "", "-"}, in, warn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "standard input: the first line is longer than 64 KiB: not a token");
  EXPECT_LE(zeros.served, kMaxTokenBytes + 2 * sizeof zeros.block);
}

#ifndef _WIN32
// Files that are no regular files: a device without end, a pipe whose
// writer goes away without a byte.
TEST(TokenFileTest, SpecialFiles) {
  std::istringstream in;
  std::ostringstream warn;
  Result<std::string> zero = ResolveToken({"", "", "/dev/zero"}, in, warn);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().text(),
            "token file /dev/zero: the first line is longer than 64 KiB: not a token");

  TempDir dir("zel-token-fifo-");
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer opens once the reader has (opening without a reader fails
  // with ENXIO), then closes without writing; both bounded.
  std::thread writer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // No reader came: open it ourselves so that a reader that came late
    // does not wait for ever.
    const int fd = ::open(fifo.c_str(), O_RDWR);
    if (fd >= 0) ::close(fd);
  });
  Result<std::string> r = ResolveToken({"", "", fifo}, in, warn);
  writer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "token file " + fifo + " is empty: no token");
  EXPECT_EQ(warn.str(), "");
}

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
