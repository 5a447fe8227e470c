#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/mask.h"
#include "base/phone_type.h"
#include "base/render.h"
#include "bean/bean.h"

namespace zel {
namespace {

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

TEST(PhoneType, NamesAndDisplayNames) {
  struct Case {
    PhoneType t;
    const char* name;
    const char* display;
  } cases[] = {
      {0, "ANDROID", "Android"},
      {1, "IOS", "iOS"},
      {2, "CustomizedAndroid", "Android"},
      {8, "Board", "Android"},
      {9, "HarmonyOSNext", "HarmonyOSNext"},
      {42, "42", "Android"},
      {-3, "-3", "Android"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PhoneTypeName(c.t), c.name);
    EXPECT_EQ(PhoneTypeDisplayName(c.t), c.display);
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
