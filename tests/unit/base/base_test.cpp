#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/error_text.h"
#include "base/escape.h"
#include "base/mask.h"
#include "base/phone_type.h"
#include "base/render.h"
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

// Every control character from outside comes out escaped; everything else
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
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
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
            R"({"local_addr":"","phone_type":0,"ret":200,"msg":"disconnect ok"})");
  EXPECT_EQ(bean::ToJson(bean::ConnectReq{"", "h:1"}), R"({"token":"","addr":"h:1"})");
  // A token typed on the command line may be any bytes: never throw.
  EXPECT_NO_THROW(bean::ToJson(bean::ConnectReq{"\xff\xfe", "h:1"}));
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
  bean::DisConnectResp wrong;
  EXPECT_FALSE(bean::FromJson(R"({"phone_type":"9"})", wrong).ok());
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
