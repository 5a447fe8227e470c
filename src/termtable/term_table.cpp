#include "termtable/term_table.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zel::termtable {

namespace {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there does not start one (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, or a cut-off sequence).
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

// Display width: ASCII counts 1, any other character 2, and so does every
// byte that does not start a valid sequence (terminals tend to show a
// replacement glyph there, and over-counting keeps columns apart).
int wsLen(std::string_view s) {
  int width = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      width += 1;
      i += 1;
      continue;
    }
    const std::size_t n = validSequenceLength(s, i);
    width += 2;
    i += n == 0 ? 1 : n;
  }
  return width;
}

// An empty cell shows as "----", which is exactly the padding wide, so the
// slack of a line never goes negative.
std::string toString(const std::string& cell) {
  return cell.empty() ? std::string("----") : cell;
}

// Go-like rendering of a list of texts: "[a b c]".
std::string bracketed(const std::vector<std::string>& cells) {
  std::string out = "[";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ' ';
    out += cells[i];
  }
  return out + "]";
}

void writeOut(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace

TermTable NewTermTable(std::vector<std::string> tAttrs) {
  TermTable t;
  t.attrs = tAttrs;
  t.attrsLen.assign(tAttrs.size(), 0);
  t.colNum = static_cast<int>(tAttrs.size());
  t.padding = 4;
  t.AddLine(std::move(tAttrs));
  return t;
}

TermTable& TermTable::AddLine(std::vector<std::string> line) {
  created = false;
  if (static_cast<int>(line.size()) != colNum) {
    writeOut(std::to_string(line.size()) + " != " + std::to_string(colNum) + "\n");
    writeOut(bracketed(attrs) + "\n");
    writeOut(bracketed(line) + "\n");
    std::fflush(stdout);
    std::fputs("error line length\n", stderr);
    std::exit(1);
  }
  table.push_back(std::move(line));
  return *this;
}

void TermTable::createTable() {
  for (const auto& line : table) {
    for (int i = 0; i < colNum; ++i) {
      const int w = wsLen(line[i]);
      if (w > attrsLen[i]) attrsLen[i] = w;
    }
  }
  created = true;
}

std::string TermTable::printLine(const std::vector<std::string>& line) const {
  std::string out;
  for (int i = 0; i < colNum; ++i) {
    const std::string s = toString(line[i]);
    const int slack = attrsLen[i] + padding - wsLen(s);
    if (i == 0) {
      out += s;
      out.append(slack, ' ');
    } else {
      out.append(slack / 2, ' ');
      out += s;
      out.append(slack - slack / 2, ' ');
    }
    out += '|';
  }
  out += '\n';
  return out;
}

void TermTable::PrintTable() {
  if (!created) createTable();
  writeOut(printLine(attrs));
  std::string sep;
  for (int i = 0; i < colNum; ++i) {
    sep.append(attrsLen[i] + padding, '-');
    sep += '|';
  }
  sep += '\n';
  writeOut(sep);
  for (std::size_t k = 1; k < table.size(); ++k) writeOut(printLine(table[k]));
  std::fflush(stdout);
}

}  // namespace zel::termtable
