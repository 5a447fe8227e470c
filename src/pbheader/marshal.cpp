#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "pbheader/byte_order.h"
#include "pbheader/message.h"
#include "proto/quiet_log.h"

namespace zel::pbheader {
namespace {

void putHeader(std::uint8_t* out, const Header& head, std::int32_t bodyLen) {
  PutInt32BE(out, head.Cmd);
  PutInt32BE(out + 4, bodyLen);
  PutUint32BE(out + 8, head.ServerSeq);
  PutUint32BE(out + 12, head.ClientSeq);
}

Header readHeader(const std::uint8_t* in) {
  return Header{Int32BE(in), Int32BE(in + 4), Uint32BE(in + 8), Uint32BE(in + 12)};
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

// The reason libprotobuf logged while encoding or decoding m. Its UTF-8
// complaint is a paragraph, and the lite runtime leaves the field's name out
// of it: it is cut to "proto: a string field of <message> contains invalid
// UTF-8".
Error protobufError(const google::protobuf::MessageLite& m, std::string why) {
  if (why.find("String field") != std::string::npos &&
      why.find("invalid UTF-8") != std::string::npos) {
    return Error("proto: a string field of " + m.GetTypeName() + " contains invalid UTF-8");
  }
  return Error("proto: " + why);
}

}  // namespace

bool ValidUtf8(std::span<const std::uint8_t> text) {
  return zel::ValidUtf8({reinterpret_cast<const char*>(text.data()), text.size()});
}

Result<Bytes> Marshal(const Header& head) {
  Bytes out(PkgHeaderLen);
  putHeader(out.data(), head, 0);
  return out;
}

Result<Bytes> Marshal(const Message& msg) {
  proto::QuietProtobufLog();
  std::string body;
  if (msg.Body != nullptr) {
    const std::size_t size = msg.Body->ByteSizeLong();
    if (size > static_cast<std::size_t>(INT32_MAX) - PkgHeaderLen) return ErrMessageInvalid;
    proto::TakeProtobufMessage();  // forget any older line of this thread
    // The serializer only logs a proto3 string field that is not UTF-8 and
    // writes it anyway; the schema says such a message cannot be encoded, so
    // the logged complaint fails the encoding.
    const bool written = msg.Body->SerializeToString(&body);
    std::string why = trimRight(proto::TakeProtobufMessage());
    if (!written || !why.empty()) {
      if (why.empty()) return Error("proto: cannot encode message");
      return protobufError(*msg.Body, std::move(why));
    }
  }
  Bytes out(PkgHeaderLen + body.size());
  putHeader(out.data(), msg.Head, static_cast<std::int32_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + PkgHeaderLen);
  return out;
}

Error Unmarshal(std::span<const std::uint8_t> data, Header& head) {
  if (data.size() < PkgHeaderLen) return ErrNotEnough;
  head = readHeader(data.data());
  return {};
}

Error Unmarshal(std::span<const std::uint8_t> data, Message& msg) {
  if (data.size() < PkgHeaderLen) return ErrNotEnough;
  msg.Head = readHeader(data.data());
  if (msg.Head.BodyLen == 0 || msg.Body == nullptr) return {};
  const std::size_t rest = data.size() - PkgHeaderLen;
  // A negative BodyLen never matches a length.
  if (msg.Head.BodyLen < 0 || static_cast<std::size_t>(msg.Head.BodyLen) != rest) {
    return ErrMessageInvalid;
  }
  proto::QuietProtobufLog();
  proto::TakeProtobufMessage();  // forget any older line of this thread
  msg.Body->Clear();
  if (!msg.Body->ParseFromArray(data.data() + PkgHeaderLen, static_cast<int>(rest))) {
    std::string why = trimRight(proto::TakeProtobufMessage());
    if (why.empty()) return Error("proto: cannot parse invalid wire-format data");
    return protobufError(*msg.Body, std::move(why));
  }
  return {};
}

}  // namespace zel::pbheader
