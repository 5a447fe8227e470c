// Code point ranges from the Unicode Character Database, generated into
// unicode_tables.cpp by scripts/unicode_tables.py (which names the rules and
// the source). Each table is sorted, its ranges inclusive and disjoint.
#pragma once

#include <span>

namespace zel::unicode {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Written out by the escaper: format characters (Cf), default-ignorable
// code points, line and paragraph separators.
std::span<const CodePointRange> EscapeRanges();
// Zero columns: combining marks, format characters, conjoining jamo.
std::span<const CodePointRange> ZeroWidthRanges();
// Two columns: East Asian Wide and Fullwidth.
std::span<const CodePointRange> WideRanges();

}  // namespace zel::unicode
