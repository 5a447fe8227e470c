#include <google/protobuf/descriptor.h>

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

bool validUtf8(std::string_view s) {
  return zel::ValidUtf8(s);
}

// libprotobuf's C++ serializer only logs a proto3 string field that is not
// UTF-8 and writes it anyway; the schema's rule is that such a message cannot
// be encoded, so the check is made here before encoding.
Error checkUtf8(const google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING &&
        f->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO3) {
      bool ok = true;
      if (f->is_repeated()) {
        for (int i = 0; ok && i < refl->FieldSize(m, f); ++i) {
          ok = validUtf8(refl->GetRepeatedString(m, f, i));
        }
      } else {
        ok = validUtf8(refl->GetString(m, f));
      }
      if (!ok) return Error("proto: field " + f->full_name() + " contains invalid UTF-8");
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) {
          if (Error e = checkUtf8(refl->GetRepeatedMessage(m, f, i))) return e;
        }
      } else if (Error e = checkUtf8(refl->GetMessage(m, f))) {
        return e;
      }
    }
  }
  return {};
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

// The decoder's reason, from the line libprotobuf logged while parsing. Its
// UTF-8 complaint is a paragraph; it is cut to the same words the encoder uses.
Error parseError() {
  std::string why = trimRight(proto::TakeProtobufMessage());
  if (why.empty()) return Error("proto: cannot parse invalid wire-format data");
  static constexpr std::string_view kUtf8Lead = "String field '";
  if (why.starts_with(kUtf8Lead) && why.find("invalid UTF-8") != std::string::npos) {
    const auto end = why.find('\'', kUtf8Lead.size());
    if (end != std::string::npos) {
      return Error("proto: field " + why.substr(kUtf8Lead.size(), end - kUtf8Lead.size()) +
                   " contains invalid UTF-8");
    }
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
    if (Error e = checkUtf8(*msg.Body)) return e;
    const std::size_t size = msg.Body->ByteSizeLong();
    if (size > static_cast<std::size_t>(INT32_MAX) - PkgHeaderLen) return ErrMessageInvalid;
    if (!msg.Body->SerializeToString(&body)) {
      std::string why = trimRight(proto::TakeProtobufMessage());
      return Error("proto: " + (why.empty() ? std::string("cannot encode message") : why));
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
    return parseError();
  }
  return {};
}

}  // namespace zel::pbheader
