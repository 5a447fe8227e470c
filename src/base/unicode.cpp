#include "base/unicode.h"

#include <algorithm>

#include "base/unicode_tables.h"
#include "base/utf8.h"

namespace zel {

namespace {

bool inRanges(std::span<const unicode::CodePointRange> ranges, char32_t c) {
  // The first range that does not end before c.
  const auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                                   [](const auto& r, char32_t v) { return r.last < v; });
  return it != ranges.end() && it->first <= c;
}

}  // namespace

bool NeedsEscape(char32_t c) {
  return inRanges(unicode::EscapeRanges(), c);
}

int CodePointWidth(char32_t c) {
  if (c < 0x300) return 1;  // nothing below the first combining mark is 0 or 2 wide
  if (inRanges(unicode::ZeroWidthRanges(), c)) return 0;
  if (inRanges(unicode::WideRanges(), c)) return 2;
  return 1;
}

int DisplayWidth(std::string_view s) {
  int width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      width += 1;
      ++i;
      continue;
    }
    width += CodePointWidth(Utf8Decode(s, i, n));
    i += n;
  }
  return width;
}

}  // namespace zel
