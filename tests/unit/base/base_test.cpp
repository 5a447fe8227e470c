#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/env_flag.h"
#include "base/error.h"
#include "base/error_text.h"
#include "base/escape.h"
#include "base/mask.h"
#include "base/phone_type.h"
#include "base/render.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "bean/bean.h"

namespace zel {
namespace {

// The network faults a user meets read in words on every platform (the C
// runtime of Windows has no text for Winsock codes: "Unknown error (10048)").
TEST(ErrorCodeText, CommonNetworkFaultsInWords) {
  namespace err = boost::asio::error;
  for (const auto e : {err::access_denied, err::address_in_use, err::shut_down, err::network_down,
                       err::network_unreachable, err::connection_aborted, err::connection_reset,
                       err::timed_out, err::connection_refused, err::host_unreachable}) {
    const std::string text = ErrorCodeText(err::make_error_code(e));
    ASSERT_FALSE(text.empty()) << e;
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(text[0]))) << e << ": " << text;
    EXPECT_EQ(text.find("Unknown error"), std::string::npos) << e << ": " << text;
    EXPECT_NE(text.rfind("error ", 0), 0u) << e << ": " << text;
  }
  // Asio's own codes keep their texts.
  EXPECT_EQ(ErrorCodeText(err::make_error_code(err::eof)), "End of file");
}

TEST(Error, TextChainsCausesAndNoneIsNil) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.text(), "<nil>");
  EXPECT_EQ(fmt::format("{}", none), "<nil>");

  Error eof("EOF");
  Error wrapped("read auth resp head buf failed", eof);
  Error twice("outer", wrapped);
  EXPECT_EQ(wrapped.text(), "read auth resp head buf failed: EOF");
  EXPECT_EQ(twice.text(), "outer: read auth resp head buf failed: EOF");
  EXPECT_TRUE(twice.is(eof));
  EXPECT_FALSE(twice.is(Error("EOF")));  // identity, not text
  EXPECT_EQ(twice.cause().text(), wrapped.text());
}

// Success is asked with ok() on both types: a conversion to bool would read
// as success on one and as failure on the other.
static_assert(!std::is_constructible_v<bool, Error>);
static_assert(!std::is_constructible_v<bool, Result<int>>);

// An on/off variable takes 1 and 0; what else it may hold is not guessed
// at: the unset meaning holds, and the warning names the variable and the
// value as it was (escaped: it is printed).
TEST(EnvFlag, OneAndZeroAndAWarningForAnythingElse) {
  struct Case {
    const char* value;  // null: unset
    bool unset;
    bool on;
    std::string warning;
  } cases[] = {
      {"1", false, true, ""},
      {"0", true, false, ""},
      {nullptr, false, false, ""},
      {nullptr, true, true, ""},
      {"", false, false, ""},
      {"", true, true, ""},
      {"yes", false, false, "V=\"yes\" is not understood (1 or 0): what unset means"},
      {"true", false, false, "V=\"true\" is not understood (1 or 0): what unset means"},
      {"on", true, true, "V=\"on\" is not understood (1 or 0): what unset means"},
      {"01", false, false, "V=\"01\" is not understood (1 or 0): what unset means"},
      {" 1", false, false, "V=\" 1\" is not understood (1 or 0): what unset means"},
      {"1\n", false, false, "V=\"1\\n\" is not understood (1 or 0): what unset means"},
  };
  for (const Case& c : cases) {
    const EnvFlag f = ParseEnvFlag("V", c.value, c.unset, "what unset means");
    EXPECT_EQ(f.on, c.on) << (c.value ? c.value : "unset");
    EXPECT_EQ(f.warning, c.warning) << (c.value ? c.value : "unset");
  }
}

TEST(Result, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad(Error("boom"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
}

TEST(MaskToken, NeverShowsMoreThanFourAndHidesShortTokens) {
  struct Case {
    std::string token, masked;
  } cases[] = {
      {"", ""},
      {"a", "****"},
      {"12345678", "****"},
      {"123456789", "****89"},
      {"0123456789abcde", "****de"},
      {"0123456789abcdef", "****cdef"},
      {"a-very-long-secret-token-0042", "****0042"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskToken(c.token), c.masked) << c.token;
    if (c.token.size() > 4) {
      EXPECT_EQ(MaskToken(c.token).find(c.token), std::string::npos);
    }
  }
}

TEST(MaskTokenIn, ReplacesEveryOccurrence) {
  EXPECT_EQ(MaskTokenIn("a tok-123456789012 b tok-123456789012", "tok-123456789012"),
            "a ****9012 b ****9012");
  EXPECT_EQ(MaskTokenIn("nothing here", "tok-123456789012"), "nothing here");
  EXPECT_EQ(MaskTokenIn("empty token", ""), "empty token");
}

// The one table of platforms: both names, and what connect and disconnect
// run. Disconnect undoes exactly what connect did, for every platform.
TEST(PlatformTable, NamesAndTools) {
  using Cmd = std::vector<std::string>;  // program, then arguments; empty: none
  struct Case {
    PhoneType t;
    const char* name;
    const char* display;
    Cmd connect;
    Cmd disconnect;
  };
  const Cmd adbConnect = {"adb", "connect", "127.0.0.1:5"};
  const Cmd adbDisconnect = {"adb", "disconnect", "127.0.0.1:5"};
  const Case cases[] = {
      {0, "ANDROID", "Android", adbConnect, adbDisconnect},
      {1, "IOS", "iOS", {}, {}},
      {2, "CustomizedAndroid", "Android", adbConnect, adbDisconnect},
      {3, "HarmonyOS", "Android", adbConnect, adbDisconnect},
      {4, "EmulatorAndroid", "Android", adbConnect, adbDisconnect},
      {5, "Windows", "Android", adbConnect, adbDisconnect},
      {6, "MacOS", "Android", adbConnect, adbDisconnect},
      {7, "Linux", "Android", adbConnect, adbDisconnect},
      {8, "Board", "Android", adbConnect, adbDisconnect},
      {9,
       "HarmonyOSNext",
       "HarmonyOSNext",
       {"hdc", "tconn", "127.0.0.1:5"},
       {"hdc", "tconn", "127.0.0.1:5", "-remove"}},
      {42, "42", "Android", adbConnect, adbDisconnect},
      {-3, "-3", "Android", adbConnect, adbDisconnect},
  };
  auto flat = [](const std::optional<ToolCommand>& c) {
    Cmd out;
    if (c) {
      out.push_back(c->program);
      out.insert(out.end(), c->args.begin(), c->args.end());
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(PhoneTypeName(c.t), c.name);
    EXPECT_EQ(PhoneTypeDisplayName(c.t), c.display);
    EXPECT_EQ(PhoneTypeFromName(c.name), c.t) << "the /connect answer names it back";
    const DeviceTool tool = PlatformOf(c.t).tool;
    EXPECT_EQ(flat(ConnectCommand(tool, "127.0.0.1:5")), c.connect);
    EXPECT_EQ(flat(DisconnectCommand(tool, "127.0.0.1:5")), c.disconnect);
  }
  // A name the table does not know is Android's.
  for (const char* other : {"", "android", "Symbian", "9x", " 9"})
    EXPECT_EQ(PhoneTypeFromName(other), kPhoneAndroid) << other;
}

// Every control and format character from outside comes out escaped; everything else
// keeps its bytes.
TEST(EscapeControls, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, ~!@#$%^&*()", "plain text, ~!@#$%^&*()"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\0\x01\x1f", 3), "\\x00\\x01\\x1f"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x80 \xc2\x9f", "c1 \\u0080 \\u009f"},
      {"latin \xc2\xa0\xc3\xa9 cjk \xe4\xb8\xad emoji \xf0\x9f\x98\x80",
       "latin \xc2\xa0\xc3\xa9 cjk \xe4\xb8\xad emoji \xf0\x9f\x98\x80"},
      {"raw \x9b and \x80", "raw \\x9b and \\x80"},
      {"cut \xe4\xb8", "cut \\xe4\\xb8"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"backslash \\n stays", "backslash \\n stays"},
      // Format characters (category Cf) are invisible: bidirectional
      // overrides, embeddings and isolates reorder the text around them,
      // zero-width ones hide in it. Lower-case hex, four digits in the BMP,
      // eight above it.
      {"rlo \u202e lro \u202d pdf \u202c", "rlo \\u202e lro \\u202d pdf \\u202c"},
      {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"zw \u200b\u200c\u200d\u200e\u200f \u2060 bom \ufeff",
       "zw \\u200b\\u200c\\u200d\\u200e\\u200f \\u2060 bom \\ufeff"},
      {"shy \u00ad arabic \u0600\u061c\u08e2 mongolian \u180e",
       "shy \\u00ad arabic \\u0600\\u061c\\u08e2 mongolian \\u180e"},
      {"tags \U000e0001\U000e0041\U000e007f hieroglyph \U0001343f",
       "tags \\U000e0001\\U000e0041\\U000e007f hieroglyph \\U0001343f"},
      // Default-ignorable code points outside Cf: fillers that draw as
      // blanks or nothing, the combining grapheme joiner, variation
      // selectors, and the unassigned ones kept for more of the kind
      // (U+2065, U+FFF0, U+E0000, U+E0FFF).
      {"hangul filler \u3164 half \uffa0 choseong \u115f jungseong \u1160",
       "hangul filler \\u3164 half \\uffa0 choseong \\u115f jungseong \\u1160"},
      {"cgj \u034f khmer \u17b4\u17b5 mongolian fvs \u180b\u180f",
       "cgj \\u034f khmer \\u17b4\\u17b5 mongolian fvs \\u180b\\u180f"},
      {"vs \ufe00\ufe0f heart \u2764\ufe0f vs17 \U000e0100 vs256 \U000e01ef",
       "vs \\ufe00\\ufe0f heart \u2764\\ufe0f vs17 \\U000e0100 vs256 \\U000e01ef"},
      {"reserved \u2065 \ufff0\ufff8 \U000e0000 \U000e0fff",
       "reserved \\u2065 \\ufff0\\ufff8 \\U000e0000 \\U000e0fff"},
      // The line and paragraph separators end a line for some viewers and
      // parsers: raw, one log call would read as two lines.
      {"line\u2028sep para\u2029sep", "line\\u2028sep para\\u2029sep"},
      // Their neighbours are visible and stay: hair space, narrow no-break
      // space, a combining acute, the Arabic comma, a Hangul syllable and
      // jamo next to the fillers, U+FFFC (the object replacement character,
      // drawn as a box) and the first code point past the reserved tags.
      {"\u200a\u202fe\u0301\u060c\uac00\u1100\u1161\u3163\u3165\uffa1\ufffc\U000f0000",
       "\u200a\u202fe\u0301\u060c\uac00\u1100\u1161\u3163\u3165\uffa1\ufffc\U000f0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

// Category Cf, Default_Ignorable_Code_Point and categories Zl and Zp of
// Unicode 15.0, written out here apart from the generated table: every code
// point in them is escaped, every other one above U+009F is not.
TEST(NeedsEscape, IsCfDefaultIgnorableAndSeparatorsOfUnicode15) {
  const std::pair<char32_t, char32_t> escaped[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
      {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
  };
  std::size_t k = 0;
  int mismatches = 0;
  for (char32_t c = 0xA0; c <= 0x10FFFF; ++c) {
    while (k < std::size(escaped) && escaped[k].second < c) ++k;
    const bool want = k < std::size(escaped) && escaped[k].first <= c;
    if (NeedsEscape(c) != want && ++mismatches <= 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c) << " want " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Terminal columns after the wcwidth rules, one character class a row.
TEST(DisplayWidth, Table) {
  struct Case {
    const char* name;
    std::string text;
    int width;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "abc-1:2", 7},
      {"Latin with precomposed umlauts", "tökenü", 6},
      {"combining acute (Mn) adds nothing", "cafe\u0301", 4},
      {"enclosing circle (Me) adds nothing", "1\u20dd", 1},
      {"variation selector (Mn)", "\u2764\ufe0f", 1},
      {"CJK ideographs (W)", "中文", 4},
      {"Hangul syllable (W)", "\uac00", 2},
      {"conjoining jamo: lead W, vowel and final 0", "\u1100\u1161\u11a8", 2},
      {"hiragana and CJK punctuation (W)", "\u3042\u3002", 4},
      {"ideographic space (F)", "\u3000", 2},
      {"fullwidth Latin (F)", "\uff21\uff42", 4},
      {"halfwidth katakana (H)", "\uff83\uff7d\uff84", 3},
      {"emoji (W) above the BMP", "\U0001f600", 2},
      {"CJK extension B, above the BMP (W)", "\U00020000", 2},
      {"wide combining mark is still 0", "\u3099", 0},
      {"ambiguous width counts 1", "\u00b1\u2460", 2},
      {"format character counts 0", "\u200b", 0},
      {"Cyrillic and Greek", "\u0416\u03a9", 2},
      {"a byte that is not UTF-8 counts 1", "a\xff", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.name;
}

TEST(Utf8Decode, EveryLength) {
  const std::pair<std::string, char32_t> cases[] = {
      {"A", 0x41},        {"\u00e9", 0xE9},        {"\u07ff", 0x7FF},        {"\u0800", 0x800},
      {"\uffff", 0xFFFF}, {"\U00010000", 0x10000}, {"\U0010ffff", 0x10FFFF},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_EQ(Utf8SequenceLength(text, 0), text.size());
    EXPECT_EQ(static_cast<std::uint32_t>(Utf8Decode(text, 0, text.size())),
              static_cast<std::uint32_t>(want));
  }
}

TEST(Record, Renderings) {
  Record inner("CommonRsp");
  inner.Num("Ret", 200).Text("Msg", "disconnect ok");
  Record r("DisConnectResp");
  r.Text("LocalAddr", "127.0.0.1:50001").Num("PhoneType", 0).Nested("CommonRsp", inner);
  EXPECT_EQ(r.V(), "{127.0.0.1:50001 0 {200 disconnect ok}}");
  EXPECT_EQ(r.RefV(), "&{127.0.0.1:50001 0 {200 disconnect ok}}");
  EXPECT_EQ(r.PlusV(),
            "{LocalAddr:127.0.0.1:50001 PhoneType:0 CommonRsp:{Ret:200 Msg:disconnect ok}}");
  EXPECT_EQ(r.SharpV(),
            "DisConnectResp{LocalAddr:\"127.0.0.1:50001\", PhoneType:0, "
            "CommonRsp:CommonRsp{Ret:200, Msg:\"disconnect ok\"}}");
}

TEST(Bean, EncodesFlatCompactInKeyOrder) {
  bean::ConnectResp c{{"127.0.0.1:5000", "10.0.0.1:1", "ANDROID", ""}, {200, "connect ok"}};
  EXPECT_EQ(
      bean::ToJson(c),
      R"({"local_serial":"127.0.0.1:5000","remote_addr":"10.0.0.1:1","phone_type":"ANDROID","token":"","ret":200,"msg":"connect ok"})");
  EXPECT_EQ(bean::ToJson(bean::ListDevicesResp{{}, {200, "list ok"}}),
            R"({"devices":[],"ret":200,"msg":"list ok"})");
  EXPECT_EQ(bean::ToJson(bean::DisConnectResp{"", 0, {200, "disconnect ok"}}),
            R"({"local_addr":"","phone_type":0,"unlinked":[],"ret":200,"msg":"disconnect ok"})");
  EXPECT_EQ(
      bean::ToJson(
          bean::DisConnectResp{"", 0, {200, "disconnect ok"}, {{"127.0.0.1:5001", 0}, {"", 1}}}),
      R"({"local_addr":"","phone_type":0,"unlinked":[{"local_addr":"127.0.0.1:5001",)"
      R"("phone_type":0},{"local_addr":"","phone_type":1}],"ret":200,"msg":"disconnect ok"})");
  EXPECT_EQ(bean::ToJson(bean::ConnectReq{"", "h:1"}), R"({"token":"","addr":"h:1"})");
  // A token typed on the command line may be any bytes: what is not UTF-8
  // goes as U+FFFD, never as an exception.
  EXPECT_EQ(bean::ToJson(bean::ConnectReq{"\xff\xfe", "h:1"}),
            "{\"token\":\"\xef\xbf\xbd\xef\xbf\xbd\",\"addr\":\"h:1\"}");
}

TEST(Bean, DecodeAcceptsObjectsOnly) {
  struct Case {
    const char* body;
    bool ok;
    const char* token;
    const char* addr;
  } cases[] = {
      {R"({"token":"t","addr":"a"})", true, "t", "a"},
      {R"({"addr":"a","extra":[1,2]})", true, "", "a"},  // missing and unknown keys
      {R"({})", true, "", ""},
      {R"(null)", false, "", ""},
      {R"([])", false, "", ""},
      {R"("text")", false, "", ""},
      {R"(not json)", false, "", ""},
      {R"({"token":5})", false, "", ""},  // wrong kind
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    bean::ConnectReq req;
    Error err = bean::FromJson(c.body, req);
    EXPECT_EQ(err.ok(), c.ok) << c.body << " -> " << err.text();
    if (c.ok) {
      EXPECT_EQ(req.Token, c.token);
      EXPECT_EQ(req.Addr, c.addr);
    }
  }
}

TEST(Bean, DecodeAnswers) {
  bean::ListDevicesResp list;
  ASSERT_TRUE(
      bean::FromJson(
          R"({"devices":[{"local_serial":"127.0.0.1:1","remote_addr":"r","token":"t","phone_type":"iOS"}],"ret":200,"msg":"list ok"})",
          list)
          .ok());
  ASSERT_EQ(list.Devices.size(), 1u);
  EXPECT_EQ(list.Devices[0].PhoneType, "iOS");
  EXPECT_EQ(list.Common.Msg, "list ok");

  bean::ListDevicesResp nulls;
  EXPECT_TRUE(bean::FromJson(R"({"devices":null,"ret":200,"msg":"list ok"})", nulls).ok());
  EXPECT_TRUE(nulls.Devices.empty());

  bean::DisConnectResp d;
  ASSERT_TRUE(
      bean::FromJson(
          R"({"local_addr":"127.0.0.1:9","phone_type":9,"ret":200,"msg":"disconnect ok"})", d)
          .ok());
  EXPECT_EQ(d.PhoneType, 9);
  EXPECT_TRUE(d.Unlinked.empty()) << "an answer without the list";
  bean::DisConnectResp all;
  ASSERT_TRUE(
      bean::FromJson(
          R"({"local_addr":"","phone_type":0,"unlinked":[{"local_addr":"127.0.0.1:7","phone_type":9}],"ret":200,"msg":"disconnect ok"})",
          all)
          .ok());
  ASSERT_EQ(all.Unlinked.size(), 1u);
  EXPECT_EQ(all.Unlinked[0].LocalAddr, "127.0.0.1:7");
  EXPECT_EQ(all.Unlinked[0].PhoneType, 9);
  for (const char* body :
       {R"({"phone_type":"9"})", R"({"unlinked":{}})", R"({"unlinked":[{"phone_type":"0"}]})"}) {
    bean::DisConnectResp wrong;
    EXPECT_FALSE(bean::FromJson(body, wrong).ok()) << body;
  }
}

TEST(Bean, LogRecordsMaskTokens) {
  const std::string token = "secret-token-123456";
  EXPECT_EQ(bean::ToRecord(bean::DisConnectReq{token}).RefV(), "&{****3456}");
  EXPECT_EQ(bean::ToRecord(bean::ListDevice{"127.0.0.1:1", "r:2", "ANDROID", token}).SharpV(),
            "ListDevice{LocalSerial:\"127.0.0.1:1\", RemoteAddr:\"r:2\", PhoneType:\"ANDROID\", "
            "Token:\"****3456\"}");
}

}  // namespace
}  // namespace zel
