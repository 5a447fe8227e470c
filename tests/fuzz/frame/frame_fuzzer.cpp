// The handshake frame as it arrives from a remote: the 16-byte header, the
// length check and the protobuf body, decoded into the reply (and, as the
// farm side would, into the request).
//
// Properties: decoding never crashes and reports exactly the documented
// errors; whatever decodes encodes again, and the encoded frame decodes to
// the same header fields and the same message.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "debugsvr.pb.h"
#include "fuzz_support.h"
#include "pbheader/byte_order.h"
#include "pbheader/message.h"

namespace {

using zel::Error;
using zel::pbheader::Header;
using zel::pbheader::Message;
using zel::pbheader::PkgHeaderLen;

bool startsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

template <typename Body>
void decodeFrame(std::span<const std::uint8_t> frame) {
  Body body;
  Message msg{Header{-7, -7, 7, 7}, &body};
  Error err = zel::pbheader::Unmarshal(frame, msg);

  if (frame.size() < PkgHeaderLen) {
    FUZZ_CHECK(err.is(zel::pbheader::ErrNotEnough), err.text());
    FUZZ_CHECK(msg.Head.Cmd == -7 && msg.Head.BodyLen == -7, "header touched on a short frame");
    return;
  }
  const std::int32_t cmd = zel::pbheader::Int32BE(frame.data());
  const std::int32_t bodyLen = zel::pbheader::Int32BE(frame.data() + 4);
  FUZZ_CHECK(msg.Head.Cmd == cmd && msg.Head.BodyLen == bodyLen, "header not read big-endian");
  FUZZ_CHECK(msg.Head.ServerSeq == zel::pbheader::Uint32BE(frame.data() + 8), "ServerSeq");
  FUZZ_CHECK(msg.Head.ClientSeq == zel::pbheader::Uint32BE(frame.data() + 12), "ClientSeq");

  const std::size_t rest = frame.size() - PkgHeaderLen;
  if (bodyLen == 0) {
    FUZZ_CHECK(err.ok(), err.text());
    return;
  }
  if (bodyLen < 0 || static_cast<std::size_t>(bodyLen) != rest) {
    FUZZ_CHECK(err.is(zel::pbheader::ErrMessageInvalid), err.text());
    return;
  }
  if (!err.ok()) {
    FUZZ_CHECK(startsWith(err.text(), "proto: "), err.text());
    return;
  }

  // Anything that decoded is a message the schema allows: it must encode,
  // and the encoding must carry the same header and the same message.
  auto again = zel::pbheader::Marshal(msg);
  FUZZ_CHECK(again.ok(), again.error().text());
  FUZZ_CHECK(again->size() >= PkgHeaderLen, "encoded frame shorter than a header");
  Body back;
  Message reread{Header{}, &back};
  Error err2 = zel::pbheader::Unmarshal(*again, reread);
  FUZZ_CHECK(err2.ok(), err2.text());
  FUZZ_CHECK(reread.Head.Cmd == cmd, "Cmd changed on re-encoding");
  FUZZ_CHECK(reread.Head.BodyLen == static_cast<std::int32_t>(again->size() - PkgHeaderLen),
             "BodyLen is not the encoded body's length");
  FUZZ_CHECK(
      reread.Head.ServerSeq == msg.Head.ServerSeq && reread.Head.ClientSeq == msg.Head.ClientSeq,
      "sequence numbers changed on re-encoding");
  FUZZ_CHECK(back.SerializeAsString() == body.SerializeAsString(),
             "message changed on re-encoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> all(data, size);

  Header head{1, 2, 3, 4};
  Error err = zel::pbheader::Unmarshal(all, head);
  FUZZ_CHECK(err.ok() == (size >= PkgHeaderLen), err.text());

  // The whole input as one frame: mostly a length mismatch.
  decodeFrame<pbtrelvanix::TcpAuthResp>(all);
  decodeFrame<pbtrelvanix::TcpAuthReq>(all);

  // The frame as the handshake reads it off the stream: the header, then
  // exactly BodyLen bytes, the rest of the stream left alone. This reaches
  // the body decoder with nearly every input.
  if (err.ok() && head.BodyLen > 0 &&
      static_cast<std::size_t>(head.BodyLen) <= size - PkgHeaderLen) {
    const auto frame = all.first(PkgHeaderLen + static_cast<std::size_t>(head.BodyLen));
    decodeFrame<pbtrelvanix::TcpAuthResp>(frame);
    decodeFrame<pbtrelvanix::TcpAuthReq>(frame);
  }
  return 0;
}
