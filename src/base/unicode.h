// Character properties that decide how text from outside shows on a
// terminal: which code points are invisible format characters, and how many
// columns a character takes (the wcwidth rules: see unicode_tables.h).
#pragma once

#include <string_view>

namespace zel {

// General category Cf: the bidirectional overrides, embeddings and isolates
// (U+202A..U+202E, U+2066..U+2069), zero-width characters (U+200B..U+200D,
// U+2060, U+FEFF), tag characters and the rest of the category. Each can
// reorder or hide what a terminal shows around it.
bool IsFormatCharacter(char32_t c);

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
