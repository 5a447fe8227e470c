// Explicit big-endian (network order) reads and writes of 32-bit fields.
// Frames are spelled out byte by byte: never cast a struct onto wire bytes.
#pragma once

#include <cstdint>

namespace zel::pbheader {

inline void PutUint32BE(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t Uint32BE(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

// Signed fields travel as their two's-complement bit pattern.
inline void PutInt32BE(std::uint8_t* out, std::int32_t v) {
  PutUint32BE(out, static_cast<std::uint32_t>(v));
}
inline std::int32_t Int32BE(const std::uint8_t* in) {
  return static_cast<std::int32_t>(Uint32BE(in));
}

}  // namespace zel::pbheader
