#include "termtable/term_table.h"

#include <cstdio>
#include <string_view>

#include "base/escape.h"
#include "base/unicode.h"

namespace zel::termtable {

const Error errLineLength("error line length");

namespace {

// Display width of printed text: the terminal columns it takes (wcwidth
// rules, base/unicode.h). The text is escaped, so it holds no control or
// format character and no invalid byte.
int wsLen(std::string_view s) {
  return DisplayWidth(s);
}

// What a cell prints: its text with control and format characters escaped,
// so that a hostile token or address can neither break the line, drive the
// terminal nor reorder the row; an empty cell shows as "----", which is
// exactly the padding wide, so the slack of a line never goes negative.
std::string toString(const std::string& cell) {
  return cell.empty() ? std::string("----") : EscapeControls(cell);
}

// Go-like rendering of a list of texts: "[a b c]".
std::string bracketed(const std::vector<std::string>& cells) {
  std::string out = "[";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ' ';
    out += EscapeControls(cells[i]);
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
  // Cannot fail: the header line has one cell per header.
  (void)t.AddLine(std::move(tAttrs));
  return t;
}

Error TermTable::AddLine(std::vector<std::string> line) {
  created = false;
  if (static_cast<int>(line.size()) != colNum) {
    writeOut(std::to_string(line.size()) + " != " + std::to_string(colNum) + "\n");
    writeOut(bracketed(attrs) + "\n");
    writeOut(bracketed(line) + "\n");
    std::fflush(stdout);
    std::fputs((errLineLength.text() + "\n").c_str(), stderr);
    return errLineLength;
  }
  table.push_back(std::move(line));
  return Error();
}

void TermTable::createTable() {
  for (const auto& line : table) {
    for (int i = 0; i < colNum; ++i) {
      // Measured on what is printed; an empty cell measures 0.
      const int w = line[i].empty() ? 0 : wsLen(toString(line[i]));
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
