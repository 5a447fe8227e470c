// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace zel {

// Length of the valid sequence that starts at s[i] (1 for ASCII), or 0 when
// the byte there does not start one (a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF, or a cut-off sequence).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// The code point of the valid sequence of length n (from
// Utf8SequenceLength) that starts at s[i].
char32_t Utf8Decode(std::string_view s, std::size_t i, std::size_t n);

bool ValidUtf8(std::string_view s);

}  // namespace zel
