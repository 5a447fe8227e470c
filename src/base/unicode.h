// Character properties that decide how text from outside shows on a
// terminal: which code points are invisible format characters, and how many
// columns a character takes (the wcwidth rules: see unicode_tables.h).
#pragma once

#include <string_view>

namespace zel {

// Whether a code point above the C1 controls must not reach a terminal or a
// log line raw:
// - general category Cf: the bidirectional overrides, embeddings and
//   isolates (U+202A..U+202E, U+2066..U+2069), zero-width characters
//   (U+200B..U+200D, U+2060, U+FEFF), tag characters and the rest of the
//   category; each can reorder or hide what a terminal shows around it;
// - the other default-ignorable code points, which terminals draw as nothing
//   or as a blank that looks like no character at all: U+3164 and U+FFA0
//   (Hangul fillers), U+115F/U+1160, U+034F, the variation selectors, and
//   the unassigned ones reserved for more of the kind;
// - U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR, which some
//   viewers and parsers take for the end of a line: one log call would read
//   as two lines.
bool NeedsEscape(char32_t c);

// Columns a code point takes on a terminal: 0 for combining marks, format
// characters and conjoining jamo; 2 for East Asian Wide and Fullwidth; 1 for
// everything else.
int CodePointWidth(char32_t c);

// Sum of the widths of the characters of s, read as UTF-8; a byte that does
// not start a valid sequence counts one column (terminals draw one
// replacement glyph). Control characters count 1 as well: measure text after
// EscapeControls, which writes them out.
int DisplayWidth(std::string_view s);

}  // namespace zel
