/*
 * Checks the binary frame in both directions: Marshal's output is compared with bytes written out
 * by hand, and Unmarshal is fed hand-built frames. A frame is a sixteen-byte big-endian header of
 * four 32-bit fields, then a protobuf body. The decoding cases fix how far a failed call gets: too
 * few bytes leave the header alone, while a wrong BodyLen is found after the header is filled but
 * before the body is touched. To show this, targets are given marker values first (sevens, "old",
 * "stale", "kept") and inspected afterwards. The UTF-8 rule that both directions apply to string
 * fields is then tested by itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "debugsvr.pb.h"
#include "pbheader/byte_order.h"
#include "pbheader/message.h"

namespace zel::pbheader {
namespace {

using B = std::vector<std::uint8_t>;

// Name and version are fixed and cost 5 + 2 = 7 body bytes. A short token that is not empty adds
// two bytes plus its own length, so "abc" gives 5 + 7 = 12, the length several tests expect.
pbtrelvanix::TcpAuthReq authReq(const std::string& token) {
  pbtrelvanix::TcpAuthReq req;
  req.set_token(token);
  req.set_name("zel");
  req.set_version(1);
  return req;
}

// The handshake request as the farm reads it, byte for byte; an empty token
// is left out, as proto3 leaves out every default value.
TEST(Marshal, RequestFrames) {
  struct Case {
    std::string token;
    B want;
  };
  // A tag byte is the field number times eight plus the wire type: 0x0A is field 1 with a length,
  // 0x12 field 2 with a length, 0x18 field 3 as a varint.
  const Case cases[] = {
      {"abc",
       {
           0x00, 0x00, 0x00, 0x00,       // Cmd 0
           0x00, 0x00, 0x00, 0x0C,       // BodyLen 3 + 9
           0x00, 0x00, 0x00, 0x00,       // ServerSeq 0
           0x00, 0x00, 0x00, 0x00,       // ClientSeq 0
           0x0A, 0x03, 'a',  'b',  'c',  // field 1 token, length 3
           0x12, 0x03, 'z',  'e',  'l',  // field 2 name "zel"
           0x18, 0x01,                   // field 3 version 1
       }},
      {"",
       {
           0x00, 0x00, 0x00, 0x00,       // Cmd 0
           0x00, 0x00, 0x00, 0x07,       // BodyLen 7
           0x00, 0x00, 0x00, 0x00,       // ServerSeq 0
           0x00, 0x00, 0x00, 0x00,       // ClientSeq 0
           0x12, 0x03, 'z',  'e',  'l',  // field 2 name "zel"; no field 1
           0x18, 0x01,                   // field 3 version 1
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto req = authReq(c.token);
    // The message takes the body by address, so req has to be a local that outlives the call.
    auto got = Marshal(Message{Header{}, &req});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Marshal, HeaderAloneIsSixteenBytesWithBodyLenZero) {
  // ServerSeq has four different bytes, so a swapped byte order would show. Cmd -2 and ClientSeq
  // 0xFFFFFFFE must give the same four bytes, one from a signed field and one from an unsigned
  // field.
  auto got = Marshal(Header{-2, 77, 0x01020304, 0xFFFFFFFE});
  ASSERT_TRUE(got.ok());
  const B want = {
      0xFF, 0xFF, 0xFF, 0xFE,  // Cmd -2
      0x00, 0x00, 0x00, 0x00,  // BodyLen 0, not the 77 given
      0x01, 0x02, 0x03, 0x04,  // ServerSeq
      0xFF, 0xFF, 0xFF, 0xFE,  // ClientSeq
  };
  EXPECT_EQ(*got, want);
}

TEST(Marshal, MessageTakesBodyLenFromTheBodyNotTheHeader) {
  auto req = authReq("abc");
  // The 999 is replaced by the encoded size of the body, 12; the other three header fields pass
  // through as given.
  auto got = Marshal(Message{Header{200, 999, 5, 6}, &req});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Int32BE(got->data()), 200);
  EXPECT_EQ(Int32BE(got->data() + 4), 12);
  EXPECT_EQ(Uint32BE(got->data() + 8), 5u);
  EXPECT_EQ(Uint32BE(got->data() + 12), 6u);
  // A null body is allowed and yields the bare header, again with the given 999 replaced, this
  // time by 0.
  auto none = Marshal(Message{Header{1, 999, 0, 0}, nullptr});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->size(), PkgHeaderLen);
  EXPECT_EQ(Int32BE(none->data() + 4), 0);
}

TEST(Marshal, TokenThatIsNotUtf8CannotBeEncoded) {
  // The byte 0xFF occurs nowhere in UTF-8. Setting the token accepts it, so the refusal comes from
  // Marshal as an error and not while the request is built.
  auto req = authReq(std::string("ab\xFF", 3));
  auto got = Marshal(Message{Header{}, &req});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "proto: a string field of pbtrelvanix.TcpAuthReq contains invalid UTF-8");
}

TEST(Unmarshal, FifteenBytesAreNotEnoughForEitherTarget) {
  // One byte short of a header. The first three fields would fit into fifteen bytes, yet nothing
  // may be stored: the length is checked before any field is read.
  const B data(15, 0x01);
  Header h{7, 7, 7, 7};
  Error e = Unmarshal(data, h);
  EXPECT_TRUE(e.is(ErrNotEnough));
  EXPECT_EQ(e.text(), "data not enough");
  EXPECT_EQ(h.Cmd, 7);  // untouched

  pbtrelvanix::TcpAuthResp resp;
  Message m{Header{7, 7, 7, 7}, &resp};
  EXPECT_TRUE(Unmarshal(data, m).is(ErrNotEnough));
  EXPECT_EQ(m.Head.BodyLen, 7);
}

TEST(Unmarshal, BodyLenThatDisagreesFailsWithTheHeaderAlreadyFilled) {
  struct Case {
    const char* name;
    B frame;
    std::int32_t bodyLen;
  };
  // Two body bytes follow every header here, so 3, 1 and -1 all disagree. The length must match
  // exactly; surplus bytes are refused just like missing ones.
  const Case cases[] = {
      {"announces more than follows",
       {0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x03, 0, 0, 0, 9, 0, 0, 0, 8, 0x08, 0x01},
       3},
      {"announces less than follows",
       {0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 9, 0, 0, 0, 8, 0x08, 0x01},
       1},
      {"negative",
       {0x00, 0x00, 0x00, 0xC8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9, 0, 0, 0, 8, 0x08, 0x01},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pbtrelvanix::TcpAuthResp resp;
    // A marker: if decoding began before the length check, this value would be cleared or
    // replaced.
    resp.set_serial("old");
    Message m{Header{}, &resp};
    Error e = Unmarshal(c.frame, m);
    EXPECT_TRUE(e.is(ErrMessageInvalid));
    EXPECT_EQ(e.text(), "messge package invalid");
    EXPECT_EQ(m.Head.Cmd, 200);
    EXPECT_EQ(m.Head.BodyLen, c.bodyLen);
    EXPECT_EQ(m.Head.ServerSeq, 9u);
    EXPECT_EQ(m.Head.ClientSeq, 8u);
    EXPECT_EQ(resp.serial(), "old");  // body not touched
  }
}

TEST(Unmarshal, DecodesTheBodyWithProto3Rules) {
  struct Case {
    const char* name;
    B body;
    bool ok;
    std::int32_t phoneType;
    std::string serial;  // or, when decoding fails, the error text
  };
  // In the third case 0x38 is field 7 as a varint and 0x62 is field 12 with a length; both are
  // passed over, and the phone type between them is still read. The truncated case announces five
  // bytes and brings one. In the last, 0xC3 needs a continuation byte and 0x28 is none.
  const Case cases[] = {
      {"phoneType and serial", {0x08, 0x09, 0x12, 0x02, 'S', '1'}, true, 9, "S1"},
      {"number outside the table stays", {0x08, 0x2A}, true, 42, ""},
      {"unknown fields skipped", {0x38, 0x05, 0x08, 0x01, 0x62, 0x01, 'x'}, true, 1, ""},
      {"truncated field",
       {0x12, 0x05, 'a'},
       false,
       0,
       "proto: cannot parse invalid wire-format data"},
      {"serial not UTF-8",
       {0x12, 0x02, 0xC3, 0x28},
       false,
       0,
       "proto: a string field of pbtrelvanix.TcpAuthResp contains invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as sixteen zero bytes, so both sequence numbers stay 0. BodyLen is written from the
    // real body size, which gets each case past the length check and leaves decoding as the one
    // thing that can fail.
    B frame(PkgHeaderLen);
    PutInt32BE(frame.data(), 200);
    PutInt32BE(frame.data() + 4, static_cast<std::int32_t>(c.body.size()));
    frame.insert(frame.end(), c.body.begin(), c.body.end());
    pbtrelvanix::TcpAuthResp resp;
    resp.set_serial("stale");  // decoding starts from a cleared body
    Message m{Header{}, &resp};
    Error e = Unmarshal(frame, m);
    EXPECT_EQ(e.ok(), c.ok) << e.text();
    if (c.ok) {
      EXPECT_EQ(resp.phonetype(), c.phoneType);
      EXPECT_EQ(resp.serial(), c.serial);
    } else {
      EXPECT_EQ(e.text(), c.serial);
    }
  }
}

TEST(Unmarshal, HeaderTargetOrZeroBodyLenIgnoresTrailingBytes) {
  // Two bytes trail a BodyLen of 0. With a BodyLen of 1 the same surplus would be an error for a
  // message target; zero is the exception, and it leaves the body as it was instead of clearing
  // it.
  const B frame = {0x00, 0x00, 0x01, 0x00,  // Cmd 256
                   0x00, 0x00, 0x00, 0x00,  // BodyLen 0
                   0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0xDE, 0xAD};
  pbtrelvanix::TcpAuthResp resp;
  resp.set_serial("kept");
  Message m{Header{}, &resp};
  EXPECT_TRUE(Unmarshal(frame, m).ok());
  EXPECT_EQ(m.Head.Cmd, 256);
  EXPECT_EQ(resp.serial(), "kept");  // BodyLen 0: the body is not decoded

  // A bare header target reads its sixteen bytes and ignores what follows.
  Header h;
  EXPECT_TRUE(Unmarshal(frame, h).ok());
  EXPECT_EQ(h.ServerSeq, 1u);
  EXPECT_EQ(h.ClientSeq, 2u);
}

TEST(ValidUtf8, StrictForms) {
  struct Case {
    B text;
    bool ok;
  };
  // The rejected forms would decode to something if only the bit patterns were checked: C0 AF and
  // E0 80 AF both to 0x2F, ED A0 80 to U+D800, F4 90 80 80 to U+110000. Empty text is valid.
  const Case cases[] = {
      {{}, true},
      {{'a', 'b'}, true},
      {{0xC3, 0xA9}, true},               // é
      {{0xE4, 0xBD, 0xA0}, true},         // 你
      {{0xF0, 0x9F, 0x98, 0x80}, true},   // U+1F600
      {{0xC0, 0xAF}, false},              // overlong '/'
      {{0xE0, 0x80, 0xAF}, false},        // overlong
      {{0xED, 0xA0, 0x80}, false},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xC3}, false},                    // cut short
      {{0x80}, false},                    // lone continuation
      {{0xFF}, false},
  };
  for (const auto& c : cases) {
    // The bytes are printed as a list of numbers on failure, since half of these texts could not
    // be shown as characters.
    EXPECT_EQ(ValidUtf8(c.text), c.ok) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace zel::pbheader
