#include "termtable/term_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel::termtable {
namespace {

const std::vector<std::string> kDeviceHeaders = {"Device Local Serial", "Remote Device address",
                                                 "Remote Device Token", "Phone Type"};

std::string Print(TermTable& t) {
  testing::internal::CaptureStdout();
  t.PrintTable();
  return testing::internal::GetCapturedStdout();
}

struct TableCase {
  const char* name;
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> lines;
  std::string want;
};

class TermTableCases : public testing::TestWithParam<TableCase> {};

TEST_P(TermTableCases, PrintsExactly) {
  const TableCase& c = GetParam();
  TermTable t = NewTermTable(c.headers);
  for (const auto& line : c.lines) ASSERT_TRUE(t.AddLine(line).ok());
  EXPECT_EQ(Print(t), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TermTableCases,
    testing::Values(
        TableCase{"DevicesEmpty",
                  kDeviceHeaders,
                  {},
                  "Device Local Serial    |  Remote Device address  |  Remote Device Token  |  "
                  "Phone Type  |\n"
                  "-----------------------|-------------------------|-----------------------|----"
                  "----------|\n"},
        TableCase{"DevicesOneAndroidRowWithoutToken",
                  kDeviceHeaders,
                  {{"127.0.0.1:50001", "192.0.2.10:20001", "", "Android"}},
                  "Device Local Serial    |  Remote Device address  |  Remote Device Token  |  "
                  "Phone Type  |\n"
                  "-----------------------|-------------------------|-----------------------|----"
                  "----------|\n"
                  "127.0.0.1:50001        |    192.0.2.10:20001     |         ----          |   "
                  "Android    |\n"},
        // "é" is one column, so "héllo" measures 5 and widens column 0.
        TableCase{"AccentedCellWidensFirstColumn",
                  {"A"},
                  {{"héllo"}},
                  "A        |\n---------|\nhéllo    |\n"},
        // Each code point of "tökenü" is one column: the token is centred
        // in its column like any ASCII token.
        TableCase{"DevicesTokenWithUmlauts",
                  kDeviceHeaders,
                  {{"127.0.0.1:50001", "192.0.2.10:20001", "tökenü", "Android"}},
                  "Device Local Serial    |  Remote Device address  |  Remote Device Token  |  "
                  "Phone Type  |\n"
                  "-----------------------|-------------------------|-----------------------|----"
                  "----------|\n"
                  "127.0.0.1:50001        |    192.0.2.10:20001     |        tökenü         |   "
                  "Android    |\n"},
        // A right-to-left override in a token would reverse the rest of the
        // row on a bidirectional terminal: it prints escaped, measured as it
        // prints (12 columns).
        TableCase{"DevicesTokenWithRightToLeftOverride",
                  kDeviceHeaders,
                  {{"127.0.0.1:50002", "192.0.2.10:20002", "abc\u202edef", "Android"}},
                  "Device Local Serial    |  Remote Device address  |  Remote Device Token  |  "
                  "Phone Type  |\n"
                  "-----------------------|-------------------------|-----------------------|----"
                  "----------|\n"
                  "127.0.0.1:50002        |    192.0.2.10:20002     |     abc\\u202edef      |   "
                  "Android    |\n"},
        // A combining acute takes no column of its own: "cafe" + U+0301 is 4.
        TableCase{"CombiningMarkTakesNoColumn",
                  {"Name", "Id"},
                  {{"cafe\u0301", "1"}},
                  "Name    |  Id  |\n--------|------|\ncafe\u0301    |  1   |\n"},
        // CJK ideographs are East Asian Wide (two columns each); halfwidth
        // katakana are one column each.
        TableCase{"CjkWideAndHalfwidthKatakana",
                  {"K", "V"},
                  {{"中文", "ﾃｽﾄ"}},
                  "K       |   V   |\n--------|-------|\n中文    |  ﾃｽﾄ  |\n"},
        // A wider cell widens a centred column; the header's odd blank goes right.
        TableCase{"WideCellCentresHeaderOddBlankRight",
                  {"Id", "Name"},
                  {{"1", "abcdefg"}},
                  "Id    |   Name    |\n------|-----------|\n1     |  abcdefg  |\n"},
        // CJK characters count two columns each.
        TableCase{"WideCharacters",
                  {"K", "V"},
                  {{"中文", "日本語"}, {"x", "y"}},
                  "K       |    V     |\n--------|----------|\n中文    |  日本語  |\n"
                  "x       |    y     |\n"},
        // Empty cells: "----" centred in a 2-wide column, padded right in column 0.
        TableCase{"EmptyCells",
                  {"ab", "cd"},
                  {{"", ""}},
                  "ab    |  cd  |\n------|------|\n----  | ---- |\n"},
        // Bytes that start no valid UTF-8 sequence print escaped, and the
        // widths are those of what prints: a stray continuation byte, 0xff,
        // and a cut-off three-byte sequence.
        TableCase{"InvalidBytesPrintEscaped",
                  {"h", "w"},
                  {{"\x80", "a\xff"}, {"\xe4\xb8", "z"}},
                  "h           |    w    |\n------------|---------|\n"
                  "\\x80        |  a\\xff  |\n"
                  "\\xe4\\xb8    |    z    |\n"},
        // A hostile token or address can neither break the line nor drive
        // the terminal: line breaks, escape sequences and C1 controls print
        // escaped, measured as they print.
        TableCase{"ControlCharactersPrintEscaped",
                  {"Token", "Addr"},
                  {{"t\n\x1b[2Jx", "h\xc2\x9b:1"}},
                  "Token          |    Addr     |\n---------------|-------------|\n"
                  "t\\n\\x1b[2Jx    |  h\\u009b:1  |\n"}),
    [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

TEST(TermTable, AddingAfterPrintingRecomputesWidthsAndNeverNarrows) {
  TermTable t = NewTermTable({"A", "B"});
  ASSERT_TRUE(t.AddLine({"abcdef", "x"}).ok());
  EXPECT_EQ(Print(t), "A         |  B  |\n----------|-----|\nabcdef    |  x  |\n");
  ASSERT_TRUE(t.AddLine({"a", "wide cell"}).ok());
  EXPECT_EQ(Print(t),
            "A         |      B      |\n----------|-------------|\nabcdef    |      x      |\n"
            "a         |  wide cell  |\n");
}

// A line of the wrong length is reported and refused, and the table stays
// as it was; ending the program is its caller's business.
TEST(TermTable, LineOfWrongLengthIsReportedAndRefused) {
  TermTable t = NewTermTable({"h1", "h2", "h3", "h4"});
  ASSERT_TRUE(t.AddLine({"a", "b", "c", "d"}).ok());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Error err = t.AddLine({"a", "b", "c"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error line length\n");
  EXPECT_TRUE(err.is(errLineLength)) << err.text();
  EXPECT_EQ(err.text(), "error line length");
  EXPECT_EQ(out, "3 != 4\n[h1 h2 h3 h4]\n[a b c]\n");
  EXPECT_EQ(
      Print(t),
      "h1    |  h2  |  h3  |  h4  |\n------|------|------|------|\na     |  b   |  c   |  d   |\n");
}

}  // namespace
}  // namespace zel::termtable
