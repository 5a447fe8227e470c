// The handshake frame: a 16-byte big-endian header followed by exactly
// BodyLen bytes of a Protocol Buffers (proto3) body.
//
//   offset 0  Cmd        int32   0 in a request, 200 in an accepting reply
//   offset 4  BodyLen    int32   body bytes after the header
//   offset 8  ServerSeq  uint32
//   offset 12 ClientSeq  uint32
//
// Pure functions, callable from any thread.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace zel::pbheader {

inline constexpr std::size_t PkgHeaderLen = 16;

struct Header {
  std::int32_t Cmd = 0;
  std::int32_t BodyLen = 0;
  std::uint32_t ServerSeq = 0;
  std::uint32_t ClientSeq = 0;
};

// A whole frame. Body is the object to encode from or decode into; the frame
// does not own it. No body means an empty body.
struct Message {
  Header Head;
  google::protobuf::MessageLite* Body = nullptr;
};

// Sentinels; compare with Error::is.
inline const Error ErrNotEnough{"data not enough"};
inline const Error ErrMessageInvalid{"messge package invalid"};

using Bytes = std::vector<std::uint8_t>;

// The 16 header bytes; BodyLen is written as 0 whatever the header held.
Result<Bytes> Marshal(const Header& head);
// Header then body. BodyLen is the encoded body's length (the given one is
// ignored). Fails with the encoder's error, for instance a proto3 string
// field that is not valid UTF-8.
Result<Bytes> Marshal(const Message& msg);

// Fills head from the first 16 bytes; later bytes are ignored.
// ErrNotEnough (head untouched) when fewer than 16 bytes are given.
Error Unmarshal(std::span<const std::uint8_t> data, Header& head);
// Fills msg.Head, then, when BodyLen is not 0 and msg.Body is set, decodes
// the rest into the cleared Body. ErrNotEnough below 16 bytes (msg
// untouched); ErrMessageInvalid when BodyLen differs from the bytes after the
// header (msg.Head already filled); else the decoder's error.
Error Unmarshal(std::span<const std::uint8_t> data, Message& msg);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::span<const std::uint8_t> text);

}  // namespace zel::pbheader
