// TermTable: prints lines as an aligned text table on standard output: the
// header line, a separator line, then one line per entry, every cell closed
// by '|'. Cells print with their control and format characters escaped
// (base/escape.h), and widths are the display widths of what prints: one
// column per character, two for East Asian wide and fullwidth ones, none
// for combining marks (base/unicode.h); empty cells show as "----".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zel::termtable {

// What AddLine returns for a line of the wrong length ("error line length").
extern const Error errLineLength;

class TermTable {
 public:
  // Appends one line. A line whose cell count differs from the header count
  // is a caller's error: AddLine reports it (the two counts, the headers and
  // the cells on standard output, then "error line length" on standard
  // error), keeps the table as it was and returns errLineLength; the
  // program then ends with status 1.
  [[nodiscard]] Error AddLine(std::vector<std::string> line);
  void PrintTable();

 private:
  friend TermTable NewTermTable(std::vector<std::string> tAttrs);
  void createTable();
  std::string printLine(const std::vector<std::string>& line) const;

  std::vector<std::string> attrs;
  std::vector<int> attrsLen;
  std::vector<std::vector<std::string>> table;
  int colNum = 0;
  int padding = 4;
  bool created = false;
};

TermTable NewTermTable(std::vector<std::string> tAttrs);

}  // namespace zel::termtable
