// The usbmux wire format: the header bytes, the length bounds, property
// lists in and out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioskit/plist.h"
#include "ioskit/usbmux.h"

namespace zel::ioskit {
namespace {

// Checks the usbmux codec in both directions: headers and messages are compared with literal bytes
// or decoded again, and property lists are parsed from XML, written out and parsed back, with
// Plist equality as the judge. Most parsing cases pass a bare element through doc(), which adds
// the XML prolog and the <plist> wrapper; inputs that must fail at or above that wrapper are given
// whole. Refusals come back as results holding an error text, and several tests match that text.
// The tests share no state, so their order does not matter.
std::string doc(const std::string& value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + value + "</plist>";
}

TEST(UsbmuxHeaderTest, FieldsAreLittleEndian) {
  // The bytes of the tag all differ, so a wrong byte order cannot pass. The length spans two
  // bytes: 0x1C + 0x01 * 256 = 28 + 256 = 284.
  const std::array<std::uint8_t, kUsbmuxHeaderLen> bytes = {
      0x1C, 0x01, 0x00, 0x00,  // length 284
      0x01, 0x00, 0x00, 0x00,  // version 1
      0x08, 0x00, 0x00, 0x00,  // message 8 (property list)
      0x04, 0x03, 0x02, 0x01,  // tag 0x01020304
  };
  const UsbmuxHeader h = DecodeUsbmuxHeader(bytes);
  EXPECT_EQ(h.length, 284u);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.message, 8u);
  EXPECT_EQ(h.tag, 0x01020304u);
  EXPECT_EQ(EncodeUsbmuxHeader(h), bytes);
}

TEST(UsbmuxHeaderTest, BinaryResultBytes) {
  // The size is passed because the literal holds zero bytes: built from the pointer alone, the
  // string would end after \x14. The length field counts the header too: 16 + 4 for the number =
  // 20.
  const std::string want(
      "\x14\x00\x00\x00"   // length 20
      "\x00\x00\x00\x00"   // version 0
      "\x01\x00\x00\x00"   // message 1 (result)
      "\x07\x00\x00\x00"   // tag 7
      "\x06\x00\x00\x00",  // number 6
      20);
  EXPECT_EQ(UsbmuxBinaryResult(7, 6), want);
}

// A message passed on (a farm's answer retagged, a binary request relayed)
// keeps the header it came with, the length included, byte for byte.
TEST(UsbmuxHeaderTest, MessageIsTheHeaderAsGivenThenTheBody) {
  // The literal is split after \xff because a hex escape takes in all hex digits that follow, and
  // the d of "dy" is one. The leading zero byte shows that the body is copied by size, not as a C
  // string.
  const std::string body(
      "\0bo\xff"
      "dy",
      6);
  const std::string want(
      "\x2A\x00\x00\x00"  // length 42, not 16 + 6: as given
      "\x01\x00\x00\x00"  // version 1
      "\x08\x00\x00\x00"  // message 8
      "\x09\x00\x00\x00"  // tag 9
      "\0bo\xff"
      "dy",
      22);
  EXPECT_EQ(EncodeUsbmuxMessage(UsbmuxHeader{42, 1, 8, 9}, body), want);
}

TEST(UsbmuxHeaderTest, LengthBounds) {
  struct Case {
    std::uint32_t length;
    bool ok;
  };
  // The length counts the header itself, so 16, a message with no body, is the least allowed. A
  // smaller one must be stopped before a body size is taken from it: 15 - 16 in unsigned 32-bit
  // arithmetic is 4294967295.
  for (const Case& c : std::vector<Case>{{0, false},
                                         {15, false},
                                         {16, true},
                                         {kUsbmuxMaxMessageLen, true},
                                         {kUsbmuxMaxMessageLen + 1, false},
                                         {0xFFFFFFFFu, false}}) {
    EXPECT_EQ(CheckUsbmuxLength(c.length).ok(), c.ok) << c.length;
  }
}

TEST(UsbmuxHeaderTest, PlistMessageFramesItsBody) {
  const Plist dict = UsbmuxResultDict(kResultBadDevice);
  const std::string msg = UsbmuxPlistMessage(9, dict);
  std::array<std::uint8_t, kUsbmuxHeaderLen> head{};
  std::copy_n(msg.begin(), kUsbmuxHeaderLen, head.begin());
  const UsbmuxHeader h = DecodeUsbmuxHeader(head);
  // The length must cover the header as well as the XML; a reader that trusted a body-only length
  // would stop 16 bytes early.
  EXPECT_EQ(h.length, msg.size());
  EXPECT_EQ(h.version, kVersionPlist);
  EXPECT_EQ(h.message, kMsgPlist);
  EXPECT_EQ(h.tag, 9u);
  // What follows the header must be the whole document: a body starting one byte off would not
  // parse back to the same dict.
  auto back = DecodeUsbmuxPlist(std::string_view(msg).substr(kUsbmuxHeaderLen));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, dict);
}

TEST(PlistTest, ParsesEveryKind) {
  struct Case {
    const char* xml;
    Plist want;
  };
  // White space is content in a string, but is dropped around an integer and inside base64: "aGVs"
  // and "bG8=" give "hel" and "lo". 9223372036854775807 is the largest signed 64-bit value.
  const std::vector<Case> cases = {
      {"<string>a&amp;b &lt;c&gt;</string>", Plist::String("a&b <c>")},
      {"<string>  </string>", Plist::String("  ")},
      {"<string/>", Plist::String("")},
      {"<string><![CDATA[x<y]]></string>", Plist::String("x<y")},
      {"<integer>-42</integer>", Plist::Integer(-42)},
      {"<integer> 7 </integer>", Plist::Integer(7)},
      {"<integer>9223372036854775807</integer>", Plist::Integer(9223372036854775807)},
      {"<real>1.5</real>", Plist::Real(1.5)},
      {"<true/>", Plist::Bool(true)},
      {"<false/>", Plist::Bool(false)},
      {"<data>aGVs\n\tbG8=</data>", Plist::Data("hello")},
      {"<date>2026-12-15T00:00:00Z</date>", Plist::Date("2026-12-15T00:00:00Z")},
      {"<array><integer>1</integer><string>x</string></array>",
       Plist::Array({Plist::Integer(1), Plist::String("x")})},
      {"<dict><key>b</key><integer>1</integer><key>a</key><dict/></dict>",
       Plist::Dict().set("b", Plist::Integer(1)).set("a", Plist::Dict())},
  };
  for (const Case& c : cases) {
    auto got = ParsePlist(doc(c.xml));
    // ASSERT rather than EXPECT, as *got below needs a value; the first case that fails to parse
    // therefore ends the test.
    ASSERT_TRUE(got.ok()) << c.xml << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.xml;
  }
}

TEST(PlistTest, RefusesMalformed) {
  struct Case {
    std::string input;
    const char* why;  // a part of the error text
  };
  // The text in why tells the refusals apart, so a case cannot pass by failing for another reason.
  // 9223372036854775808 is one above the largest signed 64-bit integer and must be refused, not
  // wrapped or clamped.
  const std::vector<Case> cases = {
      {"", "not XML"},
      {"<plist><dict>", "not XML"},
      {"<notplist><true/></notplist>", "no <plist>"},
      {doc(""), "no value"},
      {doc("<true/><false/>"), "more than one"},
      {doc("<dict><key>a</key></dict>"), "has no value"},
      {doc("<dict><string>a</string></dict>"), "where a <key> belongs"},
      {doc("<integer>12x</integer>"), "bad integer"},
      {doc("<integer>9223372036854775808</integer>"), "bad integer"},
      {doc("<integer></integer>"), "bad integer"},
      {doc("<real>one</real>"), "bad real"},
      {doc("<data>a===</data>"), "base64"},
      {doc("<data>abc</data>"), "base64"},
      {doc("<string><b/></string>"), "holds an element"},
      {doc("<set/>"), "unknown"},
      {doc("<array>text</array>"), "text between"},
  };
  for (const Case& c : cases) {
    auto got = ParsePlist(c.input);
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_NE(got.error().text().find(c.why), std::string::npos)
        << c.input << ": " << got.error().text();
  }
}

TEST(PlistTest, NestingIsBounded) {
  // Builds depth arrays inside one another, the innermost empty: nested(2) puts
  // <array><array></array></array> in the document. The <plist> wrapper does not count towards the
  // limit, since nested(kMaxPlistDepth) is accepted.
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "<array>";
      close += "</array>";
    }
    return doc(open + close);
  };
  EXPECT_TRUE(ParsePlist(nested(kMaxPlistDepth)).ok());
  EXPECT_FALSE(ParsePlist(nested(kMaxPlistDepth + 1)).ok());
  // Far beyond the bound: refused, not a stack overflow.
  EXPECT_FALSE(ParsePlist(nested(200000)).ok());
}

TEST(PlistTest, WrittenDocumentReadsBack) {
  // Values that a careless writer would lose: a bare \r is read back as \n by XML rules, so it has
  // to be escaped; -0.1 has no exact binary form and needs enough digits; the blob holds a zero
  // byte. The smallest integer is spelled as a subtraction because 9223372036854775808 does not
  // fit a signed 64-bit literal.
  const Plist v =
      Plist::Dict()
          .set("MessageType", Plist::String("Attached"))
          .set("Text", Plist::String("<&>\r\n\t \xC3\xA9"))
          .set("Big", Plist::Integer(-9223372036854775807 - 1))
          .set("Real", Plist::Real(-0.1))
          .set("Flags", Plist::Array({Plist::Bool(true), Plist::Bool(false), Plist::Array()}))
          .set("Blob", Plist::Data(std::string("\x00\xFF\x01", 3)))
          .set("When", Plist::Date("2026-12-15T01:02:03Z"))
          .set("Empty", Plist::String(""));
  const std::string xml = WritePlist(v);
  auto back = ParsePlist(xml);
  ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << xml;
  EXPECT_EQ(*back, v) << xml;
  EXPECT_NE(xml.find("<true/>"), std::string::npos) << xml;
}

TEST(PlistTest, Base64) {
  struct Case {
    std::string bytes, text;
  };
  // One, two and three bytes give two, one and no padding signs. FB FF covers the last two letters
  // of the alphabet: its bits split into 111110, 111111 and 1111 filled up with 00, which are 62,
  // 63 and 60, so "+/8=".
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {std::string("\xFB\xFF", 2), "+/8="}}) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  // In turn: a group cut short, a lone character, padding before the end, a character outside the
  // alphabet, and padding after a full group.
  for (const char* bad : {"Zg=", "Z", "Zg==Zg==", "Z*==", "Zm9v="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

TEST(UsbmuxFieldTest, KindsAreChecked) {
  // PortNumber holds digits in a string on purpose: a field of the wrong kind is an error, not
  // converted, and its text differs from that of a missing field.
  const Plist d = Plist::Dict()
                      .set("DeviceID", Plist::Integer(3))
                      .set("PortNumber", Plist::String("62078"))
                      .set("PairRecordID", Plist::String("udid"));
  EXPECT_EQ(IntegerField(d, "DeviceID").value(), 3);
  EXPECT_EQ(StringField(d, "PairRecordID").value(), "udid");
  EXPECT_EQ(IntegerField(d, "PortNumber").error().text(), "field PortNumber: want an integer");
  EXPECT_EQ(StringField(d, "DeviceID").error().text(), "field DeviceID: want a string");
  EXPECT_EQ(IntegerField(d, "Nope").error().text(), "field Nope: missing");
  // ParsePlist takes an array at the top, but a usbmux message must be a dict, so the message
  // decoder refuses it.
  EXPECT_FALSE(DecodeUsbmuxPlist(doc("<array/>")).ok());
}

}  // namespace
}  // namespace zel::ioskit
