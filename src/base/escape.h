// Text from outside (tokens, addresses, serials, the error texts that quote
// them) made safe for a log line or a terminal: no control or format
// character gets through raw, so one log call is always one line, no escape
// sequence reaches a terminal, and no invisible character reorders or hides
// what a reader sees.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// s with every control, format and invisible character written as an escape:
//   \n \r \t             line feed, carriage return, tab
//   \xNN                 every other C0 character (ESC is \x1b) and DEL (\x7f)
//   \u0080 .. \u009f     the C1 controls, when s holds them as UTF-8
//   \u202e, \U000e0001  every format character (general category Cf:
//                        bidirectional overrides and isolates, zero-width
//                        characters, tags), every other default-ignorable
//                        code point (U+3164, variation selectors) and the
//                        line and paragraph separators U+2028, U+2029
//                        (NeedsEscape in base/unicode.h), in lower-case
//                        hex: \u and four digits in the BMP, \U and eight
//                        above it
//   \xNN                 every byte that is not part of valid UTF-8; in
//                        particular a lone 0x80..0x9F, which some terminals
//                        take for a C1 control (0x9B for CSI)
// Everything else, valid UTF-8 beyond U+009F included, is kept as it is. A
// backslash is not doubled: the escapes exist to keep bytes out, not to be
// read back, and paths with backslashes stay readable.
std::string EscapeControls(std::string_view s);

}  // namespace zel
